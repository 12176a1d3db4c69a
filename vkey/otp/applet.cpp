// The OTP applet's commands. Every command is CLA 00 with the slot in P2; names travel in
// element 0x51. Refusals: an unknown slot or a P1 that does not fit 6A86, missing data
// 6700, malformed or unacceptable data 6A80, a name that is not there 6A82, a name already
// there 6A89, a full slot 6A84, no touch 6985.
#include "vkey/otp/applet.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

#include "vkey/applets/builtin.hpp"
#include "vkey/otp/codes.hpp"
#include "vkey/otp/layouts.hpp"

namespace varkel::vkey {

std::unique_ptr<Applet> make_otp_applet(KeyEnv& env) { return std::make_unique<otp::OtpApplet>(env); }

namespace otp {

namespace {

constexpr std::uint8_t TAG_NAME = 0x51;
constexpr std::uint8_t TAG_LIST_ENTRY = 0x52;
constexpr std::uint8_t TAG_KEY = 0x53;
constexpr std::uint8_t TAG_CHALLENGE = 0x54;
constexpr std::uint8_t TAG_RESPONSE = 0x55;
constexpr std::uint8_t TAG_KEYDOWN = 0x5C;
constexpr std::uint8_t TAG_TRUNCATED = 0x76;

constexpr std::uint16_t NOT_ENOUGH_MEMORY = 0x6A84;
constexpr std::uint16_t ALREADY_EXISTS = 0x6A89;

using Bytes = std::vector<std::uint8_t>;
using Fields = std::map<std::uint8_t, std::span<const std::uint8_t>>;

Response status(std::uint16_t s) { return Response::status(s); }

// The elements of a command's data, each tag at most once and only the allowed ones;
// nothing for anything else. Lengths are BER (one byte, or 81/82 and one or two bytes).
// The key element is written one byte short: its value is one byte longer than its
// length says.
std::optional<Fields> fields(std::span<const std::uint8_t> d, std::initializer_list<std::uint8_t> allowed) {
  Fields out;
  std::size_t p = 0;
  while (p < d.size()) {
    const std::uint8_t tag = d[p++];
    if (p >= d.size()) return std::nullopt;
    std::size_t len = d[p++];
    if (len == 0x81 || len == 0x82) {
      const std::size_t n = len - 0x80;
      if (d.size() - p < n) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | d[p++];
    } else if (len >= 0x80) {
      return std::nullopt;
    }
    if (tag == TAG_KEY) ++len;
    if (len > d.size() - p) return std::nullopt;
    if (std::find(allowed.begin(), allowed.end(), tag) == allowed.end() || out.count(tag)) return std::nullopt;
    out[tag] = d.subspan(p, len);
    p += len;
  }
  return out;
}

bool name_ok(std::span<const std::uint8_t> n) { return !n.empty() && n.size() <= OtpApplet::MAX_NAME; }

std::string text(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// tag, one-byte length, value (every answer here is shorter than 128 bytes a piece)
void append(Bytes& out, std::uint8_t tag, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::size_t n = 0;
  for (auto& p : parts) n += p.size();
  out.push_back(tag);
  out.push_back(static_cast<std::uint8_t>(n));
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
}

std::span<const std::uint8_t> one(const std::uint8_t& b) { return {&b, 1}; }

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Secret::~Secret() {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

OtpApplet::OtpApplet(KeyEnv& env) : env_(env), layout_(english_layout()) {
  for (std::uint8_t s : {0x00, 0x01, 0xF0}) slots_[s];
}

Response OtpApplet::select(const Apdu&) {
  auto& v = env_.profile.version;
  return Response::ok({v[0], v[1], v[2]});
}

Response OtpApplet::process(const Apdu& a) {
  if (a.cla != 0x00) return status(sw::CLA_NOT_SUPPORTED);
  switch (a.ins) {
    case 0x07:
      return reset(a);
    case 0x08:
      return remove(a);
    case 0x09:
      return put(a);
    case 0x17:
      return list(a);
    case 0xA2:
      return calculate(a);
    case 0xA7:
      return language(a);
    case 0xE5:
      return set_default(a);
    case 0xE6:
      return get_default(a);
    case 0xE7:
      return swap(a);
    default:
      return status(sw::INS_NOT_SUPPORTED);
  }
}

namespace {

// The slot P2 names, for commands whose P1 must be 0; nullptr when either is wrong.
Slot* slot_of(std::map<std::uint8_t, Slot>& slots, const Apdu& a, bool any_p1 = false) {
  if (!any_p1 && a.p1 != 0) return nullptr;
  auto it = slots.find(a.p2);
  return it == slots.end() ? nullptr : &it->second;
}

std::vector<Credential>::iterator find(Slot& s, std::span<const std::uint8_t> name) {
  return std::find_if(s.credentials.begin(), s.credentials.end(), [&](const Credential& c) {
    return std::equal(c.name.begin(), c.name.end(), name.begin(), name.end(),
                      [](char x, std::uint8_t y) { return static_cast<std::uint8_t>(x) == y; });
  });
}

// The name element of a command whose data is that element alone.
std::optional<std::span<const std::uint8_t>> lone_name(const Apdu& a, std::uint16_t& refusal) {
  refusal = sw::WRONG_LENGTH;
  if (a.data.empty()) return std::nullopt;
  refusal = sw::WRONG_DATA;
  auto f = fields(a.data, {TAG_NAME});
  if (!f || !f->count(TAG_NAME) || !name_ok(f->at(TAG_NAME))) return std::nullopt;
  return f->at(TAG_NAME);
}

}  // namespace

Response OtpApplet::put(const Apdu& a) {
  Slot* s = slot_of(slots_, a);
  if (!s) return status(sw::INCORRECT_P1P2);
  if (a.data.empty()) return status(sw::WRONG_LENGTH);
  auto f = fields(a.data, {TAG_KEY, TAG_NAME, TAG_KEYDOWN});
  if (!f || !f->count(TAG_KEY) || !f->count(TAG_NAME)) return status(sw::WRONG_DATA);
  const auto key = f->at(TAG_KEY), name = f->at(TAG_NAME);
  // hash, type, digits, then the key bytes
  if (key.size() < 4 || key.size() - 3 > MAX_SECRET) return status(sw::WRONG_DATA);
  const std::uint8_t hash = key[0], type = key[1], digits = key[2];
  if (hash != HASH_SHA1 && hash != HASH_SHA256) return status(sw::WRONG_DATA);
  if (type != TYPE_HOTP && type != TYPE_TOTP && type != TYPE_STATIC_PASSWORD && type != TYPE_CHALLENGE_RESPONSE)
    return status(sw::WRONG_DATA);
  if (digits != 6 && digits != 8) return status(sw::WRONG_DATA);
  if (!name_ok(name)) return status(sw::WRONG_DATA);
  bool keydown = false;
  if (f->count(TAG_KEYDOWN)) {
    const auto kd = f->at(TAG_KEYDOWN);
    if (kd.size() != 1 || kd[0] > 1) return status(sw::WRONG_DATA);
    keydown = kd[0] == 1;
  }
  if (find(*s, name) != s->credentials.end()) return status(ALREADY_EXISTS);
  if (s->credentials.size() >= MAX_CREDENTIALS) return status(NOT_ENOUGH_MEMORY);
  Credential c;
  c.name = text(name);
  c.type = type;
  c.hash = hash;
  c.digits = digits;
  c.keydown = keydown;
  c.secret = Secret(Bytes(key.begin() + 3, key.end()));
  s->credentials.push_back(std::move(c));
  return Response::ok();
}

Response OtpApplet::remove(const Apdu& a) {
  Slot* s = slot_of(slots_, a);
  if (!s) return status(sw::INCORRECT_P1P2);
  std::uint16_t refusal = 0;
  auto name = lone_name(a, refusal);
  if (!name) return status(refusal);
  auto it = find(*s, *name);
  if (it == s->credentials.end()) return status(sw::FILE_NOT_FOUND);
  if (s->active == it->name) s->active.reset();
  s->credentials.erase(it);
  return Response::ok();
}

Response OtpApplet::reset(const Apdu& a) {
  if (a.p1 != 0 || a.p2 != 0) return status(sw::INCORRECT_P1P2);
  if (a.has_data_field) return status(sw::WRONG_LENGTH);
  for (auto& [n, s] : slots_) s = Slot{};
  last_.reset();
  return Response::ok();
}

Response OtpApplet::list(const Apdu& a) {
  Slot* s = slot_of(slots_, a);
  if (!s) return status(sw::INCORRECT_P1P2);
  if (a.has_data_field) return status(sw::WRONG_LENGTH);
  Bytes out;
  for (const Credential& c : s->credentials) {
    const std::uint8_t th = c.type | c.hash;
    append(out, TAG_LIST_ENTRY, {one(th), bytes_of(c.name)});
  }
  return Response::ok(std::move(out));
}

Response OtpApplet::calculate(const Apdu& a) {
  if (a.p1 > 1) return status(sw::INCORRECT_P1P2);
  Slot* s = slot_of(slots_, a, true);
  if (!s) return status(sw::INCORRECT_P1P2);
  if (a.data.empty()) return status(sw::WRONG_LENGTH);
  auto f = fields(a.data, {TAG_CHALLENGE, TAG_NAME});
  if (!f || !f->count(TAG_NAME) || !name_ok(f->at(TAG_NAME))) return status(sw::WRONG_DATA);
  auto it = find(*s, f->at(TAG_NAME));
  if (it == s->credentials.end()) return status(sw::FILE_NOT_FOUND);
  Credential& c = *it;
  const std::span<const std::uint8_t> challenge =
      f->count(TAG_CHALLENGE) ? f->at(TAG_CHALLENGE) : std::span<const std::uint8_t>();

  // OTP types answer truncated (P1 1), the others whole (P1 0).
  const bool otp = c.type == TYPE_HOTP || c.type == TYPE_TOTP;
  if (a.p1 != (otp ? 1 : 0)) return status(sw::INCORRECT_P1P2);
  if (c.type == TYPE_TOTP && challenge.size() != 8) return status(sw::WRONG_DATA);
  if (c.type == TYPE_CHALLENGE_RESPONSE && (challenge.empty() || challenge.size() > MAX_CHALLENGE))
    return status(sw::WRONG_DATA);
  if (c.keydown && !touched()) return status(sw::CONDITIONS_NOT_SATISFIED);

  LastCalculation last{a.p2, c.name, c.type, {}, c.counter};
  Bytes out;
  switch (c.type) {
    case TYPE_HOTP: {
      const Bytes mac = hmac(c.hash, c.secret.bytes, counter_bytes(c.counter++));
      append(out, TAG_TRUNCATED, {one(c.digits), truncate(mac)});
      break;
    }
    case TYPE_TOTP: {
      last.challenge.assign(challenge.begin(), challenge.end());
      const Bytes mac = hmac(c.hash, c.secret.bytes, challenge);
      append(out, TAG_TRUNCATED, {one(c.digits), truncate(mac)});
      break;
    }
    case TYPE_CHALLENGE_RESPONSE: {
      last.challenge.assign(challenge.begin(), challenge.end());
      const Bytes mac = hmac(c.hash, c.secret.bytes, challenge);
      append(out, TAG_RESPONSE, {one(c.hash), mac});
      break;
    }
    default: {  // static password: the stored bytes
      const std::uint8_t none = 0;
      append(out, TAG_RESPONSE, {one(none), c.secret.bytes});
      break;
    }
  }
  last_ = std::move(last);
  return Response::ok(std::move(out));
}

// P2 01 stores a layout table; P2 00 with the byte 31 tells which one is stored:
// 1 the English table, 2 the French one, 0 another.
Response OtpApplet::language(const Apdu& a) {
  if (a.p1 != 0) return status(sw::INCORRECT_P1P2);
  if (a.p2 == 0x01) {
    if (a.data.empty() || a.data.size() % 3 != 0 || a.data.size() > MAX_LAYOUT * 3) return status(sw::WRONG_LENGTH);
    layout_ = a.data;
    return Response::ok();
  }
  if (a.p2 != 0x00) return status(sw::INCORRECT_P1P2);
  if (a.data.empty()) return status(sw::WRONG_LENGTH);
  if (a.data != Bytes{0x31}) return status(sw::WRONG_DATA);
  const std::uint8_t which = layout_ == english_layout() ? 1 : layout_ == french_layout() ? 2 : 0;
  return Response::ok({which});
}

Response OtpApplet::set_default(const Apdu& a) {
  Slot* s = slot_of(slots_, a);
  if (!s) return status(sw::INCORRECT_P1P2);
  std::uint16_t refusal = 0;
  auto name = lone_name(a, refusal);
  if (!name) return status(refusal);
  auto it = find(*s, *name);
  if (it == s->credentials.end()) return status(sw::FILE_NOT_FOUND);
  s->active = it->name;
  return Response::ok();
}

// 51, 1 + the name's length, the slot, the name; nothing when the slot has no active credential.
Response OtpApplet::get_default(const Apdu& a) {
  Slot* s = slot_of(slots_, a);
  if (!s) return status(sw::INCORRECT_P1P2);
  if (a.has_data_field) return status(sw::WRONG_LENGTH);
  Bytes out;
  if (s->active) append(out, TAG_NAME, {one(a.p2), bytes_of(*s->active)});
  return Response::ok(std::move(out));
}

Response OtpApplet::swap(const Apdu& a) {
  if (a.p1 != 0 || a.p2 != 0) return status(sw::INCORRECT_P1P2);
  if (a.has_data_field) return status(sw::WRONG_LENGTH);
  std::swap(slots_[0x00], slots_[0x01]);
  return Response::ok();
}

// Now: at once. Late: after the late delay (the mode is read again meanwhile, so a change
// takes effect at once). Never: nobody is there; the key gives up at once.
bool OtpApplet::touched() {
  if (!presence_.mode) return true;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    switch (presence_.mode()) {
      case fido::TouchMode::Now:
        return true;
      case fido::TouchMode::Never:
        return false;
      case fido::TouchMode::Late:
        if (std::chrono::steady_clock::now() - start >= presence_.late) return true;
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace otp
}  // namespace varkel::vkey
