// Which applet class answers to which name.
#include "vkey/applets/applet.hpp"
#include "vkey/applets/builtin.hpp"

namespace varkel::vkey {

std::unique_ptr<Applet> make_applet(std::string_view name, KeyEnv& env) {
  if (name == "ISD") return make_card_manager(env);
  if (name == "FIDO") return make_fido_applet();
  if (name == "PIV") return make_piv_applet(env);
  if (name == "OTP") return make_otp_applet(env);
  if (name == "OPENPGP") return make_openpgp_applet();
  if (name == "NDEF") return make_ndef_applet();
  return nullptr;
}

}  // namespace varkel::vkey
