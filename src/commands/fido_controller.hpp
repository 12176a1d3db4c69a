#pragma once
// The FIDO side of the program: VQ_FIDO finds the attached keys' FIDO HID interfaces, and
// Fido2Controller wraps one of them with the CTAP2 client for the `fido` commands.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/device.hpp"
#include "commands/command.hpp"
#include "fido2/ctap.hpp"
#include "fido2/ctap2/base.hpp"
#include "fido2/ctap2/pin.hpp"
#include "fido2/hid/device.hpp"

namespace varkel {

class VQ_FIDO {
 public:
  // The opened FIDO HID devices of supported keys, in enumeration order. Other devices
  // are closed again; a failure while opening one ends the search with that failure.
  std::vector<std::unique_ptr<fido2::hid::CtapHidDevice>> find();
};

// The process-wide finder (device identification uses it).
VQ_FIDO& m_fido_obj();

class Fido2Controller : public Device {
 public:
  // Binds to an open device: Ctap2 (capability check and getInfo), ClientPin (support
  // check and protocol choice), then getInfo once more for `info`.
  explicit Fido2Controller(std::unique_ptr<fido2::hid::CtapHidDevice> dev);
  // The same over any CTAP device with the given CTAPHID capability flags.
  Fido2Controller(std::unique_ptr<fido2::CtapDevice> dev, std::uint8_t capabilities);
  ~Fido2Controller() override;

  const fido2::Info& info() const { return _info; }
  bool has_pin() const { return _pin; }

  fido2::ClientPin::Retries get_pin_retries();
  void set_pin(const std::string& pin);
  void change_pin(const std::string& old_pin, const std::string& new_pin);
  // authenticatorReset; touch_callback runs on a timer thread when the key has not
  // answered within 0.5 s (it waits for a touch). The callback must not use the device.
  void reset(const std::function<void()>& touch_callback = {});
  void close() override;

  fido2::CtapDevice& dev() { return *dev_; }
  fido2::Ctap2& ctap() { return *ctap_; }
  fido2::ClientPin& pin() { return *pin_; }

  static constexpr std::chrono::milliseconds TOUCH_PROMPT_DELAY{500};

 private:
  void bind(std::uint8_t capabilities);

  std::unique_ptr<fido2::CtapDevice> dev_;
  std::unique_ptr<fido2::Ctap2> ctap_;
  std::unique_ptr<fido2::ClientPin> pin_;
  fido2::Info _info;
  bool _pin = false;
  std::optional<fido2::Bytes> _pin_token;
};

// The FIDO branch of the device opener: a controller on the one supported key. Raises the
// opener's "No security key..." / "Multiple security keys..." failures.
std::shared_ptr<Device> open_fido_controller();

}  // namespace varkel
