// The virtual key's CTAP 2.1 authenticator: getInfo, clientPIN (PIN/UV auth
// protocols 1 and 2), makeCredential, getAssertion, getNextAssertion, reset,
// selection, credential management, bio enrollment with the maker's additions
// (fingerprint profiles), the credProtect extension, and CTAP1/U2F; ES256
// credentials and all state held in memory.
//
// The CTAPHID transport hands every CTAPHID_CBOR request to handle_cbor and
// U2F APDUs to handle_u2f (on a worker thread of its own); the control verbs
// call power_cycle, set_touch and the finger-sample calls from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varkel::vkey::fido {

// What the authenticator needs from the transport while it works on one request.
class RequestContext {
 public:
  virtual ~RequestContext() = default;
  virtual void keepalive(uint8_t status) = 0;  // CTAPHID KEEPALIVE: 1 PROCESSING, 2 UPNEEDED
  virtual bool cancelled() = 0;                // host sent CTAPHID CANCEL on this channel
};

// A context for callers without a transport (tests, tools): no keep-alives, never cancelled.
class QuietContext : public RequestContext {
 public:
  void keepalive(uint8_t) override {}
  bool cancelled() override { return false; }
};

// How user-presence checks are answered. The mode stays in effect until changed;
// changing it while a check waits takes effect at once (Now then ends the wait).
enum class TouchMode {
  Now,    // touched at once
  Late,   // the touch comes after Timing::late_touch
  Never,  // nobody touches: the check times out after Timing::up_timeout
};

// The authenticator's model: what getInfo reports and what the key supports.
struct AuthenticatorProfile {
  std::string name;                         // "fido21", "fido20", "nopin", ...
  std::vector<std::string> versions;        // getInfo 0x01
  std::vector<std::string> extensions;      // getInfo 0x02 (omitted when empty)
  std::array<uint8_t, 16> aaguid{};         // getInfo 0x03
  bool client_pin = true;                   // "clientPin" option present (value: PIN set or not)
  bool pin_uv_auth_token = true;            // "pinUvAuthToken": getPinUvAuthTokenUsingPinWithPermissions
  bool cred_mgmt = false;                   // reports "credMgmt"
  bool cred_mgmt_preview = false;           // reports "credentialMgmtPreview"
  bool fingerprint = false;                 // has a fingerprint sensor (bio enrollment, 0x48)
  bool bio_enroll = false;                  // reports "bioEnroll" (true once a finger is enrolled)
  bool uv_mgmt_preview = false;             // reports "userVerificationMgmtPreview"
  bool make_cred_uv_not_rqd = false;        // reports "makeCredUvNotRqd"
  std::vector<uint64_t> pin_uv_protocols;   // getInfo 0x06, in the order reported
  uint64_t max_msg_size = 1200;             // getInfo 0x05
  uint64_t max_creds_in_list = 8;           // getInfo 0x07
  uint64_t max_cred_id_length = 128;        // getInfo 0x08
  uint64_t min_pin_length = 4;              // getInfo 0x0D (code points), 2.1 only
  uint64_t firmware_version = 0;            // getInfo 0x0E, 2.1 only (0: omitted)
  size_t max_resident_credentials = 128;    // store size; getInfo 0x14 remaining, 2.1 only
  uint8_t legacy_token_permissions = 0x03;  // what a getPinToken (0x05) token may do: mc|ga
  size_t max_templates = 5;                 // fingerprint templates
  uint64_t samples_per_enrollment = 4;      // good samples one enrollment needs

  // The built-in profiles: "fido21" (full 2.1, protocols [2, 1]; a getPinToken
  // token may also manage credentials), "fido21-strict" (the same, but such a
  // token carries mc and ga only), "fido20" (2.0 with PIN protocol 1 only and
  // credentialMgmtPreview), "nopin" (2.0 without the clientPin option),
  // "fido21-bio" ("fido21" with a fingerprint sensor: bio enrollment with the
  // maker's verify and retry sub-commands and its verification command 0x48).
  static std::optional<AuthenticatorProfile> named(std::string_view name);
  static std::vector<std::string> names();
  bool is_fido21() const;
};

// Time rules of the authenticator; tests shorten them.
struct Timing {
  std::chrono::milliseconds reset_window{10000};    // reset allowed this long after power-up
  std::chrono::milliseconds up_timeout{30000};      // a user-presence check gives up after this
  std::chrono::milliseconds late_touch{3000};       // TouchMode::Late answers after this
  std::chrono::milliseconds keepalive_every{100};   // UPNEEDED keep-alive period while waiting
  std::chrono::milliseconds next_assertion{30000};  // getNextAssertion state lifetime
};

// CTAP status codes the authenticator answers with.
namespace status {
inline constexpr uint8_t OK = 0x00;
inline constexpr uint8_t INVALID_COMMAND = 0x01;
inline constexpr uint8_t INVALID_PARAMETER = 0x02;
inline constexpr uint8_t INVALID_LENGTH = 0x03;
inline constexpr uint8_t CBOR_UNEXPECTED_TYPE = 0x11;
inline constexpr uint8_t INVALID_CBOR = 0x12;
inline constexpr uint8_t MISSING_PARAMETER = 0x14;
inline constexpr uint8_t LIMIT_EXCEEDED = 0x15;
inline constexpr uint8_t FP_DATABASE_FULL = 0x17;
inline constexpr uint8_t CREDENTIAL_EXCLUDED = 0x19;
inline constexpr uint8_t UNSUPPORTED_ALGORITHM = 0x26;
inline constexpr uint8_t KEY_STORE_FULL = 0x28;
inline constexpr uint8_t UNSUPPORTED_OPTION = 0x2B;
inline constexpr uint8_t INVALID_OPTION = 0x2C;
inline constexpr uint8_t KEEPALIVE_CANCEL = 0x2D;
inline constexpr uint8_t NO_CREDENTIALS = 0x2E;
inline constexpr uint8_t USER_ACTION_TIMEOUT = 0x2F;
inline constexpr uint8_t NOT_ALLOWED = 0x30;
inline constexpr uint8_t PIN_INVALID = 0x31;
inline constexpr uint8_t PIN_BLOCKED = 0x32;
inline constexpr uint8_t PIN_AUTH_INVALID = 0x33;
inline constexpr uint8_t PIN_AUTH_BLOCKED = 0x34;
inline constexpr uint8_t PIN_NOT_SET = 0x35;
inline constexpr uint8_t PUAT_REQUIRED = 0x36;
inline constexpr uint8_t PIN_POLICY_VIOLATION = 0x37;
inline constexpr uint8_t REQUEST_TOO_LARGE = 0x39;
inline constexpr uint8_t UV_BLOCKED = 0x3C;
inline constexpr uint8_t INVALID_SUBCOMMAND = 0x3E;
inline constexpr uint8_t UV_INVALID = 0x3F;
inline constexpr uint8_t UNAUTHORIZED_PERMISSION = 0x40;
inline constexpr uint8_t OTHER = 0x7F;
}  // namespace status

class Authenticator {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit Authenticator(AuthenticatorProfile profile);
  Authenticator(AuthenticatorProfile profile, Timing timing, Clock clock = {});
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // request = CTAP2 command byte + CBOR parameters; answer = status byte + CBOR response.
  // One request at a time; a second concurrent call waits for the first.
  std::vector<uint8_t> handle_cbor(std::span<const uint8_t> request, RequestContext& ctx);

  // CTAP1/U2F over the FIDO interface: one raw ISO 7816-4 APDU (short or extended
  // length; INS 01 register, 02 authenticate, 03 version); answer = data + SW1 SW2.
  // U2F never waits for a touch: without one it answers 6985 and the host asks again.
  std::vector<uint8_t> handle_u2f(std::span<const uint8_t> apdu);

  // Plug-in / replug: new key-agreement key, tokens dropped, the reset window
  // restarts, the PIN_AUTH_BLOCKED lockout clears. Credentials and PIN stay.
  void power_cycle();
  // How user-presence checks are answered (any thread, also while one waits).
  void set_touch(TouchMode m);
  TouchMode touch() const;

  // The fingerprint sensor (profiles with one): each capture takes the next queued
  // sample status (0 good, else the standard's enrollment feedback codes); with the
  // queue empty the default answers (nullopt: no finger comes, the capture times out).
  // A good sample matches an enrolled finger when verifying. Default: 0.
  void queue_finger_samples(std::vector<uint8_t> statuses);
  void set_finger_default(std::optional<uint8_t> status);
  // Stores a resident credential as makeCredential with rk would (user ID: the name's bytes,
  // or a fresh random one when name is nothing, which leaves the user entity without "name").
  // Returns its credential ID; nothing when the store is full.
  std::optional<std::vector<uint8_t>> add_resident(const std::string& rp_id, const std::optional<std::string>& name);
  // Sets the fingerprint attempts left before verification locks (0 .. MAX_UV_RETRIES).
  static constexpr uint8_t MAX_UV_RETRIES = 5;
  void set_uv_retries(uint8_t n);

  const AuthenticatorProfile& profile() const;
  // Introspection for the control verbs and tests (no secrets).
  bool pin_set() const;
  uint8_t pin_retries() const;
  size_t resident_count() const;
  size_t template_count() const;
  uint8_t uv_retries() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace varkel::vkey::fido
