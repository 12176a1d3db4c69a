#pragma once
// The seam between the CTAPHID device and the system: the descriptor of one FIDO
// HID interface, the packet connection, the report-descriptor scan and the three
// operations every backend offers.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.hpp"

namespace varkel::fido2::hid {

using Bytes = std::vector<std::uint8_t>;

// One FIDO HID interface. Sizes exclude any report-ID byte.
struct HidDescriptor {
  std::string path;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint64_t report_size_in = 0;
  std::uint64_t report_size_out = 0;  // the CTAPHID packet size
  std::optional<std::string> product_name;
  std::optional<std::string> serial_number;
  bool operator==(const HidDescriptor&) const = default;
};

// An interface whose report descriptor is not the FIDO one.
class NotFidoDevice : public Failure {
 public:
  NotFidoDevice();
};

// Report-descriptor items (HID short items).
inline constexpr std::uint8_t REPORT_DESCRIPTOR_KEY_MASK = 0xFC;
inline constexpr std::uint8_t SIZE_MASK = 0x03;
inline constexpr std::uint8_t INPUT_ITEM = 0x80;
inline constexpr std::uint8_t OUTPUT_ITEM = 0x90;
inline constexpr std::uint8_t COLLECTION_ITEM = 0xA0;
inline constexpr std::uint8_t REPORT_COUNT = 0x94;
inline constexpr std::uint8_t REPORT_SIZE = 0x74;
inline constexpr std::uint8_t USAGE_PAGE = 0x04;
inline constexpr std::uint8_t USAGE = 0x08;
inline constexpr std::uint32_t FIDO_USAGE_PAGE = 0xF1D0;
inline constexpr std::uint32_t FIDO_USAGE = 0x01;

// (input report size, output report size) in bytes of a FIDO interface's report
// descriptor; anything else fails with NotFidoDevice ("Not a FIDO device").
std::pair<std::uint64_t, std::uint64_t> parse_report_descriptor(std::span<const std::uint8_t> data);

// A packet connection to one HID interface.
class CtapHidConnection {
 public:
  virtual ~CtapHidConnection() = default;
  // One input report without report-ID byte; blocks until the device sends one.
  virtual Bytes read_packet() = 0;
  // One output report of exactly report_size_out bytes, without report-ID byte.
  virtual void write_packet(std::span<const std::uint8_t> data) = 0;
  // Releases the system handle.
  virtual void close() = 0;
  // Waits up to timeout_ms for a report; true when read_packet will not block.
  // Connections that cannot tell answer true, and read_packet then blocks.
  virtual bool wait_readable(int timeout_ms) {
    (void)timeout_ms;
    return true;
  }
};

// What a backend offers.
class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // Every FIDO interface present now, in the system's order; others are left out.
  virtual std::vector<HidDescriptor> list_descriptors() = 0;
  // The descriptor of one interface; fails if unreadable or not a FIDO interface.
  virtual HidDescriptor get_descriptor(const std::string& path) = 0;
  // An open connection; fails with the system's error.
  virtual std::unique_ptr<CtapHidConnection> open_connection(const HidDescriptor& descriptor) = 0;
};

}  // namespace varkel::fido2::hid
