// The process-wide backend choice and the module-level operations built on it.
#include <atomic>

#include "fido2/hid/device.hpp"
#include "fido2/hid/platform_backend.hpp"
#include "fido2/hid/windows.hpp"
#include "platform/backends.hpp"
#include "platform/win_hid_calls.hpp"

namespace varkel::fido2::hid {

namespace {

std::atomic<HidBackend*> g_override{nullptr};

// The FIDO client reaches keys through the platform's FIDO HID seam, like every other channel:
// the system's nodes, or the virtual key's. On Windows the system's interfaces are reached
// through the HID class driver's own calls instead; the virtual key stays on the seam.
std::unique_ptr<HidBackend> make_default_backend() {
#ifdef _WIN32
  if (platform::BackendChoice::from_environment().vkey_socket.empty()) {
    return std::make_unique<WindowsHidBackend>(platform::win::make_win_hid_calls());
  }
#endif
  return std::make_unique<PlatformHidBackend>(platform::backends().fido_hid());
}

}  // namespace

HidBackend& hid_backend() {
  if (HidBackend* b = g_override.load()) return *b;
  static const std::unique_ptr<HidBackend> backend = make_default_backend();
  return *backend;
}

void set_hid_backend(HidBackend* backend) { g_override.store(backend); }

std::vector<HidDescriptor> list_descriptors() { return hid_backend().list_descriptors(); }

HidDescriptor get_descriptor(const std::string& path) { return hid_backend().get_descriptor(path); }

std::unique_ptr<CtapHidConnection> open_connection(const HidDescriptor& descriptor) {
  return hid_backend().open_connection(descriptor);
}

std::unique_ptr<CtapHidDevice> DeviceList::next() {
  if (ended_) return nullptr;
  try {
    if (!listed_) {
      descriptors_ = list_descriptors();
      listed_ = true;
    }
    if (index_ >= descriptors_.size()) {
      ended_ = true;
      return nullptr;
    }
    const HidDescriptor& d = descriptors_[index_++];
    return std::make_unique<CtapHidDevice>(d, open_connection(d));
  } catch (...) {
    ended_ = true;
    throw;
  }
}

DeviceList list_devices() { return DeviceList{}; }

DeviceList CtapHidDevice::list_devices() { return DeviceList{}; }

std::unique_ptr<CtapHidDevice> open_device(const std::string& path) {
  HidDescriptor d = get_descriptor(path);
  auto conn = open_connection(d);
  return std::make_unique<CtapHidDevice>(std::move(d), std::move(conn));
}

}  // namespace varkel::fido2::hid
