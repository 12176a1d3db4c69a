#include "vkey/fido/authenticator.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "fido2/cbor.hpp"
#include "vkey/fido/crypto.hpp"

namespace varkel::vkey::fido {

namespace cb = varkel::fido2::cbor;
using Value = cb::Value;
using Map = Value::Map;
using Array = Value::Array;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A request ends early with a CTAP status through this.
struct Status {
  uint8_t code;
};
[[noreturn]] void refuse(uint8_t code) { throw Status{code}; }

constexpr uint8_t CMD_MAKE_CREDENTIAL = 0x01;
constexpr uint8_t CMD_GET_ASSERTION = 0x02;
constexpr uint8_t CMD_GET_INFO = 0x04;
constexpr uint8_t CMD_CLIENT_PIN = 0x06;
constexpr uint8_t CMD_RESET = 0x07;
constexpr uint8_t CMD_GET_NEXT_ASSERTION = 0x08;
constexpr uint8_t CMD_CREDENTIAL_MGMT = 0x0A;
constexpr uint8_t CMD_SELECTION = 0x0B;
constexpr uint8_t CMD_CREDENTIAL_MGMT_PRE = 0x41;
constexpr uint8_t CMD_BIO_ENROLLMENT = 0x09;
constexpr uint8_t CMD_BIO_ENROLLMENT_PRE = 0x40;
constexpr uint8_t CMD_VENDOR_VERIFY = 0x48;  // the maker's fingerprint check

constexpr uint8_t UV_RETRIES_MAX = 5;

constexpr uint8_t PIN_RETRIES_MAX = 8;
constexpr uint8_t PIN_FAILURES_BEFORE_POWER_CYCLE = 3;
constexpr size_t MAX_PIN_BYTES = 63;
constexpr size_t MAX_USER_ID = 64;
constexpr size_t MAX_NON_RESIDENT = 256;

constexpr uint8_t PERM_MC = 0x01, PERM_GA = 0x02, PERM_CM = 0x04, PERM_BE = 0x08, PERM_LBW = 0x10,
                  PERM_ACFG = 0x20;

constexpr uint8_t FLAG_UP = 0x01, FLAG_UV = 0x04, FLAG_AT = 0x40, FLAG_ED = 0x80;

constexpr int64_t COSE_ES256 = -7;

// ---- request reading -------------------------------------------------------

const Value* field(const Value& map, int64_t key) { return map.find(Value(key)); }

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
const Value* text_field(const Value& map, std::string_view key) { return map.find(Value(key)); }

// Bools of an options map; anything but a map of text to bool is a type error.
struct Options {
  std::optional<bool> rk, up, uv;
};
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

// Credential descriptors of an allow or exclude list: the ids of "public-key" entries.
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

// Number of Unicode code points of UTF-8 text (continuation bytes are not counted).
size_t code_points(std::span<const uint8_t> utf8) {
  return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](uint8_t b) { return (b & 0xC0) != 0x80; }));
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
  m.emplace_back(Value(1), Value(2));
  m.emplace_back(Value(3), Value(alg));
  m.emplace_back(Value(-1), Value(1));
  m.emplace_back(Value(-2), Value::bytes(x));
  m.emplace_back(Value(-3), Value::bytes(y));
  return Value(std::move(m));
}

}  // namespace

// ---- profiles ----------------------------------------------------------------

namespace {
AuthenticatorProfile base_profile() {
  AuthenticatorProfile p;
  p.aaguid = {0x56, 0x4b, 0x45, 0x59, 0x2d, 0x46, 0x49, 0x44, 0x4f, 0x32, 0x2d, 0x56, 0x49, 0x52, 0x54, 0x31};
  return p;
}
}  // namespace

std::optional<AuthenticatorProfile> AuthenticatorProfile::named(std::string_view name) {
  AuthenticatorProfile p = base_profile();
  p.name = std::string(name);
  if (name == "fido21" || name == "fido21-strict" || name == "fido21-bio") {
    p.versions = {"U2F_V2", "FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"};
    p.extensions = {"credProtect"};
    p.client_pin = true;
    p.pin_uv_auth_token = true;
    p.cred_mgmt = true;
    p.cred_mgmt_preview = true;
    p.pin_uv_protocols = {2, 1};
    p.firmware_version = 0x050403;
    // The maker's key lets a getPinToken token manage credentials, which the
    // maker's tool relies on; "fido21-strict" grants only mc and ga, as the standard says.
    p.legacy_token_permissions = 0x01 | 0x02 | 0x04;
    if (name == "fido21-strict") p.legacy_token_permissions = 0x01 | 0x02;
    if (name == "fido21-bio") p.fingerprint = p.bio_enroll = p.uv_mgmt_preview = true;
    return p;
  }
  if (name == "fido20") {
    // A 2.0 key with the 2.1 preview of credential management, as such keys report it.
    p.versions = {"U2F_V2", "FIDO_2_0", "FIDO_2_1_PRE"};
    p.client_pin = true;
    p.pin_uv_auth_token = false;
    p.cred_mgmt_preview = true;
    p.pin_uv_protocols = {1};
    return p;
  }
  if (name == "nopin") {
    p.versions = {"U2F_V2", "FIDO_2_0"};
    p.client_pin = false;
    p.pin_uv_auth_token = false;
    p.pin_uv_protocols = {};
    return p;
  }
  return std::nullopt;
}

std::vector<std::string> AuthenticatorProfile::names() { return {"fido21", "fido21-strict", "fido21-bio", "fido20", "nopin"}; }

bool AuthenticatorProfile::is_fido21() const {
  return std::find(versions.begin(), versions.end(), "FIDO_2_1") != versions.end();
}

// ---- state -------------------------------------------------------------------

namespace {
struct Credential {
  Bytes id;
  std::string rp_id;
  Bytes rp_id_hash;
  Value rp;    // the relying-party entity as given
  Value user;  // the user entity as given
  Bytes user_id;
  EcKey key;
  bool resident = false;
  uint64_t serial = 0;     // creation order
  uint64_t protect = 1;    // credProtect: 1 optional, 2 optional with id list, 3 required
};

struct PendingAssertions {
  std::vector<Bytes> ids;  // the credentials still to return, in order
  Bytes client_data_hash;
  uint8_t flags = 0;
  SteadyClock::time_point expires;
};
}  // namespace

struct Authenticator::State {
  AuthenticatorProfile profile;
  Timing timing;
  Clock clock;

  std::mutex work;       // one request at a time
  mutable std::mutex m;  // everything below
  std::atomic<TouchMode> touch{TouchMode::Now};
  uint64_t generation = 0;  // bumped by every power cycle

  SteadyClock::time_point powered_up;
  std::optional<EcKey> agreement;  // key-agreement key of this power-up

  bool pin_set = false;
  Bytes pin_hash;  // LEFT(SHA-256(PIN), 16)
  uint8_t pin_retries = PIN_RETRIES_MAX;
  uint8_t pin_failures = 0;  // consecutive failures since power-up

  Bytes token;  // pinUvAuthToken of this power-up
  bool token_in_use = false;
  uint8_t token_permissions = 0;
  std::optional<std::string> token_rp;

  std::vector<Credential> creds;
  uint64_t serial = 0;
  uint32_t sign_count = 0;
  std::optional<PendingAssertions> pending;
  // Credential-management enumeration in progress: what the next NEXT returns.
  struct Enumeration {
    uint8_t next_sub = 0;       // 0x03 (RPs) or 0x05 (credentials)
    std::vector<Bytes> items;  // RP ID hashes or credential ids still to return
  };
  std::optional<Enumeration> enumeration;

  // Fingerprint sensor and templates.
  struct Template {
    Bytes id;
    std::string name;
  };
  std::vector<Template> templates;
  struct Enrolling {
    Bytes id;
    uint64_t remaining = 0;
  };
  std::optional<Enrolling> enrolling;
  uint8_t uv_retries = UV_RETRIES_MAX;
  uint32_t template_serial = 0;
  std::deque<uint8_t> finger_queue;          // samples the sensor reads next
  std::optional<uint8_t> finger_default = 0;  // then this one; none: no finger comes

  // CTAP1/U2F
  std::optional<EcKey> u2f_attestation_key;
  Bytes u2f_attestation_cert;
  std::optional<SteadyClock::time_point> u2f_waiting_since;  // first refused presence check
  bool u2f_user_present();
  Bytes u2f(std::span<const uint8_t> apdu);

  SteadyClock::time_point now() const { return clock ? clock() : SteadyClock::now(); }

  void new_agreement_key() { agreement = EcKey::generate(); }
  void reset_token() {
    wipe(token);
    token = random_bytes(32);
    token_in_use = false;
    token_permissions = 0;
    token_rp.reset();
  }
  void power_up() {
    ++generation;
    powered_up = now();
    new_agreement_key();
    reset_token();
    pin_failures = 0;
    pending.reset();
    enumeration.reset();
    enrolling.reset();
  }

  bool supports_protocol(uint64_t v) const {
    return std::find(profile.pin_uv_protocols.begin(), profile.pin_uv_protocols.end(), v) !=
           profile.pin_uv_protocols.end();
  }
  size_t resident_count() const {
    return static_cast<size_t>(std::count_if(creds.begin(), creds.end(), [](const Credential& c) { return c.resident; }));
  }

  // ---- user presence ----
  // Waits for a touch with `lock` released, sending UPNEEDED keep-alives.
  void wait_for_touch(RequestContext& ctx, std::unique_lock<std::mutex>& lock) {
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

  // ---- PIN protocol helpers ----
  PinProtocol protocol_of(const Value& req, int64_t key) const {
    const Value* v = field(req, key);
    if (!v) refuse(status::MISSING_PARAMETER);
    uint64_t ver = as_unsigned(*v);
    if (!supports_protocol(ver)) refuse(status::INVALID_PARAMETER);
    return PinProtocol(ver);
  }

  Bytes shared_secret(const PinProtocol& proto, const Value& req) {
    const Value& ka = required_of(req, 3, Value::Kind::Map);
    const Value* kty = field(ka, 1);
    const Value* x = field(ka, -2);
    const Value* y = field(ka, -3);
    if (!kty || !x || !y) refuse(status::MISSING_PARAMETER);
    if (!kty->is_int() || !x->is_bytes() || !y->is_bytes()) refuse(status::CBOR_UNEXPECTED_TYPE);
    if (kty->get_int() != 2) refuse(status::INVALID_PARAMETER);
    if (const Value* crv = field(ka, -1); crv && crv->get_int() != 1) refuse(status::INVALID_PARAMETER);
    auto z = agreement->ecdh(x->as_bytes(), y->as_bytes());
    if (!z) refuse(status::INVALID_PARAMETER);
    Bytes secret = proto.kdf(*z);
    wipe(*z);
    return secret;
  }

  void check_pin_usable() const {
    if (!pin_set) refuse(status::PIN_NOT_SET);
    if (pin_retries == 0) refuse(status::PIN_BLOCKED);
    if (pin_failures >= PIN_FAILURES_BEFORE_POWER_CYCLE) refuse(status::PIN_AUTH_BLOCKED);
  }

  // Spends one retry on pinHashEnc; a mismatch ends the request with the standard's code.
  void verify_pin_hash(const PinProtocol& proto, const Bytes& secret, const Bytes& pin_hash_enc) {
    auto plain = proto.decrypt(secret, pin_hash_enc);
    if (!plain || plain->size() != 16) refuse(status::INVALID_PARAMETER);
    --pin_retries;
    const bool match = equal_ct(*plain, pin_hash);
    wipe(*plain);
    if (!match) {
      new_agreement_key();
      ++pin_failures;
      if (pin_retries == 0) refuse(status::PIN_BLOCKED);
      if (pin_failures >= PIN_FAILURES_BEFORE_POWER_CYCLE) refuse(status::PIN_AUTH_BLOCKED);
      refuse(status::PIN_INVALID);
    }
    pin_retries = PIN_RETRIES_MAX;
    pin_failures = 0;
  }

  // Decrypts newPinEnc and applies the PIN policy; returns the new PIN hash.
  Bytes new_pin_hash(const PinProtocol& proto, const Bytes& secret, const Bytes& new_pin_enc) {
    auto padded = proto.decrypt(secret, new_pin_enc);
    if (!padded) refuse(status::INVALID_PARAMETER);
    if (padded->size() != 64) {
      wipe(*padded);
      refuse(status::INVALID_PARAMETER);
    }
    auto end = std::find(padded->begin(), padded->end(), uint8_t{0});
    std::span<const uint8_t> pin(padded->data(), static_cast<size_t>(end - padded->begin()));
    const bool ok = pin.size() <= MAX_PIN_BYTES && code_points(pin) >= profile.min_pin_length;
    Bytes hash = sha256(pin);
    wipe(*padded);
    hash.resize(16);
    if (!ok) refuse(status::PIN_POLICY_VIOLATION);
    return hash;
  }

  // ---- commands ----
  Bytes get_info() const;
  Bytes client_pin(const Value& req);
  Bytes make_credential(const Value& req, RequestContext& ctx, std::unique_lock<std::mutex>& lock);
  Bytes get_assertion(const Value& req, RequestContext& ctx, std::unique_lock<std::mutex>& lock);
  Bytes get_next_assertion();
  Bytes reset(RequestContext& ctx, std::unique_lock<std::mutex>& lock);
  Bytes credential_mgmt(uint8_t cmd, const Value& req);
  Bytes bio_enrollment(uint8_t cmd, const Value& req, RequestContext& ctx, std::unique_lock<std::mutex>& lock);
  Bytes vendor_verify(RequestContext& ctx, std::unique_lock<std::mutex>& lock);
  uint8_t capture(RequestContext& ctx, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout);
  uint8_t match_finger(RequestContext& ctx, std::unique_lock<std::mutex>& lock);
  Value rp_entry(const Bytes& rp_hash, std::optional<size_t> total) const;
  Value cred_entry(const Bytes& id, std::optional<size_t> total) const;
  const Credential* resident_by_id(const Bytes& id) const {
    for (const Credential& c : creds)
      if (c.resident && c.id == id) return &c;
    return nullptr;
  }

  // pinUvAuthParam over `message` with the current token and the needed permission.
  void check_token(const Value& req, int64_t param_key, int64_t proto_key, std::span<const uint8_t> message,
                   uint8_t permission, const std::string* rp_id);
  void touch_probe(RequestContext& ctx, std::unique_lock<std::mutex>& lock);
  Value assertion(const Credential& c, std::span<const uint8_t> cdh, uint8_t flags, bool uv,
                  std::optional<size_t> count);
};

Bytes Authenticator::State::get_info() const {
  const bool v21 = profile.is_fido21();
  Map info;
  Array versions;
  for (const auto& v : profile.versions) versions.emplace_back(v);
  info.emplace_back(Value(1), Value(std::move(versions)));
  if (!profile.extensions.empty()) {
    Array ext;
    for (const auto& e : profile.extensions) ext.emplace_back(e);
    info.emplace_back(Value(2), Value(std::move(ext)));
  }
  info.emplace_back(Value(3), Value::bytes(profile.aaguid));
  Map opts;
  opts.emplace_back(Value("rk"), Value(true));
  opts.emplace_back(Value("up"), Value(true));
  opts.emplace_back(Value("plat"), Value(false));
  if (profile.client_pin) opts.emplace_back(Value("clientPin"), Value(pin_set));
  if (profile.cred_mgmt) opts.emplace_back(Value("credMgmt"), Value(true));
  if (profile.cred_mgmt_preview) opts.emplace_back(Value("credentialMgmtPreview"), Value(true));
  if (profile.fingerprint && profile.bio_enroll) opts.emplace_back(Value("bioEnroll"), Value(!templates.empty()));
  if (profile.fingerprint && profile.uv_mgmt_preview)
    opts.emplace_back(Value("userVerificationMgmtPreview"), Value(!templates.empty()));
  if (profile.pin_uv_auth_token) opts.emplace_back(Value("pinUvAuthToken"), Value(true));
  if (profile.make_cred_uv_not_rqd) opts.emplace_back(Value("makeCredUvNotRqd"), Value(true));
  info.emplace_back(Value(4), Value(std::move(opts)));
  info.emplace_back(Value(5), Value(profile.max_msg_size));
  if (profile.client_pin) {
    Array protos;
    for (uint64_t p : profile.pin_uv_protocols) protos.emplace_back(p);
    info.emplace_back(Value(6), Value(std::move(protos)));
  }
  info.emplace_back(Value(7), Value(profile.max_creds_in_list));
  info.emplace_back(Value(8), Value(profile.max_cred_id_length));
  info.emplace_back(Value(9), Value(Array{Value("usb")}));
  Map alg;
  alg.emplace_back(Value("alg"), Value(COSE_ES256));
  alg.emplace_back(Value("type"), Value("public-key"));
  info.emplace_back(Value(10), Value(Array{Value(std::move(alg))}));
  if (v21) {
    info.emplace_back(Value(12), Value(false));
    info.emplace_back(Value(13), Value(profile.min_pin_length));
    if (profile.firmware_version) info.emplace_back(Value(14), Value(profile.firmware_version));
    info.emplace_back(Value(20), Value(profile.max_resident_credentials - std::min(profile.max_resident_credentials,
                                                                                     resident_count())));
  }
  return with_status(Value(std::move(info)));
}

Bytes Authenticator::State::client_pin(const Value& req) {
  if (!profile.client_pin) refuse(status::INVALID_COMMAND);
  const uint64_t sub = as_unsigned(required_of(req, 2, Value::Kind::Integer));
  switch (sub) {
    case 0x01: {  // getPINRetries
      if (const Value* p = field(req, 1); p && !supports_protocol(as_unsigned(*p))) refuse(status::INVALID_PARAMETER);
      Map out;
      out.emplace_back(Value(3), Value(pin_retries));
      if (profile.is_fido21())
        out.emplace_back(Value(4), Value(pin_failures >= PIN_FAILURES_BEFORE_POWER_CYCLE));
      return with_status(Value(std::move(out)));
    }
    case 0x02: {  // getKeyAgreement
      protocol_of(req, 1);
      Value key = cose_public_key(*agreement, -25);
      Map out;
      out.emplace_back(Value(1), std::move(key));
      return with_status(Value(std::move(out)));
    }
    case 0x03: {  // setPIN
      const PinProtocol proto = protocol_of(req, 1);
      required_of(req, 3, Value::Kind::Map);
      const Bytes& auth = required_of(req, 4, Value::Kind::Bytes).as_bytes();
      const Bytes& new_pin_enc = required_of(req, 5, Value::Kind::Bytes).as_bytes();
      if (pin_set) refuse(status::NOT_ALLOWED);
      Bytes secret = shared_secret(proto, req);
      if (!proto.verify(secret, new_pin_enc, auth)) {
        wipe(secret);
        refuse(status::PIN_AUTH_INVALID);
      }
      Bytes hash;
      try {
        hash = new_pin_hash(proto, secret, new_pin_enc);
      } catch (...) {
        wipe(secret);
        throw;
      }
      wipe(secret);
      pin_hash = std::move(hash);
      pin_set = true;
      pin_retries = PIN_RETRIES_MAX;
      pin_failures = 0;
      return {status::OK};
    }
    case 0x04: {  // changePIN
      const PinProtocol proto = protocol_of(req, 1);
      required_of(req, 3, Value::Kind::Map);
      const Bytes& auth = required_of(req, 4, Value::Kind::Bytes).as_bytes();
      const Bytes& new_pin_enc = required_of(req, 5, Value::Kind::Bytes).as_bytes();
      const Bytes& pin_hash_enc = required_of(req, 6, Value::Kind::Bytes).as_bytes();
      check_pin_usable();
      Bytes secret = shared_secret(proto, req);
      Bytes message = new_pin_enc;
      message.insert(message.end(), pin_hash_enc.begin(), pin_hash_enc.end());
      try {
        if (!proto.verify(secret, message, auth)) refuse(status::PIN_AUTH_INVALID);
        verify_pin_hash(proto, secret, pin_hash_enc);
        pin_hash = new_pin_hash(proto, secret, new_pin_enc);
      } catch (...) {
        wipe(secret);
        throw;
      }
      wipe(secret);
      reset_token();
      return {status::OK};
    }
    case 0x07: {  // getUVRetries
      if (!profile.fingerprint) refuse(status::INVALID_SUBCOMMAND);
      Map out;
      out.emplace_back(Value(5), Value(uv_retries));
      return with_status(Value(std::move(out)));
    }
    case 0x05:    // getPinToken
    case 0x09: {  // getPinUvAuthTokenUsingPinWithPermissions
      const bool with_permissions = sub == 0x09;
      if (with_permissions && !profile.pin_uv_auth_token) refuse(status::INVALID_SUBCOMMAND);
      const PinProtocol proto = protocol_of(req, 1);
      required_of(req, 3, Value::Kind::Map);
      const Bytes& pin_hash_enc = required_of(req, 6, Value::Kind::Bytes).as_bytes();
      const Value* perm_v = field(req, 9);
      const Value* rp_v = optional_of(req, 10, Value::Kind::Text);
      uint8_t permissions = profile.legacy_token_permissions;
      if (!with_permissions) {
        if (perm_v || rp_v) refuse(status::INVALID_PARAMETER);
      } else {
        if (!perm_v) refuse(status::MISSING_PARAMETER);
        const uint64_t p = as_unsigned(*perm_v);
        if (p == 0 || p > 0xFF) refuse(status::INVALID_PARAMETER);
        uint8_t allowed = PERM_MC | PERM_GA;
        if (profile.cred_mgmt || profile.cred_mgmt_preview) allowed |= PERM_CM;
        if (profile.fingerprint && (profile.bio_enroll || profile.uv_mgmt_preview)) allowed |= PERM_BE;
        if (p & ~uint64_t{allowed}) refuse(status::UNAUTHORIZED_PERMISSION);
        permissions = static_cast<uint8_t>(p);
      }
      check_pin_usable();
      Bytes secret = shared_secret(proto, req);
      Bytes answer;
      try {
        verify_pin_hash(proto, secret, pin_hash_enc);
        reset_token();
        token_in_use = true;
        token_permissions = permissions;
        if (rp_v) token_rp = rp_v->as_text();
        Map out;
        out.emplace_back(Value(2), Value(proto.encrypt(secret, token)));
        answer = with_status(Value(std::move(out)));
      } catch (...) {
        wipe(secret);
        throw;
      }
      wipe(secret);
      return answer;
    }
    default:
      refuse(status::INVALID_SUBCOMMAND);
  }
}

void Authenticator::State::check_token(const Value& req, int64_t param_key, int64_t proto_key,
                                       std::span<const uint8_t> message, uint8_t permission,
                                       const std::string* rp_id) {
  const Bytes& param = required_of(req, param_key, Value::Kind::Bytes).as_bytes();
  const PinProtocol proto = protocol_of(req, proto_key);
  if (!pin_set) refuse(status::PIN_NOT_SET);
  if (!token_in_use || !proto.verify(token, message, param)) refuse(status::PIN_AUTH_INVALID);
  if (!(token_permissions & permission)) refuse(status::PIN_AUTH_INVALID);
  if (rp_id) {
    if (token_rp && *token_rp != *rp_id) refuse(status::PIN_AUTH_INVALID);
    if (!token_rp) token_rp = *rp_id;
  }
}

// An empty pinUvAuthParam asks the key to blink for a touch and report its PIN state.
void Authenticator::State::touch_probe(RequestContext& ctx, std::unique_lock<std::mutex>& lock) {
  wait_for_touch(ctx, lock);
  refuse(pin_set ? status::PIN_INVALID : status::PIN_NOT_SET);
}

Bytes Authenticator::State::make_credential(const Value& req, RequestContext& ctx,
                                            std::unique_lock<std::mutex>& lock) {
  const Value* auth_v = optional_of(req, 8, Value::Kind::Bytes);
  if (auth_v && auth_v->as_bytes().empty() && profile.client_pin) touch_probe(ctx, lock);
  if (auth_v && !field(req, 9)) refuse(status::MISSING_PARAMETER);

  const Bytes& cdh = required_of(req, 1, Value::Kind::Bytes).as_bytes();
  const Value& rp = required_of(req, 2, Value::Kind::Map);
  const Value& user = required_of(req, 3, Value::Kind::Map);
  const Value& params = required_of(req, 4, Value::Kind::Array);
  const std::vector<Bytes> exclude = read_descriptors(optional_of(req, 5, Value::Kind::Array));
  const Value* ext = optional_of(req, 6, Value::Kind::Map);
  std::optional<uint64_t> protect;
  if (ext && std::find(profile.extensions.begin(), profile.extensions.end(), "credProtect") != profile.extensions.end()) {
    if (const Value* cp = text_field(*ext, "credProtect")) {
      protect = as_unsigned(*cp);
      if (*protect < 1 || *protect > 3) refuse(status::INVALID_PARAMETER);
    }
  }
  const Options opts = read_options(field(req, 7));

  const Value* rp_id_v = text_field(rp, "id");
  if (!rp_id_v) refuse(status::MISSING_PARAMETER);
  if (!rp_id_v->is_text()) refuse(status::CBOR_UNEXPECTED_TYPE);
  const std::string rp_id = rp_id_v->as_text();
  const Value* user_id_v = text_field(user, "id");
  if (!user_id_v) refuse(status::MISSING_PARAMETER);
  if (!user_id_v->is_bytes()) refuse(status::CBOR_UNEXPECTED_TYPE);
  if (user_id_v->as_bytes().size() > MAX_USER_ID) refuse(status::INVALID_LENGTH);
  for (const char* k : {"name", "displayName", "icon"})
    if (const Value* v = text_field(user, k); v && !v->is_text()) refuse(status::CBOR_UNEXPECTED_TYPE);

  bool es256 = false;
  for (const Value& p : params.as_array()) {
    if (!p.is_map()) refuse(status::CBOR_UNEXPECTED_TYPE);
    const Value* alg = text_field(p, "alg");
    const Value* type = text_field(p, "type");
    if (!alg || !type) refuse(status::MISSING_PARAMETER);
    if (!alg->is_int() || !type->is_text()) refuse(status::CBOR_UNEXPECTED_TYPE);
    if (type->as_text() == "public-key" && alg->get_int() == COSE_ES256) es256 = true;
  }
  if (!es256) refuse(status::UNSUPPORTED_ALGORITHM);

  if (opts.up == false) refuse(status::INVALID_OPTION);
  const bool rk = opts.rk.value_or(false);
  bool uv = false;
  if (auth_v) {
    check_token(req, 8, 9, cdh, PERM_MC, &rp_id);
    uv = true;
  } else {
    if (opts.uv == true) refuse(profile.is_fido21() ? status::INVALID_OPTION : status::UNSUPPORTED_OPTION);
    if (pin_set && (rk || !profile.make_cred_uv_not_rqd)) refuse(status::PUAT_REQUIRED);
  }

  const Bytes rp_hash = sha256(std::span(reinterpret_cast<const uint8_t*>(rp_id.data()), rp_id.size()));
  for (const Credential& c : creds) {
    if (c.rp_id_hash != rp_hash) continue;  // U2F credentials of this RP count too
    for (const Bytes& id : exclude) {
      if (id == c.id) {
        wait_for_touch(ctx, lock);
        refuse(status::CREDENTIAL_EXCLUDED);
      }
    }
  }
  const Bytes& user_id = user_id_v->as_bytes();
  auto same_user = [&](const Credential& c) { return c.resident && c.rp_id == rp_id && c.user_id == user_id; };
  const bool replaces = std::any_of(creds.begin(), creds.end(), same_user);
  if (rk && !replaces && resident_count() >= profile.max_resident_credentials) refuse(status::KEY_STORE_FULL);

  wait_for_touch(ctx, lock);

  Credential c{random_bytes(32), rp_id, rp_hash, rp, user, user_id, EcKey::generate(), rk, ++serial,
               protect.value_or(1)};
  if (rk) std::erase_if(creds, same_user);
  if (!rk) {
    size_t non_resident = creds.size() - resident_count();
    if (non_resident >= MAX_NON_RESIDENT) {
      auto oldest = std::find_if(creds.begin(), creds.end(), [](const Credential& x) { return !x.resident; });
      if (oldest != creds.end()) creds.erase(oldest);
    }
  }

  Bytes auth_data(rp_hash);
  auth_data.push_back(static_cast<uint8_t>(FLAG_UP | FLAG_AT | (uv ? FLAG_UV : 0) | (protect ? FLAG_ED : 0)));
  put_be32(auth_data, ++sign_count);
  auth_data.insert(auth_data.end(), profile.aaguid.begin(), profile.aaguid.end());
  auth_data.push_back(static_cast<uint8_t>(c.id.size() >> 8));
  auth_data.push_back(static_cast<uint8_t>(c.id.size()));
  auth_data.insert(auth_data.end(), c.id.begin(), c.id.end());
  Bytes cose = cb::encode(cose_public_key(c.key, COSE_ES256));
  auth_data.insert(auth_data.end(), cose.begin(), cose.end());
  if (protect) {
    Map out_ext;
    out_ext.emplace_back(Value("credProtect"), Value(*protect));
    Bytes enc = cb::encode(Value(std::move(out_ext)));
    auth_data.insert(auth_data.end(), enc.begin(), enc.end());
  }

  // "packed" self attestation: the new credential key signs authData || clientDataHash.
  Bytes signed_data = auth_data;
  signed_data.insert(signed_data.end(), cdh.begin(), cdh.end());
  Map att;
  att.emplace_back(Value("alg"), Value(COSE_ES256));
  att.emplace_back(Value("sig"), Value(c.key.sign(signed_data)));
  Map out;
  out.emplace_back(Value(1), Value("packed"));
  out.emplace_back(Value(2), Value(std::move(auth_data)));
  out.emplace_back(Value(3), Value(std::move(att)));
  creds.push_back(std::move(c));
  return with_status(Value(std::move(out)));
}

Value Authenticator::State::assertion(const Credential& c, std::span<const uint8_t> cdh, uint8_t flags, bool uv,
                                      std::optional<size_t> count) {
  Bytes auth_data(c.rp_id_hash);
  auth_data.push_back(flags);
  put_be32(auth_data, ++sign_count);
  Bytes signed_data = auth_data;
  signed_data.insert(signed_data.end(), cdh.begin(), cdh.end());
  Map cred;
  cred.emplace_back(Value("id"), Value(c.id));
  cred.emplace_back(Value("type"), Value("public-key"));
  Map out;
  out.emplace_back(Value(1), Value(std::move(cred)));
  out.emplace_back(Value(2), Value(std::move(auth_data)));
  out.emplace_back(Value(3), Value(c.key.sign(signed_data)));
  if (c.resident) {
    if (uv) {
      out.emplace_back(Value(4), c.user);
    } else {
      Map user;
      user.emplace_back(Value("id"), Value(c.user_id));
      out.emplace_back(Value(4), Value(std::move(user)));
    }
  }
  if (count) out.emplace_back(Value(5), Value(*count));
  return Value(std::move(out));
}

Bytes Authenticator::State::get_assertion(const Value& req, RequestContext& ctx, std::unique_lock<std::mutex>& lock) {
  const Value* auth_v = optional_of(req, 6, Value::Kind::Bytes);
  if (auth_v && auth_v->as_bytes().empty() && profile.client_pin) touch_probe(ctx, lock);
  if (auth_v && !field(req, 7)) refuse(status::MISSING_PARAMETER);

  const std::string rp_id = required_of(req, 1, Value::Kind::Text).as_text();
  const Bytes& cdh = required_of(req, 2, Value::Kind::Bytes).as_bytes();
  const std::vector<Bytes> allow = read_descriptors(optional_of(req, 3, Value::Kind::Array));
  const bool has_allow_list = field(req, 3) != nullptr && !field(req, 3)->as_array().empty();
  optional_of(req, 4, Value::Kind::Map);
  const Options opts = read_options(field(req, 5));
  if (opts.rk) refuse(profile.is_fido21() ? status::INVALID_OPTION : status::UNSUPPORTED_OPTION);

  bool uv = false;
  if (auth_v) {
    check_token(req, 6, 7, cdh, PERM_GA, &rp_id);
    uv = true;
  } else if (opts.uv == true) {
    refuse(profile.is_fido21() ? status::INVALID_OPTION : status::UNSUPPORTED_OPTION);
  }
  const bool up = opts.up.value_or(true);

  const Bytes rp_hash = sha256(std::span(reinterpret_cast<const uint8_t*>(rp_id.data()), rp_id.size()));
  std::vector<const Credential*> found;
  if (has_allow_list) {
    for (const Bytes& id : allow)
      for (const Credential& c : creds)
        if (c.rp_id_hash == rp_hash && c.id == id && (uv || c.protect < 3) &&
            std::find(found.begin(), found.end(), &c) == found.end())
          found.push_back(&c);
    if (found.size() > 1) found.erase(found.begin() + 1, found.end());
  } else {
    for (const Credential& c : creds)
      if (c.resident && c.rp_id == rp_id && (uv || c.protect == 1)) found.push_back(&c);
    std::sort(found.begin(), found.end(), [](const Credential* a, const Credential* b) { return a->serial > b->serial; });
  }
  std::vector<Bytes> ids;
  for (const Credential* c : found) ids.push_back(c->id);

  if (up) wait_for_touch(ctx, lock);
  if (ids.empty()) refuse(status::NO_CREDENTIALS);
  // The wait released the lock: look the credentials up again by id.
  auto by_id = [&](const Bytes& id) -> const Credential* {
    for (const Credential& c : creds)
      if (c.id == id) return &c;
    return nullptr;
  };
  const Credential* first = by_id(ids.front());
  if (!first) refuse(status::NO_CREDENTIALS);

  const uint8_t flags = static_cast<uint8_t>((up ? FLAG_UP : 0) | (uv ? FLAG_UV : 0));
  std::optional<size_t> count;
  if (ids.size() > 1) {
    count = ids.size();
    pending = PendingAssertions{std::vector<Bytes>(ids.begin() + 1, ids.end()), cdh, flags,
                                now() + timing.next_assertion};
  }
  return with_status(assertion(*first, cdh, flags, uv, count));
}

Bytes Authenticator::State::get_next_assertion() {
  if (!pending || pending->ids.empty() || now() > pending->expires) {
    pending.reset();
    refuse(status::NOT_ALLOWED);
  }
  PendingAssertions p = std::move(*pending);
  pending.reset();
  Bytes id = p.ids.front();
  p.ids.erase(p.ids.begin());
  const Credential* c = nullptr;
  for (const Credential& x : creds)
    if (x.id == id) c = &x;
  if (!c) refuse(status::NO_CREDENTIALS);
  Bytes answer = with_status(assertion(*c, p.client_data_hash, p.flags, (p.flags & FLAG_UV) != 0, std::nullopt));
  if (!p.ids.empty()) pending = std::move(p);
  return answer;
}

Bytes Authenticator::State::reset(RequestContext& ctx, std::unique_lock<std::mutex>& lock) {
  if (now() - powered_up > timing.reset_window) refuse(status::NOT_ALLOWED);
  wait_for_touch(ctx, lock);
  creds.clear();
  pin_set = false;
  wipe(pin_hash);
  pin_retries = PIN_RETRIES_MAX;
  pin_failures = 0;
  new_agreement_key();
  reset_token();
  pending.reset();
  enumeration.reset();
  templates.clear();
  enrolling.reset();
  uv_retries = UV_RETRIES_MAX;
  return {status::OK};
}

Value Authenticator::State::rp_entry(const Bytes& rp_hash, std::optional<size_t> total) const {
  const Credential* c = nullptr;
  for (const Credential& x : creds)
    if (x.resident && x.rp_id_hash == rp_hash) c = &x;
  if (!c) refuse(status::NO_CREDENTIALS);
  Map out;
  out.emplace_back(Value(3), c->rp);
  out.emplace_back(Value(4), Value(c->rp_id_hash));
  if (total) out.emplace_back(Value(5), Value(*total));
  return Value(std::move(out));
}

Value Authenticator::State::cred_entry(const Bytes& id, std::optional<size_t> total) const {
  const Credential* c = resident_by_id(id);
  if (!c) refuse(status::NO_CREDENTIALS);
  Map descriptor;
  descriptor.emplace_back(Value("id"), Value(c->id));
  descriptor.emplace_back(Value("type"), Value("public-key"));
  Map out;
  out.emplace_back(Value(6), c->user);
  out.emplace_back(Value(7), Value(std::move(descriptor)));
  out.emplace_back(Value(8), cose_public_key(c->key, COSE_ES256));
  if (total) out.emplace_back(Value(9), Value(*total));
  if (profile.is_fido21()) out.emplace_back(Value(10), Value(c->protect));
  return Value(std::move(out));
}

Bytes Authenticator::State::credential_mgmt(uint8_t cmd, const Value& req) {
  const bool preview = cmd == CMD_CREDENTIAL_MGMT_PRE;
  if (!(preview ? profile.cred_mgmt_preview : profile.cred_mgmt) || !profile.client_pin)
    refuse(status::INVALID_COMMAND);
  const uint64_t sub = as_unsigned(required_of(req, 1, Value::Kind::Integer));
  const Value* params = optional_of(req, 2, Value::Kind::Map);
  if (sub < 0x01 || sub > 0x07) refuse(status::INVALID_SUBCOMMAND);

  // NEXT requests carry no authentication: they continue the enumeration begun just before.
  if (sub == 0x03 || sub == 0x05) {
    if (!enumeration || enumeration->next_sub != sub || enumeration->items.empty()) {
      enumeration.reset();
      refuse(status::NOT_ALLOWED);
    }
    Bytes item = enumeration->items.front();
    enumeration->items.erase(enumeration->items.begin());
    if (enumeration->items.empty()) enumeration.reset();
    return with_status(sub == 0x03 ? rp_entry(item, std::nullopt) : cred_entry(item, std::nullopt));
  }
  enumeration.reset();

  // Everything else is authenticated with the token over subCommand || subCommandParams.
  const Value* auth = optional_of(req, 4, Value::Kind::Bytes);
  if (!auth) refuse(status::PUAT_REQUIRED);
  Bytes message{static_cast<uint8_t>(sub)};
  if (params) {
    Bytes enc = cb::encode(*params);
    message.insert(message.end(), enc.begin(), enc.end());
  }
  const PinProtocol proto = protocol_of(req, 3);
  if (!pin_set) refuse(status::PIN_NOT_SET);
  if (!token_in_use || !proto.verify(token, message, auth->as_bytes())) refuse(status::PIN_AUTH_INVALID);
  // The preview command predates permissions; the final one needs the cm permission.
  if (!preview && !(token_permissions & PERM_CM)) refuse(status::PIN_AUTH_INVALID);

  auto rp_bound_to = [&](const Bytes& rp_hash) {
    if (!token_rp) return;
    Bytes bound = sha256(std::span(reinterpret_cast<const uint8_t*>(token_rp->data()), token_rp->size()));
    if (bound != rp_hash) refuse(status::PIN_AUTH_INVALID);
  };
  auto descriptor_id = [&](int64_t key) -> Bytes {
    if (!params) refuse(status::MISSING_PARAMETER);
    const Value* d = field(*params, key);
    if (!d) refuse(status::MISSING_PARAMETER);
    if (!d->is_map()) refuse(status::CBOR_UNEXPECTED_TYPE);
    const Value* id = text_field(*d, "id");
    if (!id) refuse(status::MISSING_PARAMETER);
    if (!id->is_bytes()) refuse(status::CBOR_UNEXPECTED_TYPE);
    return id->as_bytes();
  };

  switch (sub) {
    case 0x01: {  // getCredsMetadata
      if (token_rp && !preview) refuse(status::PIN_AUTH_INVALID);
      Map out;
      out.emplace_back(Value(1), Value(resident_count()));
      out.emplace_back(Value(2), Value(profile.max_resident_credentials -
                                       std::min(profile.max_resident_credentials, resident_count())));
      return with_status(Value(std::move(out)));
    }
    case 0x02: {  // enumerateRPsBegin
      if (token_rp && !preview) refuse(status::PIN_AUTH_INVALID);
      std::vector<Bytes> rps;
      for (const Credential& c : creds)
        if (c.resident && std::find(rps.begin(), rps.end(), c.rp_id_hash) == rps.end()) rps.push_back(c.rp_id_hash);
      if (rps.empty()) refuse(status::NO_CREDENTIALS);
      Value first = rp_entry(rps.front(), rps.size());
      if (rps.size() > 1) enumeration = Enumeration{0x03, std::vector<Bytes>(rps.begin() + 1, rps.end())};
      return with_status(first);
    }
    case 0x04: {  // enumerateCredentialsBegin
      if (!params) refuse(status::MISSING_PARAMETER);
      const Value& hash = required_of(*params, 1, Value::Kind::Bytes);
      rp_bound_to(hash.as_bytes());
      std::vector<Bytes> ids;
      for (const Credential& c : creds)
        if (c.resident && c.rp_id_hash == hash.as_bytes()) ids.push_back(c.id);
      if (ids.empty()) refuse(status::NO_CREDENTIALS);
      Value first = cred_entry(ids.front(), ids.size());
      if (ids.size() > 1) enumeration = Enumeration{0x05, std::vector<Bytes>(ids.begin() + 1, ids.end())};
      return with_status(first);
    }
    case 0x06: {  // deleteCredential
      const Bytes id = descriptor_id(2);
      const Credential* c = resident_by_id(id);
      if (!c) refuse(status::NO_CREDENTIALS);
      rp_bound_to(c->rp_id_hash);
      std::erase_if(creds, [&](const Credential& x) { return x.resident && x.id == id; });
      return {status::OK};
    }
    case 0x07: {  // updateUserInformation
      const Bytes id = descriptor_id(2);
      const Value& user = required_of(*params, 3, Value::Kind::Map);
      const Value* user_id = text_field(user, "id");
      if (!user_id) refuse(status::MISSING_PARAMETER);
      if (!user_id->is_bytes()) refuse(status::CBOR_UNEXPECTED_TYPE);
      for (const char* k : {"name", "displayName", "icon"})
        if (const Value* v = text_field(user, k); v && !v->is_text()) refuse(status::CBOR_UNEXPECTED_TYPE);
      for (Credential& c : creds) {
        if (!c.resident || c.id != id) continue;
        rp_bound_to(c.rp_id_hash);
        if (c.user_id != user_id->as_bytes()) refuse(status::INVALID_PARAMETER);
        c.user = user;
        return {status::OK};
      }
      refuse(status::NO_CREDENTIALS);
    }
    default:
      refuse(status::INVALID_SUBCOMMAND);
  }
}


// ---- fingerprint -------------------------------------------------------------------

// Waits for the sensor to read a sample (keep-alives UPNEEDED meanwhile); returns its status.
uint8_t Authenticator::State::capture(RequestContext& ctx, std::unique_lock<std::mutex>& lock,
                                      std::chrono::milliseconds timeout) {
  const uint64_t gen = generation;
  const auto start = SteadyClock::now();
  for (;;) {
    if (!finger_queue.empty()) {
      uint8_t st = finger_queue.front();
      finger_queue.pop_front();
      return st;
    }
    if (finger_default) return *finger_default;
    if (SteadyClock::now() - start >= timeout) refuse(status::USER_ACTION_TIMEOUT);
    if (ctx.cancelled()) refuse(status::KEEPALIVE_CANCEL);
    ctx.keepalive(2);
    lock.unlock();
    std::this_thread::sleep_for(timing.keepalive_every);
    lock.lock();
    if (generation != gen) refuse(status::USER_ACTION_TIMEOUT);
  }
}

// One verification: a good sample matches an enrolled finger. Returns the CTAP status.
uint8_t Authenticator::State::match_finger(RequestContext& ctx, std::unique_lock<std::mutex>& lock) {
  if (templates.empty()) return status::NOT_ALLOWED;
  if (uv_retries == 0) return status::UV_BLOCKED;
  const uint8_t sample = capture(ctx, lock, timing.up_timeout);
  if (sample == 0) {
    uv_retries = UV_RETRIES_MAX;
    return status::OK;
  }
  --uv_retries;
  return uv_retries == 0 ? status::UV_BLOCKED : status::UV_INVALID;
}

// The maker's command 0x48: a makeCredential-shaped probe whose only effect is a
// fingerprint check; the answer is the check's status.
Bytes Authenticator::State::vendor_verify(RequestContext& ctx, std::unique_lock<std::mutex>& lock) {
  const uint8_t st = match_finger(ctx, lock);
  if (st != status::OK) refuse(st);
  return with_status(Value::map());
}

Bytes Authenticator::State::bio_enrollment(uint8_t cmd, const Value& req, RequestContext& ctx,
                                           std::unique_lock<std::mutex>& lock) {
  const bool preview = cmd == CMD_BIO_ENROLLMENT_PRE;
  if (!profile.fingerprint || !(preview ? profile.uv_mgmt_preview : profile.bio_enroll))
    refuse(status::INVALID_COMMAND);
  if (const Value* gm = optional_of(req, 6, Value::Kind::Boolean); gm && gm->as_bool()) {
    Map out;
    out.emplace_back(Value(1), Value(1));  // fingerprint
    return with_status(Value(std::move(out)));
  }
  const uint64_t sub = as_unsigned(required_of(req, 2, Value::Kind::Integer));
  const uint64_t modality = as_unsigned(required_of(req, 1, Value::Kind::Integer));
  if (modality != 1) refuse(status::INVALID_PARAMETER);
  const Value* params = optional_of(req, 3, Value::Kind::Map);
  if (sub < 0x01 || sub > 0x09) refuse(status::INVALID_SUBCOMMAND);

  const bool authenticated = sub == 0x01 || sub == 0x02 || sub == 0x04 || sub == 0x05 || sub == 0x06;
  if (authenticated) {
    const Value* auth = optional_of(req, 5, Value::Kind::Bytes);
    if (!auth) refuse(status::PUAT_REQUIRED);
    Bytes message{static_cast<uint8_t>(modality), static_cast<uint8_t>(sub)};
    if (params) {
      Bytes enc = cb::encode(*params);
      message.insert(message.end(), enc.begin(), enc.end());
    }
    const PinProtocol proto = protocol_of(req, 4);
    if (!pin_set) refuse(status::PIN_NOT_SET);
    if (!token_in_use || !proto.verify(token, message, auth->as_bytes())) refuse(status::PIN_AUTH_INVALID);
    if (!preview && !(token_permissions & PERM_BE)) refuse(status::PIN_AUTH_INVALID);
  }
  auto template_id = [&]() -> Bytes {
    if (!params) refuse(status::MISSING_PARAMETER);
    return required_of(*params, 1, Value::Kind::Bytes).as_bytes();
  };
  auto timeout = [&]() {
    std::chrono::milliseconds t = timing.up_timeout;
    if (params)
      if (const Value* v = optional_of(*params, 3, Value::Kind::Integer))
        t = std::min(t, std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(as_unsigned(*v), 600000))));
    return t;
  };
  auto find_template = [&](const Bytes& id) {
    auto it = std::find_if(templates.begin(), templates.end(), [&](const Template& t) { return t.id == id; });
    if (it == templates.end()) refuse(status::INVALID_OPTION);
    return it;
  };
  // One sample of the enrollment in progress: a good one counts, any other is reported.
  auto sample = [&](std::chrono::milliseconds t) {
    const uint8_t st = capture(ctx, lock, t);
    if (!enrolling) refuse(status::USER_ACTION_TIMEOUT);  // cancelled meanwhile by a power cycle
    if (st == 0 && enrolling->remaining > 0) --enrolling->remaining;
    Map out;
    if (sub == 0x01) out.emplace_back(Value(4), Value(enrolling->id));
    out.emplace_back(Value(5), Value(st));
    out.emplace_back(Value(6), Value(enrolling->remaining));
    if (enrolling->remaining == 0) {
      templates.push_back({enrolling->id, "Fingerprint " + std::to_string(++template_serial)});
      enrolling.reset();
    }
    return with_status(Value(std::move(out)));
  };

  switch (sub) {
    case 0x01: {  // enrollBegin
      if (templates.size() >= profile.max_templates) refuse(status::FP_DATABASE_FULL);
      Bytes id = random_bytes(2);
      while (std::any_of(templates.begin(), templates.end(), [&](const Template& t) { return t.id == id; }))
        id = random_bytes(2);
      enrolling = Enrolling{id, profile.samples_per_enrollment};
      return sample(timeout());
    }
    case 0x02: {  // enrollCaptureNextSample
      const Bytes id = template_id();
      if (!enrolling || enrolling->id != id) refuse(status::INVALID_PARAMETER);
      return sample(timeout());
    }
    case 0x03:  // cancelCurrentEnrollment
      enrolling.reset();
      return {status::OK};
    case 0x04: {  // enumerateEnrollments
      if (templates.empty()) refuse(status::INVALID_OPTION);
      Array infos;
      for (const Template& t : templates) {
        Map info;
        info.emplace_back(Value(1), Value(t.id));
        info.emplace_back(Value(2), Value(t.name));
        infos.emplace_back(std::move(info));
      }
      Map out;
      out.emplace_back(Value(7), Value(std::move(infos)));
      return with_status(Value(std::move(out)));
    }
    case 0x05: {  // setFriendlyName
      auto it = find_template(template_id());
      const std::string& name = required_of(*params, 2, Value::Kind::Text).as_text();
      if (name.size() > 64) refuse(status::LIMIT_EXCEEDED);
      it->name = name;
      return {status::OK};
    }
    case 0x06:  // removeEnrollment
      templates.erase(find_template(template_id()));
      return {status::OK};
    case 0x07: {  // getFingerprintSensorInfo
      Map out;
      out.emplace_back(Value(2), Value(1));  // touch sensor
      out.emplace_back(Value(3), Value(profile.samples_per_enrollment));
      return with_status(Value(std::move(out)));
    }
    case 0x08: {  // the maker's enroll-verify: check a finger against the templates
      const uint8_t st = match_finger(ctx, lock);
      if (st != status::OK) refuse(st);
      return {status::OK};
    }
    case 0x09:  // the maker's enroll-retry: the sensor is ready for another try
      return {status::OK};
    default:
      refuse(status::INVALID_SUBCOMMAND);
  }
}


// ---- CTAP1/U2F ---------------------------------------------------------------------------

// U2F asks for presence without waiting: each refused check answers 6985 and the
// host repeats the request. A late touch arrives late_touch after the first refusal.
bool Authenticator::State::u2f_user_present() {
  const TouchMode mode = touch.load();
  if (mode == TouchMode::Now) {
    u2f_waiting_since.reset();
    return true;
  }
  const auto t = SteadyClock::now();
  if (!u2f_waiting_since) u2f_waiting_since = t;
  if (mode == TouchMode::Late && t - *u2f_waiting_since >= timing.late_touch) {
    u2f_waiting_since.reset();
    return true;
  }
  return false;
}

Bytes Authenticator::State::u2f(std::span<const uint8_t> apdu) {
  auto sw = [](uint16_t w, Bytes data = {}) {
    data.push_back(static_cast<uint8_t>(w >> 8));
    data.push_back(static_cast<uint8_t>(w));
    return data;
  };
  constexpr uint16_t SW_OK = 0x9000, SW_WRONG_LENGTH = 0x6700, SW_CONDITIONS = 0x6985, SW_WRONG_DATA = 0x6A80,
                     SW_INS = 0x6D00, SW_CLA = 0x6E00;
  if (apdu.size() < 4) return sw(SW_WRONG_LENGTH);
  if (apdu[0] != 0x00) return sw(SW_CLA);
  const uint8_t ins = apdu[1], p1 = apdu[2];
  // Body: nothing, Le only, or Lc + data [+ Le], in short or extended form.
  std::span<const uint8_t> data;
  const auto rest = apdu.subspan(4);
  if (rest.size() == 1 || (rest.size() == 3 && rest[0] == 0)) {
    // Le only
  } else if (!rest.empty() && rest[0] == 0 && rest.size() >= 3) {
    const size_t lc = size_t(rest[1]) << 8 | rest[2];
    if (lc == 0 || (rest.size() != 3 + lc && rest.size() != 5 + lc)) return sw(SW_WRONG_LENGTH);
    data = rest.subspan(3, lc);
  } else if (!rest.empty()) {
    const size_t lc = rest[0];
    if (rest.size() != 1 + lc && rest.size() != 2 + lc) return sw(SW_WRONG_LENGTH);
    data = rest.subspan(1, lc);
  }

  switch (ins) {
    case 0x03:  // VERSION
      if (!data.empty()) return sw(SW_WRONG_LENGTH);
      return sw(SW_OK, Bytes{'U', '2', 'F', '_', 'V', '2'});
    case 0x01: {  // REGISTER: challenge (32) || application (32)
      if (data.size() != 64) return sw(SW_WRONG_LENGTH);
      if (!u2f_user_present()) return sw(SW_CONDITIONS);
      const auto challenge = data.first(32);
      const Bytes app(data.begin() + 32, data.end());
      if (!u2f_attestation_key) {
        u2f_attestation_key = EcKey::generate();
        u2f_attestation_cert = u2f_attestation_key->self_signed_certificate("VQ Virtual FIDO Attestation");
      }
      Credential c{random_bytes(64), "", app, Value::map(), Value::map(), {}, EcKey::generate(), false, ++serial, 1};
      const auto x = c.key.x(), y = c.key.y();
      Bytes pub{0x04};
      pub.insert(pub.end(), x.begin(), x.end());
      pub.insert(pub.end(), y.begin(), y.end());
      Bytes to_sign{0x00};
      to_sign.insert(to_sign.end(), app.begin(), app.end());
      to_sign.insert(to_sign.end(), challenge.begin(), challenge.end());
      to_sign.insert(to_sign.end(), c.id.begin(), c.id.end());
      to_sign.insert(to_sign.end(), pub.begin(), pub.end());
      Bytes out{0x05};
      out.insert(out.end(), pub.begin(), pub.end());
      out.push_back(static_cast<uint8_t>(c.id.size()));
      out.insert(out.end(), c.id.begin(), c.id.end());
      out.insert(out.end(), u2f_attestation_cert.begin(), u2f_attestation_cert.end());
      Bytes sig = u2f_attestation_key->sign(to_sign);
      out.insert(out.end(), sig.begin(), sig.end());
      if (creds.size() - resident_count() >= MAX_NON_RESIDENT) {
        auto oldest = std::find_if(creds.begin(), creds.end(), [](const Credential& x) { return !x.resident; });
        if (oldest != creds.end()) creds.erase(oldest);
      }
      creds.push_back(std::move(c));
      return sw(SW_OK, std::move(out));
    }
    case 0x02: {  // AUTHENTICATE: challenge (32) || application (32) || L || key handle (L)
      if (p1 != 0x03 && p1 != 0x07 && p1 != 0x08) return sw(SW_WRONG_DATA);
      if (data.size() < 65 || data.size() != 65 + size_t(data[64])) return sw(SW_WRONG_LENGTH);
      const auto challenge = data.first(32);
      const Bytes app(data.begin() + 32, data.begin() + 64);
      const Bytes handle(data.begin() + 65, data.end());
      Credential* c = nullptr;
      for (Credential& x : creds)
        if (x.id == handle && x.rp_id_hash == app && x.protect < 2) c = &x;
      if (!c) return sw(SW_WRONG_DATA);
      if (p1 == 0x07) return sw(SW_CONDITIONS);  // check-only: the handle is ours
      uint8_t flags = 0;
      if (p1 == 0x03) {
        if (!u2f_user_present()) return sw(SW_CONDITIONS);
        flags = FLAG_UP;
      }
      Bytes out{flags};
      put_be32(out, ++sign_count);
      Bytes to_sign(app);
      to_sign.insert(to_sign.end(), out.begin(), out.end());
      to_sign.insert(to_sign.end(), challenge.begin(), challenge.end());
      Bytes sig = c->key.sign(to_sign);
      out.insert(out.end(), sig.begin(), sig.end());
      return sw(SW_OK, std::move(out));
    }
    default:
      return sw(SW_INS);
  }
}

// ---- public interface ----------------------------------------------------------

Authenticator::Authenticator(AuthenticatorProfile profile) : Authenticator(std::move(profile), Timing{}) {}

Authenticator::Authenticator(AuthenticatorProfile profile, Timing timing, Clock clock)
    : s_(std::make_unique<State>()) {
  s_->profile = std::move(profile);
  s_->timing = timing;
  s_->clock = std::move(clock);
  s_->power_up();
}

Authenticator::~Authenticator() {
  if (s_) {
    wipe(s_->pin_hash);
    wipe(s_->token);
  }
}

std::vector<uint8_t> Authenticator::handle_cbor(std::span<const uint8_t> request, RequestContext& ctx) {
  std::lock_guard work(s_->work);
  std::unique_lock lock(s_->m);
  State& s = *s_;
  try {
    if (request.empty()) refuse(status::INVALID_LENGTH);
    if (request.size() > s.profile.max_msg_size) refuse(status::REQUEST_TOO_LARGE);
    const uint8_t cmd = request[0];
    const auto body = request.subspan(1);
    Value params = Value::map();
    if (!body.empty()) {
      bool canonical = false;
      try {
        canonical = cb::is_canonical(body);
        if (canonical) params = cb::decode(body);
      } catch (const std::exception&) {
        canonical = false;
      }
      if (!canonical) refuse(status::INVALID_CBOR);
      if (!params.is_map()) refuse(status::CBOR_UNEXPECTED_TYPE);
    }
    if (cmd != CMD_GET_NEXT_ASSERTION) s.pending.reset();
    if (cmd != CMD_CREDENTIAL_MGMT && cmd != CMD_CREDENTIAL_MGMT_PRE) s.enumeration.reset();
    switch (cmd) {
      case CMD_GET_INFO:
        return s.get_info();
      case CMD_CLIENT_PIN:
        return s.client_pin(params);
      case CMD_MAKE_CREDENTIAL:
        if (body.empty()) refuse(status::MISSING_PARAMETER);
        return s.make_credential(params, ctx, lock);
      case CMD_GET_ASSERTION:
        if (body.empty()) refuse(status::MISSING_PARAMETER);
        return s.get_assertion(params, ctx, lock);
      case CMD_GET_NEXT_ASSERTION:
        return s.get_next_assertion();
      case CMD_RESET:
        return s.reset(ctx, lock);
      case CMD_SELECTION:
        if (!s.profile.is_fido21()) refuse(status::INVALID_COMMAND);
        s.wait_for_touch(ctx, lock);
        return {status::OK};
      case CMD_CREDENTIAL_MGMT:
      case CMD_CREDENTIAL_MGMT_PRE:
        return s.credential_mgmt(cmd, params);
      case CMD_BIO_ENROLLMENT:
      case CMD_BIO_ENROLLMENT_PRE:
        return s.bio_enrollment(cmd, params, ctx, lock);
      case CMD_VENDOR_VERIFY:
        if (!s.profile.fingerprint) refuse(status::INVALID_COMMAND);
        return s.vendor_verify(ctx, lock);
      default:
        refuse(status::INVALID_COMMAND);
    }
  } catch (const Status& st) {
    return {st.code};
  } catch (const std::exception&) {
    return {status::OTHER};
  }
}

std::vector<uint8_t> Authenticator::handle_u2f(std::span<const uint8_t> apdu) {
  std::lock_guard work(s_->work);
  std::lock_guard lock(s_->m);
  try {
    s_->pending.reset();
    s_->enumeration.reset();
    return s_->u2f(apdu);
  } catch (const std::exception&) {
    return {0x6F, 0x00};
  }
}

void Authenticator::power_cycle() {
  std::lock_guard lock(s_->m);
  s_->power_up();
}

void Authenticator::set_touch(TouchMode m) { s_->touch.store(m); }
TouchMode Authenticator::touch() const { return s_->touch.load(); }
const AuthenticatorProfile& Authenticator::profile() const { return s_->profile; }

bool Authenticator::pin_set() const {
  std::lock_guard lock(s_->m);
  return s_->pin_set;
}
uint8_t Authenticator::pin_retries() const {
  std::lock_guard lock(s_->m);
  return s_->pin_retries;
}
void Authenticator::queue_finger_samples(std::vector<uint8_t> statuses) {
  std::lock_guard lock(s_->m);
  s_->finger_queue.insert(s_->finger_queue.end(), statuses.begin(), statuses.end());
}
void Authenticator::set_finger_default(std::optional<uint8_t> status) {
  std::lock_guard lock(s_->m);
  s_->finger_default = status;
}
size_t Authenticator::template_count() const {
  std::lock_guard lock(s_->m);
  return s_->templates.size();
}
uint8_t Authenticator::uv_retries() const {
  std::lock_guard lock(s_->m);
  return s_->uv_retries;
}

size_t Authenticator::resident_count() const {
  std::lock_guard lock(s_->m);
  return s_->resident_count();
}

}  // namespace varkel::vkey::fido
