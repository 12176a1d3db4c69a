#pragma once
// A backend over the platform's FIDO HID seam: the real hidraw nodes or, with
// VARKEL_VKEY set, the virtual key's.
#include "fido2/hid/base.hpp"
#include "platform/fido_hid.hpp"

namespace varkel::fido2::hid {

// A connection over one open seam node; writes put report number 0 in front.
class PlatformCtapHidConnection : public CtapHidConnection {
 public:
  PlatformCtapHidConnection(HidDescriptor descriptor, std::unique_ptr<platform::HidNode> node);
  ~PlatformCtapHidConnection() override;
  Bytes read_packet() override;
  void write_packet(std::span<const std::uint8_t> data) override;
  void close() override;
  bool wait_readable(int timeout_ms) override;

 private:
  platform::HidNode& node();
  std::size_t read_size() const;

  HidDescriptor descriptor_;
  std::unique_ptr<platform::HidNode> node_;
  std::optional<Bytes> pending_;  // a report that arrived while waiting
};

class PlatformHidBackend : public HidBackend {
 public:
  explicit PlatformHidBackend(platform::FidoHid& seam) : seam_(seam) {}
  std::vector<HidDescriptor> list_descriptors() override;
  HidDescriptor get_descriptor(const std::string& path) override;
  std::unique_ptr<CtapHidConnection> open_connection(const HidDescriptor& descriptor) override;

 private:
  platform::FidoHid& seam_;
};

}  // namespace varkel::fido2::hid
