#pragma once
// The key's OTP applet: named credentials (HOTP, TOTP, static password, challenge-response)
// in the keyboard slots 0 and 1 and the slot 0xF0, an active credential per slot, and the
// keyboard layout table the key types with. Credentials and the layout live in the key's
// flash: a power cycle keeps them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vkey/applets/applet.hpp"
#include "vkey/fido/authenticator.hpp"

namespace varkel::vkey::otp {

inline constexpr std::uint8_t TYPE_HOTP = 0x10;
inline constexpr std::uint8_t TYPE_TOTP = 0x20;
inline constexpr std::uint8_t TYPE_STATIC_PASSWORD = 0x30;
inline constexpr std::uint8_t TYPE_CHALLENGE_RESPONSE = 0x40;

// The key's button, which the authenticator's user-presence checks share: how a touch
// comes (the `touch` verb) and how long a late one takes.
struct Presence {
  std::function<fido::TouchMode()> mode;  // empty: always touched at once
  std::chrono::milliseconds late{3000};
};

// A byte string that is overwritten when it goes away.
struct Secret {
  std::vector<std::uint8_t> bytes;
  Secret() = default;
  explicit Secret(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  Secret(const Secret&) = default;
  Secret(Secret&&) noexcept = default;
  Secret& operator=(const Secret&) = default;
  Secret& operator=(Secret&&) noexcept = default;
  ~Secret();
};

struct Credential {
  std::string name;  // as sent (UTF-8 bytes)
  std::uint8_t type = TYPE_HOTP;
  std::uint8_t hash = 1;  // 1 SHA1, 2 SHA256
  std::uint8_t digits = 6;
  bool keydown = false;       // a touch is needed first
  std::uint64_t counter = 0;  // HOTP moving factor
  Secret secret;              // the key, or the password of a static password
};

struct Slot {
  std::vector<Credential> credentials;  // in the order they were put
  std::optional<std::string> active;    // the credential the slot types (set_default)
};

class OtpApplet final : public Applet {
 public:
  explicit OtpApplet(KeyEnv& env);

  std::string_view name() const override { return "OTP"; }
  std::vector<std::uint8_t> aid() const override { return aid::otp(); }
  Response select(const Apdu& apdu) override;
  Response process(const Apdu& apdu) override;

  void set_presence(Presence p) { presence_ = std::move(p); }

  // The applet's state for tests, one line each: the slots' active credentials, every
  // credential (never its key), the layout, and the last calculation. Never a secret.
  std::string report() const;

  static constexpr std::size_t MAX_CREDENTIALS = 8;  // per slot
  static constexpr std::size_t MAX_NAME = 64;        // bytes
  static constexpr std::size_t MAX_SECRET = 125;     // bytes: the key element keeps a one-byte length
  static constexpr std::size_t MAX_CHALLENGE = 64;   // challenge-response
  static constexpr std::size_t MAX_LAYOUT = 128;     // entries of 3 bytes

 private:
  Response put(const Apdu& a);
  Response remove(const Apdu& a);
  Response reset(const Apdu& a);
  Response list(const Apdu& a);
  Response calculate(const Apdu& a);
  Response language(const Apdu& a);
  Response set_default(const Apdu& a);
  Response get_default(const Apdu& a);
  Response swap(const Apdu& a);
  bool touched();  // waits for the button as the touch mode says

  struct LastCalculation {
    std::uint8_t slot = 0;
    std::string name;
    std::uint8_t type = 0;
    std::vector<std::uint8_t> challenge;  // TOTP: the time step, 8 bytes
    std::uint64_t counter = 0;            // HOTP: the counter used
  };

  KeyEnv& env_;
  Presence presence_;
  std::map<std::uint8_t, Slot> slots_;
  std::vector<std::uint8_t> layout_;
  std::optional<LastCalculation> last_;
};

}  // namespace varkel::vkey::otp
