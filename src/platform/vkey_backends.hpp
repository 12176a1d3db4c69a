#pragma once
// Backends that reach the virtual key process. `socket` is what VARKEL_VKEY holds: the path of
// its Unix socket, or tcp:ADDR:PORT on the loopback address with the token in VARKEL_VKEY_TOKEN
// (platform/vkey_connect.hpp).
#include <memory>
#include <string>

#include "platform/fido_hid.hpp"
#include "platform/hid.hpp"
#include "platform/pcsc.hpp"
#include "platform/usb.hpp"

namespace varkel::platform {

std::unique_ptr<HidApi> make_vkey_hid(const std::string& socket);
std::unique_ptr<UsbContext> make_vkey_usb_context(const std::string& socket);
std::unique_ptr<Pcsc> make_vkey_pcsc(const std::string& socket);
std::unique_ptr<FidoHid> make_vkey_fido_hid(const std::string& socket);

// Sends one control line to the virtual key ("plug full", "fault silent k1", ...).
// Returns true when the key accepted it; `answer` gets its text.
bool vkey_control(const std::string& socket, const std::string& line, std::string& answer);

}  // namespace varkel::platform
