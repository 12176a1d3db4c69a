#pragma once
// The real system's backends: hidapi (hidraw flavour), libusb-1.0, pcsc-lite, Linux hidraw.
#include <memory>
#include <string>

#include "platform/fido_hid.hpp"
#include "platform/hid.hpp"
#include "platform/pcsc.hpp"
#include "platform/usb.hpp"

namespace varkel::platform {

std::unique_ptr<HidApi> make_hidapi();
std::unique_ptr<UsbContext> make_libusb_context();  // nullptr when libusb cannot start
std::unique_ptr<Pcsc> make_pcsclite();
// dev_dir: where the hidraw* nodes are looked for.
std::unique_ptr<FidoHid> make_hidraw(const std::string& dev_dir = "/dev");

}  // namespace varkel::platform
