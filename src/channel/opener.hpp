#pragma once
// The process-wide channel objects, the device cache, the device opener and
// the device resolution of command groups. Everything here is used only
// under the device lock (main thread and plug monitor alike).
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "channel/device.hpp"
#include "channel/vq_ccid.hpp"
#include "channel/vq_hid.hpp"
#include "base/lock.hpp"
#include "base/value.hpp"

namespace varkel {

// The shared objects, made on first use and kept for the whole process. The lock guards the
// keys the process reaches: the real ones, or the virtual key it was pointed at.
VQ_LOCK& m_lock();
VQ_CCID& m_ccid_obj();
VQ_HID& m_hid_obj();
// Makes the shared objects now, in their order (lock, CCID, HID); call at start.
void init_shared_objects();
// At the process's end: the device lock's object goes when no other process uses it (the lock
// of a virtual key over TCP; the others stay).
void retire_shared_objects();

// The device cache: the command group that opened m_device, and the device.
std::pair<std::string, std::shared_ptr<Device>> get_global_device();
void set_global_device(const std::string& command, std::shared_ptr<Device> device);

// Builds the FIDO device (a Fido2Controller) for open(TYPE_FIDO, ...). It
// raises Failure with the opener's "No security key..." / "Multiple security
// keys..." messages, or returns nullptr when the key does not open. The layer
// that knows the FIDO client hands it in.
using FidoOpener = std::function<std::shared_ptr<Device>()>;

inline constexpr const char* MSG_NO_KEY = "No security key found on external reader.";
inline constexpr const char* MSG_MULTIPLE_KEYS = "Multiple security keys on external readers detected.";
inline constexpr const char* MSG_SELECT_FAILED = "Select applet failed.";

// True when the USB bus shows more than one supported key (as the plug monitor counts them);
// false when it shows one or none, or cannot be listed.
bool several_keys_on_bus();

// Finds exactly one key on the channel (TYPE_FIDO, TYPE_HID or TYPE_CCID),
// opens it and selects the applet `aid` (hex text; unused for TYPE_FIDO, which
// `fido` builds). Returns the device, or nullptr when the key did not open;
// raises Failure with one of the three messages above. HID and CCID devices
// are the shared channel objects (not owned by the returned pointer).
std::shared_ptr<Device> open(const std::string& interface, const std::string& aid, const FidoOpener& fido = {});

// One attempt at the group's device: (device or nullptr, error text).
std::pair<std::shared_ptr<Device>, std::string> _run_cmd_for_single(const std::string& group,
                                                                    const FidoOpener& fido = {});

// What resolve_device needs from the shell's line.
struct ResolveHooks {
  // Writes a record as the line's answer.
  std::function<void(const Record&)> print;
  // Registers work to run when the line's command ends (also on error).
  std::function<void(std::function<void()>)> call_on_close;
  // How to wait between attempts (real sleep unless replaced).
  Sleeper sleeper = real_sleeper();
  // The FIDO branch of the opener, for the `fido` group.
  FidoOpener fido;
};

// The "dev" resolver of the groups fido, otp, ndef and piv: up to 5 attempts
// 0.3 s apart. On failure prints {'SW': '80900000', 'INFO': <last error>} and
// returns nullptr (the command body must not run). With need_clear_dev the
// device is closed when the line ends and the device cache is emptied.
std::shared_ptr<Device> resolve_device(const std::string& group, bool need_clear_dev, const ResolveHooks& hooks);

}  // namespace varkel
