#pragma once
// The applets behind SELECT. Each applet is a class in a file of its own under
// vkey/applets/ (its maker declared in builtin.hpp); make_applet (applets.cpp)
// builds the ones a profile names. Add a new applet by writing its class and
// adding it to make_applet. Larger applets live in folders of their own: the OTP
// applet in vkey/otp/ and the PIV applet in vkey/piv/.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vkey/apdu.hpp"
#include "vkey/profile.hpp"

namespace varkel::vkey {

// The key's lasting configuration: what the configuration instruction reads and writes.
struct KeyConfig {
  std::uint8_t fido_state = 3;  // 0 off, 1 U2F, 2 FIDO2, 3 FIDO2 and U2F
  bool piv_on = true;
  bool openpgp_on = true;
  bool ndef_on = true;
};

// What applets may see of their key. Applets run under the key's card lock,
// one command at a time.
struct KeyEnv {
  const Profile& profile;
  KeyConfig& config;
  std::array<std::uint8_t, 8> serial;  // this key's serial number
};

class Applet {
 public:
  virtual ~Applet() = default;
  // "FIDO", "PIV", "OTP", "NDEF", "OPENPGP", "ISD".
  virtual std::string_view name() const = 0;
  // The full AID; SELECT by AID picks the applet whose AID starts with the given bytes.
  virtual std::vector<std::uint8_t> aid() const = 0;
  // Answer to SELECT by AID (the applet becomes current when it answers 9000 or 61xx).
  virtual Response select(const Apdu& apdu) = 0;
  // Any other command while the applet is current.
  virtual Response process(const Apdu& apdu) = 0;
  // The key lost power (replug, interface switch): forget volatile state.
  virtual void power_cycle() {}
};

// The applet named `name` for this key, or nullptr when there is no such class.
std::unique_ptr<Applet> make_applet(std::string_view name, KeyEnv& env);

}  // namespace varkel::vkey
