/*
 * Implements the USB seam over libusb: a context lists vendor and product ids and opens devices,
 * and a handle carries out control transfers. The handle claims an interface when a request first
 * addresses it and keeps it until destruction, which releases the claims before closing. Handles
 * must be destroyed before their context, because libusb_exit expects the devices to be closed.
 */
#include <libusb.h>

#include "platform/real_backends.hpp"

namespace varkel::platform {

namespace {

class RealUsbHandle final : public UsbDeviceHandle {
 public:
  // With auto-detach, libusb detaches the kernel driver on claim and reattaches it on release. The
  // result is ignored, so a platform without this support still gets a handle.
  explicit RealUsbHandle(libusb_device_handle* h) : h_(h) { libusb_set_auto_detach_kernel_driver(h_, 1); }
  ~RealUsbHandle() override {
    for (int i : claimed_) libusb_release_interface(h_, i);
    libusb_close(h_);
  }
  int control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                       std::span<std::uint8_t> data, unsigned timeout_ms) override {
    // The transfer's length field has 16 bits; without this check the cast below would turn
    // 0x10000 into 0.
    if (data.size() > 0xFFFF) return usb_error::INVALID_PARAM;
    // Class requests to an interface need it claimed (the kernel's HID driver steps aside meanwhile).
    if ((request_type & 0x1F) == LIBUSB_RECIPIENT_INTERFACE) {
      // For request_type 0x21 the recipient bits are 1, an interface, and index 0x0002 then names
      // interface 2.
      int iface = index & 0xFF;
      bool have = false;
      for (int c : claimed_) have = have || c == iface;
      if (!have) {
        int r = libusb_claim_interface(h_, iface);
        if (r != 0) return r;
        claimed_.push_back(iface);
      }
    }
    return libusb_control_transfer(h_, request_type, request, value, index, data.data(),
                                   static_cast<std::uint16_t>(data.size()), timeout_ms);
  }

 private:
  libusb_device_handle* h_;
  std::vector<int> claimed_;
};

class RealUsbContext final : public UsbContext {
 public:
  explicit RealUsbContext(libusb_context* c) : c_(c) {}
  ~RealUsbContext() override { libusb_exit(c_); }
  std::optional<std::vector<UsbDeviceId>> list_devices() override {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(c_, &list);
    // A failed listing gives nullopt, which callers can tell from an empty list.
    if (n < 0) return std::nullopt;
    std::vector<UsbDeviceId> v;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(list[i], &d) != 0) continue;  // no access: skipped
      v.push_back({d.idVendor, d.idProduct});
    }
    libusb_free_device_list(list, 1);
    return v;
  }
  std::unique_ptr<UsbDeviceHandle> open_device_with_vid_pid(std::uint16_t vid, std::uint16_t pid) override {
    libusb_device_handle* h = libusb_open_device_with_vid_pid(c_, vid, pid);
    if (!h) return nullptr;
    return std::make_unique<RealUsbHandle>(h);
  }

 private:
  libusb_context* c_;
};

}  // namespace

std::unique_ptr<UsbContext> make_libusb_context() {
  libusb_context* c = nullptr;
  if (libusb_init(&c) != 0) return nullptr;
  return std::make_unique<RealUsbContext>(c);
}

}  // namespace varkel::platform
