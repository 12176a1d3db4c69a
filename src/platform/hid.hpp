#pragma once
// HID seam: enumeration and I/O of HID interfaces, shaped like hidapi.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace varkel::platform {

// One HID interface as the system reports it (hidapi's hid_device_info).
struct HidDeviceInfo {
  std::string path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::string serial_number;
  std::uint16_t release_number = 0;
  std::string manufacturer_string;
  std::string product_string;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  int interface_number = -1;

  bool operator==(const HidDeviceInfo&) const = default;
};

// An open HID interface. Calls return hidapi's counts: bytes moved, or -1 on error.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Output report; data[0] is the report ID (0 for devices without numbered reports).
  virtual int write(std::span<const std::uint8_t> data) = 0;
  // One input report without report ID; 0 when nothing came within timeout_ms
  // (a negative timeout waits without limit), -1 on error.
  virtual int read_timeout(std::span<std::uint8_t> buf, int timeout_ms) = 0;
  // Feature report; data[0] is the report ID.
  virtual int send_feature_report(std::span<const std::uint8_t> data) = 0;
  // buf[0] holds the wanted report ID on entry; the answer includes it. Returns bytes read.
  virtual int get_feature_report(std::span<std::uint8_t> buf) = 0;
  // Text of the last error on this device (empty when none).
  virtual std::string error() const = 0;
};

class HidApi {
 public:
  virtual ~HidApi() = default;
  // All HID interfaces; vendor_id/product_id 0 match any. An empty list when none or on error.
  virtual std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id = 0, std::uint16_t product_id = 0) = 0;
  // Opens one interface by its path; nullptr on failure (see error()).
  virtual std::unique_ptr<HidDevice> open_path(const std::string& path) = 0;
  // Text of the last library error not tied to an open device.
  virtual std::string error() const = 0;
};

}  // namespace varkel::platform
