// The authenticator's state and what its command handlers share. Private to
// vkey/fido: the dispatch is in authenticator.cpp, the handlers one file per
// concern (client_pin.cpp, credentials.cpp, credential_mgmt.cpp,
// bio_enrollment.cpp, u2f.cpp, profiles.cpp), the shared pieces in state.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fido2/cbor.hpp"
#include "vkey/fido/authenticator.hpp"
#include "vkey/fido/crypto.hpp"

namespace varkel::vkey::fido {

namespace cb = varkel::fido2::cbor;
using Value = cb::Value;
using Map = Value::Map;
using Array = Value::Array;
using SteadyClock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

// A request ends early with a CTAP status through this.
struct Status {
  uint8_t code;
};
[[noreturn]] inline void refuse(uint8_t code) { throw Status{code}; }

inline constexpr uint8_t CMD_MAKE_CREDENTIAL = 0x01;
inline constexpr uint8_t CMD_GET_ASSERTION = 0x02;
inline constexpr uint8_t CMD_GET_INFO = 0x04;
inline constexpr uint8_t CMD_CLIENT_PIN = 0x06;
inline constexpr uint8_t CMD_RESET = 0x07;
inline constexpr uint8_t CMD_GET_NEXT_ASSERTION = 0x08;
inline constexpr uint8_t CMD_CREDENTIAL_MGMT = 0x0A;
inline constexpr uint8_t CMD_SELECTION = 0x0B;
inline constexpr uint8_t CMD_CREDENTIAL_MGMT_PRE = 0x41;
inline constexpr uint8_t CMD_BIO_ENROLLMENT = 0x09;
inline constexpr uint8_t CMD_BIO_ENROLLMENT_PRE = 0x40;
inline constexpr uint8_t CMD_VENDOR_VERIFY = 0x48;  // the maker's fingerprint check

inline constexpr uint8_t UV_RETRIES_MAX = Authenticator::MAX_UV_RETRIES;

inline constexpr uint8_t PIN_RETRIES_MAX = 8;
inline constexpr uint8_t PIN_FAILURES_BEFORE_POWER_CYCLE = 3;
inline constexpr size_t MAX_PIN_BYTES = 63;
inline constexpr size_t MAX_USER_ID = 64;
inline constexpr size_t MAX_NON_RESIDENT = 256;

inline constexpr uint8_t PERM_MC = 0x01, PERM_GA = 0x02, PERM_CM = 0x04, PERM_BE = 0x08, PERM_LBW = 0x10,
                         PERM_ACFG = 0x20;

inline constexpr uint8_t FLAG_UP = 0x01, FLAG_UV = 0x04, FLAG_AT = 0x40, FLAG_ED = 0x80;

inline constexpr int64_t COSE_ES256 = -7;

// ---- request reading and answer building (state.cpp) ----------------------------

inline const Value* field(const Value& map, int64_t key) { return map.find(Value(key)); }
inline const Value* text_field(const Value& map, std::string_view key) { return map.find(Value(key)); }
// A field of the given kind, or nullptr; another kind is a type error.
const Value* optional_of(const Value& map, int64_t key, Value::Kind kind);
// As optional_of, and a missing field is MISSING_PARAMETER.
const Value& required_of(const Value& map, int64_t key, Value::Kind kind);
uint64_t as_unsigned(const Value& v);

// Bools of an options map; anything but a map of text to bool is a type error.
struct Options {
  std::optional<bool> rk, up, uv;
};
Options read_options(const Value* v);
// Credential descriptors of an allow or exclude list: the ids of "public-key" entries.
std::vector<Bytes> read_descriptors(const Value* v);
// A user entity's optional texts ("name", "displayName", "icon") must be text.
void check_user_texts(const Value& user);

// Number of Unicode code points of UTF-8 text (continuation bytes are not counted).
size_t code_points(std::span<const uint8_t> utf8);
Bytes sha256_of(const std::string& text);
void put_be32(Bytes& out, uint32_t v);
Bytes with_status(const Value& answer);
Value cose_public_key(const EcKey& key, int64_t alg);

// ---- state ----------------------------------------------------------------------

struct Credential {
  Bytes id;
  std::string rp_id;
  Bytes rp_id_hash;
  Value rp;    // the relying-party entity as given
  Value user;  // the user entity as given
  Bytes user_id;
  EcKey key;
  bool resident = false;
  uint64_t serial = 0;   // creation order
  uint64_t protect = 1;  // credProtect: 1 optional, 2 optional with id list, 3 required
};

struct PendingAssertions {
  std::vector<Bytes> ids;  // the credentials still to return, in order
  Bytes client_data_hash;
  uint8_t flags = 0;
  SteadyClock::time_point expires;
};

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
    uint8_t next_sub = 0;      // 0x03 (RPs) or 0x05 (credentials)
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
  std::deque<uint8_t> finger_queue;           // samples the sensor reads next
  std::optional<uint8_t> finger_default = 0;  // then this one; none: no finger comes

  // CTAP1/U2F
  std::optional<EcKey> u2f_attestation_key;
  Bytes u2f_attestation_cert;
  std::optional<SteadyClock::time_point> u2f_waiting_since;  // first refused presence check

  // ---- shared (state.cpp) ----
  SteadyClock::time_point now() const { return clock ? clock() : SteadyClock::now(); }
  void new_agreement_key() { agreement = EcKey::generate(); }
  void reset_token();
  void power_up();
  bool supports_protocol(uint64_t v) const;
  size_t resident_count() const;
  size_t resident_remaining() const;  // free places in the resident-credential store
  const Credential* resident_by_id(const Bytes& id) const;
  // Makes room for one more non-resident credential: the oldest goes when the store is full.
  void drop_oldest_non_resident();
  // Waits for a touch with `lock` released, sending UPNEEDED keep-alives.
  void wait_for_touch(RequestContext& ctx, Lock& lock);

  // ---- commands (authenticator.cpp) ----
  Bytes dispatch(uint8_t cmd, const Value& params, RequestContext& ctx, Lock& lock);
  Bytes reset(RequestContext& ctx, Lock& lock);
  Bytes selection(RequestContext& ctx, Lock& lock);

  // ---- getInfo (profiles.cpp) ----
  Bytes get_info() const;

  // ---- clientPIN (client_pin.cpp) ----
  Bytes client_pin(const Value& req);
  Bytes get_pin_retries(const Value& req) const;
  Bytes get_key_agreement(const Value& req) const;
  Bytes set_pin(const Value& req);
  Bytes change_pin(const Value& req);
  Bytes get_uv_retries() const;
  Bytes get_pin_token(const Value& req, bool with_permissions);
  PinProtocol protocol_of(const Value& req, int64_t key) const;
  Bytes shared_secret(const PinProtocol& proto, const Value& req);
  void check_pin_usable() const;
  // Spends one retry on pinHashEnc; a mismatch ends the request with the standard's code.
  void verify_pin_hash(const PinProtocol& proto, const Bytes& secret, const Bytes& pin_hash_enc);
  // Decrypts newPinEnc and applies the PIN policy; returns the new PIN hash.
  Bytes new_pin_hash(const PinProtocol& proto, const Bytes& secret, const Bytes& new_pin_enc);

  // ---- pinUvAuthParam checks (client_pin.cpp) ----
  // `param` over `message` with the current token; the token must carry `permission` (0: none asked).
  void verify_token(const PinProtocol& proto, std::span<const uint8_t> message, std::span<const uint8_t> param,
                    uint8_t permission);
  // makeCredential / getAssertion: the token's permission, and its RP bound (or bound now) to rp_id.
  void check_token(const Value& req, int64_t param_key, int64_t proto_key, std::span<const uint8_t> message,
                   uint8_t permission, const std::string* rp_id);
  // Credential management and bio enrollment: pinUvAuthParam (param_key) over
  // prefix || CBOR(params), under the protocol at proto_key; without one, PUAT_REQUIRED.
  // The preview commands predate permissions: `permission` 0 asks for none.
  void check_management_auth(const Value& req, int64_t param_key, int64_t proto_key, Bytes prefix, const Value* params,
                             uint8_t permission);

  // ---- makeCredential, getAssertion, getNextAssertion (credentials.cpp) ----
  Bytes make_credential(const Value& req, RequestContext& ctx, Lock& lock);
  Bytes get_assertion(const Value& req, RequestContext& ctx, Lock& lock);
  Bytes get_next_assertion();
  // An empty pinUvAuthParam asks the key to blink for a touch and report its PIN state.
  [[noreturn]] void touch_probe(RequestContext& ctx, Lock& lock);
  void refuse_excluded(const Bytes& rp_hash, const std::vector<Bytes>& exclude, RequestContext& ctx, Lock& lock);
  Value attestation(const Credential& c, std::span<const uint8_t> cdh, bool uv, std::optional<uint64_t> protect);
  std::vector<Bytes> assertion_candidates(const std::string& rp_id, const std::vector<Bytes>* allow, bool uv) const;
  const Credential* credential_by_id(const Bytes& id) const;
  Value assertion(const Credential& c, std::span<const uint8_t> cdh, uint8_t flags, bool uv,
                  std::optional<size_t> count);

  // ---- credential management (credential_mgmt.cpp) ----
  Bytes credential_mgmt(uint8_t cmd, const Value& req);
  Bytes enumerate_next(uint64_t sub);
  Bytes creds_metadata(bool preview) const;
  Bytes enumerate_rps_begin(bool preview);
  Bytes enumerate_credentials_begin(const Value* params);
  Bytes delete_credential(const Value* params);
  Bytes update_user_information(const Value* params);
  void check_rp_bound(const Bytes& rp_hash) const;
  Value rp_entry(const Bytes& rp_hash, std::optional<size_t> total) const;
  Value cred_entry(const Bytes& id, std::optional<size_t> total) const;

  // ---- bio enrollment and the fingerprint sensor (bio_enrollment.cpp) ----
  Bytes bio_enrollment(uint8_t cmd, const Value& req, RequestContext& ctx, Lock& lock);
  Bytes enroll_begin(const Value* params, RequestContext& ctx, Lock& lock);
  Bytes enroll_capture_next_sample(const Value* params, RequestContext& ctx, Lock& lock);
  // One sample of the enrollment in progress; `first` answers the new template's id too.
  Bytes enroll_sample(bool first, RequestContext& ctx, Lock& lock, std::chrono::milliseconds timeout);
  Bytes enumerate_enrollments() const;
  Bytes set_friendly_name(const Value* params);
  Bytes fingerprint_sensor_info() const;
  Bytes enroll_verify(RequestContext& ctx, Lock& lock);
  std::vector<Template>::iterator find_template(const Bytes& id);
  std::optional<Bytes> add_resident(const std::string& rp_id, const std::optional<std::string>& name);
  Bytes vendor_verify(const Value& req, RequestContext& ctx, Lock& lock);
  // Waits for the sensor to read a sample (keep-alives UPNEEDED meanwhile); returns its status.
  uint8_t capture(RequestContext& ctx, Lock& lock, std::chrono::milliseconds timeout);
  // One verification: a good sample matches an enrolled finger. Returns the CTAP status.
  uint8_t match_finger(RequestContext& ctx, Lock& lock);

  // ---- CTAP1/U2F (u2f.cpp) ----
  Bytes u2f(std::span<const uint8_t> apdu);
  Bytes u2f_register(std::span<const uint8_t> data);
  Bytes u2f_authenticate(uint8_t p1, std::span<const uint8_t> data);
  bool u2f_user_present();
};

}  // namespace varkel::vkey::fido
