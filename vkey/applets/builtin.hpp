#pragma once
// The makers of the applets this key carries, one file each under vkey/applets/ (the
// larger ones in folders of their own).
// Only make_applet (applets.cpp) calls them.
#include <memory>

#include "vkey/applets/applet.hpp"

namespace varkel::vkey {

std::unique_ptr<Applet> make_card_manager(KeyEnv& env);  // card_manager.cpp
std::unique_ptr<Applet> make_fido_applet();              // fido.cpp
std::unique_ptr<Applet> make_piv_applet(KeyEnv& env);    // vkey/piv/applet.cpp
std::unique_ptr<Applet> make_otp_applet(KeyEnv& env);    // vkey/otp/applet.cpp
std::unique_ptr<Applet> make_openpgp_applet();           // openpgp.cpp
std::unique_ptr<Applet> make_ndef_applet();              // ndef.cpp

}  // namespace varkel::vkey
