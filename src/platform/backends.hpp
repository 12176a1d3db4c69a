#pragma once
// The one place that decides where the OS seams lead.
//
// Without the environment variable VARKEL_VKEY the real system is used (hidapi,
// libusb, pcsc-lite, hidraw). With VARKEL_VKEY=<socket path> every seam talks to
// the virtual key process serving that socket (with VARKEL_VKEY=tcp:ADDR:PORT, over TCP
// on the loopback address, presenting VARKEL_VKEY_TOKEN), except PC/SC when
// VARKEL_PCSC=system (then the virtual key is expected to reach pcscd through vpcd).
#include <memory>
#include <string>

#include "platform/fido_hid.hpp"
#include "platform/hid.hpp"
#include "platform/pcsc.hpp"
#include "platform/usb.hpp"

namespace varkel::platform {

class Backends {
 public:
  virtual ~Backends() = default;
  virtual HidApi& hid() = 0;
  // A fresh library context; each user (HID channel, plug monitor) keeps its own.
  // nullptr when the library cannot start (no USB access at all).
  virtual std::unique_ptr<UsbContext> usb_context() = 0;
  virtual Pcsc& pcsc() = 0;
  virtual FidoHid& fido_hid() = 0;
  // "system" or "vkey:<socket>" for HID/USB/FIDO, and the same for PC/SC, for logs.
  virtual std::string describe() const = 0;
};

struct BackendChoice {
  std::string vkey_socket;                  // VARKEL_VKEY (a path or tcp:ADDR:PORT); empty: real system
  bool system_pcsc = false;                 // keep PC/SC on the real pcsc-lite even with a socket
  static BackendChoice from_environment();  // VARKEL_VKEY, VARKEL_PCSC
};

std::unique_ptr<Backends> make_backends(const BackendChoice& choice);

// The process-wide backends, made on first use from the environment.
Backends& backends();

// Replaces the process-wide backends (tests); nullptr returns to the environment's choice.
// The caller keeps ownership and must keep the object alive while it is installed.
void set_backends(Backends* replacement);

}  // namespace varkel::platform
