#pragma once
// The Linux backend: FIDO keys through the kernel's hidraw nodes.
#include <cstdint>
#include <string>

#include "fido2/hid/base.hpp"

namespace varkel::fido2::hid {

// hidraw ioctl requests.
inline constexpr unsigned long HIDIOCGRAWINFO = 0x80084803;
inline constexpr unsigned long HIDIOCGRDESCSIZE = 0x80044801;
inline constexpr unsigned long HIDIOCGRDESC = 0x90044802;
// Read requests 0x04 (name) and 0x08 (unique ID) of type 'H' carrying the buffer length.
constexpr unsigned long hidiocgrawname(unsigned len) { return 0x80000000UL | (len << 16) | ('H' << 8) | 0x04; }
constexpr unsigned long hidiocgrawuniq(unsigned len) { return 0x80000000UL | (len << 16) | ('H' << 8) | 0x08; }

// A file connection that puts report number 0 in front of every packet it writes.
class LinuxCtapHidConnection : public FileCtapHidConnection {
 public:
  using FileCtapHidConnection::FileCtapHidConnection;
  void write_packet(std::span<const std::uint8_t> data) override;
};

class LinuxHidBackend : public HidBackend {
 public:
  // dev_dir: where the hidraw* nodes are looked for.
  explicit LinuxHidBackend(std::string dev_dir = "/dev") : dev_dir_(std::move(dev_dir)) {}
  std::vector<HidDescriptor> list_descriptors() override;
  HidDescriptor get_descriptor(const std::string& path) override;
  std::unique_ptr<CtapHidConnection> open_connection(const HidDescriptor& descriptor) override;

 private:
  std::string dev_dir_;
};

}  // namespace varkel::fido2::hid
