#pragma once
// FIDO HID seam for the FIDO client's backend: raw HID nodes (Linux hidraw style).
// The client parses the report descriptor itself and frames CTAPHID packets itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace varkel::platform {

// What the system tells about one HID node (HIDIOCGRAWINFO, HIDIOCGRAWNAME,
// HIDIOCGRAWUNIQ, HIDIOCGRDESC).
struct HidNodeInfo {
  std::string path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> name;    // absent when the system gives an empty name
  std::optional<std::string> serial;  // absent when empty
  std::vector<std::uint8_t> report_descriptor;
};

// An open node. Errors are thrown as std::system_error carrying the system's error.
class HidNode {
 public:
  virtual ~HidNode() = default;
  // One write(2) of the whole buffer (report number first, as hidraw wants); returns bytes written.
  virtual std::size_t write(std::span<const std::uint8_t> data) = 0;
  // One input report (no report number); waits up to timeout_ms (negative: without limit).
  // An empty result means the wait ended without a report.
  virtual std::vector<std::uint8_t> read(std::size_t max_size, int timeout_ms) = 0;
  virtual void close() = 0;
};

class FidoHid {
 public:
  virtual ~FidoHid() = default;
  // Every node that may be a HID device (/dev/hidraw* on Linux), in listing order.
  virtual std::vector<std::string> list_paths() = 0;
  // Reads one node's identity and report descriptor; throws std::system_error.
  virtual HidNodeInfo describe(const std::string& path) = 0;
  // Opens one node for reading and writing; throws std::system_error.
  virtual std::unique_ptr<HidNode> open(const std::string& path) = 0;
};

}  // namespace varkel::platform
