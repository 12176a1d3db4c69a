#pragma once
// USB seam: the attached device list and control transfers, shaped like libusb-1.0.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace varkel::platform {

struct UsbDeviceId {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  bool operator==(const UsbDeviceId&) const = default;
};

// libusb error codes that callers may see (same values as LIBUSB_ERROR_*).
namespace usb_error {
inline constexpr int IO = -1;
inline constexpr int INVALID_PARAM = -2;
inline constexpr int ACCESS = -3;
inline constexpr int NO_DEVICE = -4;
inline constexpr int NOT_FOUND = -5;
inline constexpr int BUSY = -6;
inline constexpr int TIMEOUT = -7;
inline constexpr int OVERFLOW = -8;
inline constexpr int PIPE = -9;
inline constexpr int OTHER = -99;
}  // namespace usb_error

class UsbDeviceHandle {
 public:
  virtual ~UsbDeviceHandle() = default;
  // libusb_control_transfer: direction from bit 7 of request_type (set = device to host).
  // Returns the bytes transferred, or a negative usb_error code. timeout_ms 0 = no limit.
  virtual int control_transfer(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                               std::uint16_t index, std::span<std::uint8_t> data, unsigned timeout_ms) = 0;
};

// One library context (libusb_context); each user keeps its own.
class UsbContext {
 public:
  virtual ~UsbContext() = default;
  // Vendor and product IDs of every attached device whose descriptor can be read;
  // std::nullopt when the listing itself failed.
  virtual std::optional<std::vector<UsbDeviceId>> list_devices() = 0;
  // libusb_open_device_with_vid_pid: the first matching device, nullptr when none opens.
  virtual std::unique_ptr<UsbDeviceHandle> open_device_with_vid_pid(std::uint16_t vendor_id,
                                                                    std::uint16_t product_id) = 0;
};

}  // namespace varkel::platform
