// What the authenticator's handlers share: reading requests, building answers,
// power-up, the credential store's bookkeeping and the wait for a touch.
#include <algorithm>
#include <thread>

#include "vkey/fido/state.hpp"

namespace varkel::vkey::fido {

// ---- request reading and answer building -----------------------------------------

const Value* optional_of(const Value& map, int64_t key, Value::Kind kind) {
  const Value* v = field(map, key);
  if (v && v->kind() != kind) refuse(status::CBOR_UNEXPECTED_TYPE);
  return v;
}

const Value& required_of(const Value& map, int64_t key, Value::Kind kind) {
  const Value* v = optional_of(map, key, kind);
  if (!v) refuse(status::MISSING_PARAMETER);
  return *v;
}

uint64_t as_unsigned(const Value& v) {
  if (!v.is_int() || v.as_integer().negative) refuse(status::CBOR_UNEXPECTED_TYPE);
  return v.as_integer().arg;
}

Options read_options(const Value* v) {
  Options o;
  if (!v) return o;
  if (!v->is_map()) refuse(status::CBOR_UNEXPECTED_TYPE);
  for (const auto& [k, val] : v->as_map()) {
    if (!k.is_text() || !val.is_bool()) refuse(status::CBOR_UNEXPECTED_TYPE);
    if (k.as_text() == "rk") o.rk = val.as_bool();
    if (k.as_text() == "up") o.up = val.as_bool();
    if (k.as_text() == "uv") o.uv = val.as_bool();
  }
  return o;
}

std::vector<Bytes> read_descriptors(const Value* v) {
  std::vector<Bytes> ids;
  if (!v) return ids;
  if (!v->is_array()) refuse(status::CBOR_UNEXPECTED_TYPE);
  for (const Value& d : v->as_array()) {
    if (!d.is_map()) refuse(status::CBOR_UNEXPECTED_TYPE);
    const Value* type = text_field(d, "type");
    const Value* id = text_field(d, "id");
    if (!type || !id) refuse(status::MISSING_PARAMETER);
    if (!type->is_text() || !id->is_bytes()) refuse(status::CBOR_UNEXPECTED_TYPE);
    if (type->as_text() == "public-key") ids.push_back(id->as_bytes());
  }
  return ids;
}

void check_user_texts(const Value& user) {
  for (const char* k : {"name", "displayName", "icon"})
    if (const Value* v = text_field(user, k); v && !v->is_text()) refuse(status::CBOR_UNEXPECTED_TYPE);
}

size_t code_points(std::span<const uint8_t> utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](uint8_t b) { return (b & 0xC0) != 0x80; }));
}

Bytes sha256_of(const std::string& text) {
  return sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void put_be32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

Bytes with_status(const Value& answer) {
  Bytes out{status::OK};
  Bytes body = cb::encode(answer);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Value cose_public_key(const EcKey& key, int64_t alg) {
  auto x = key.x();
  auto y = key.y();
  Map m;
  m.emplace_back(1, 2);
  m.emplace_back(3, alg);
  m.emplace_back(-1, 1);
  m.emplace_back(-2, Value::bytes(x));
  m.emplace_back(-3, Value::bytes(y));
  return Value(std::move(m));
}

// ---- state ------------------------------------------------------------------------

void Authenticator::State::reset_token() {
  wipe(token);
  token = random_bytes(32);
  token_in_use = false;
  token_permissions = 0;
  token_rp.reset();
}

void Authenticator::State::power_up() {
  ++generation;
  powered_up = now();
  new_agreement_key();
  reset_token();
  pin_failures = 0;
  pending.reset();
  enumeration.reset();
  enrolling.reset();
}

bool Authenticator::State::supports_protocol(uint64_t v) const {
  return std::find(profile.pin_uv_protocols.begin(), profile.pin_uv_protocols.end(), v) !=
         profile.pin_uv_protocols.end();
}

size_t Authenticator::State::resident_count() const {
  return static_cast<size_t>(std::count_if(creds.begin(), creds.end(), [](const Credential& c) { return c.resident; }));
}

size_t Authenticator::State::resident_remaining() const {
  return profile.max_resident_credentials - std::min(profile.max_resident_credentials, resident_count());
}

const Credential* Authenticator::State::resident_by_id(const Bytes& id) const {
  for (const Credential& c : creds)
    if (c.resident && c.id == id) return &c;
  return nullptr;
}

void Authenticator::State::drop_oldest_non_resident() {
  if (creds.size() - resident_count() < MAX_NON_RESIDENT) return;
  auto oldest = std::find_if(creds.begin(), creds.end(), [](const Credential& x) { return !x.resident; });
  if (oldest != creds.end()) creds.erase(oldest);
}

void Authenticator::State::wait_for_touch(RequestContext& ctx, Lock& lock) {
  const uint64_t gen = generation;
  const auto start = SteadyClock::now();
  for (;;) {
    const TouchMode mode = touch.load();
    const auto waited = SteadyClock::now() - start;
    if (mode == TouchMode::Now) break;
    if (mode == TouchMode::Late && waited >= timing.late_touch) break;
    if (waited >= timing.up_timeout) refuse(status::USER_ACTION_TIMEOUT);
    if (ctx.cancelled()) refuse(status::KEEPALIVE_CANCEL);
    ctx.keepalive(2);
    lock.unlock();
    std::this_thread::sleep_for(timing.keepalive_every);
    lock.lock();
    // The key was unplugged meanwhile: this request belongs to a power-up that is over.
    if (generation != gen) refuse(status::USER_ACTION_TIMEOUT);
  }
}

}  // namespace varkel::vkey::fido
