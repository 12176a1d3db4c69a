#pragma once
// CtapHidDevice: CTAPHID (the FIDO HID transport) over one HID connection.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fido2/ctap.hpp"
#include "fido2/hid/base.hpp"
#include "base/console.hpp"

namespace varkel::fido2::hid {

// Command codes as on the wire, before TYPE_INIT is added.
enum class CTAPHID : std::uint8_t {
  PING = 0x01,
  MSG = 0x03,
  LOCK = 0x04,
  INIT = 0x06,
  WINK = 0x08,
  CBOR = 0x10,
  CANCEL = 0x11,
  KEEPALIVE = 0x3B,
  ERROR = 0x3F,
  VENDOR_FIRST = 0x40,
};

inline constexpr std::uint8_t TYPE_INIT = 0x80;

// Capability flags of the INIT answer.
enum class CAPABILITY : std::uint8_t { WINK = 0x01, LOCK = 0x02, CBOR = 0x04, NMSG = 0x08 };
inline bool supported(CAPABILITY capability, std::uint8_t flags) {
  return (flags & static_cast<std::uint8_t>(capability)) != 0;
}

// Packet sizes outside this range cannot carry CTAPHID and are refused.
inline constexpr std::uint64_t MIN_PACKET_SIZE = 8;
inline constexpr std::uint64_t MAX_PACKET_SIZE = 4096;

// The user interrupted the console while the device waited for an answer; the
// device has sent CANCEL on its channel.
class KeyboardInterrupt : public console::Interrupted {};

class DeviceList;

class CtapHidDevice : public CtapDevice {
 public:
  // Opened devices of the process's backend, one per FIDO interface (see DeviceList).
  static DeviceList list_devices();

  // Takes the connection and runs the INIT handshake.
  CtapHidDevice(HidDescriptor descriptor, std::unique_ptr<CtapHidConnection> connection);
  ~CtapHidDevice() override;
  CtapHidDevice(const CtapHidDevice&) = delete;
  CtapHidDevice& operator=(const CtapHidDevice&) = delete;

  Bytes call(std::uint8_t cmd, std::span<const std::uint8_t> data = {}, const CancelEvent* event = nullptr,
             const KeepaliveCallback& on_keepalive = {}) override;
  Bytes call(CTAPHID cmd, std::span<const std::uint8_t> data = {}, const CancelEvent* event = nullptr,
             const KeepaliveCallback& on_keepalive = {}) {
    return call(static_cast<std::uint8_t>(cmd), data, event, on_keepalive);
  }
  void close() override;

  void wink();
  Bytes ping(std::span<const std::uint8_t> msg = HELLO);
  void lock(std::uint8_t lock_time = 10);

  const HidDescriptor& descriptor() const { return descriptor_; }
  std::uint32_t channel_id() const { return channel_id_; }
  std::uint8_t version() const { return version_; }
  const std::array<std::uint8_t, 3>& device_version() const { return device_version_; }
  std::uint8_t capabilities() const { return capabilities_; }
  const std::optional<std::string>& product_name() const { return descriptor_.product_name; }
  const std::optional<std::string>& serial_number() const { return descriptor_.serial_number; }
  // "CtapHidDevice(<path>)"
  std::string repr() const;

  static constexpr std::array<std::uint8_t, 10> HELLO = {'H', 'e', 'l', 'l', 'o', ' ', 'F', 'I', 'D', 'O'};

  // How often a waiting read looks at the console interrupt.
  static constexpr int INTERRUPT_POLL_MS = 100;
  // A key that is working sends a keep-alive at least every 100 ms; one that sends nothing on
  // our channel for this long has stopped answering, and the exchange fails instead of waiting
  // forever. Packets of other channels are skipped and do not count.
  static constexpr int SILENCE_LIMIT_MS = 5000;

 private:
  void send(std::uint8_t cmd, std::span<const std::uint8_t> data);
  // The answer to cmd on our channel. During the INIT handshake init_nonce is ours, and INIT
  // answers that carry another nonce are skipped.
  Bytes receive(std::uint8_t cmd, const CancelEvent* event, const KeepaliveCallback& on_keepalive,
                std::span<const std::uint8_t> init_nonce = {});
  // The next packet on our channel, or a failure once nothing came on it since `heard` for
  // SILENCE_LIMIT_MS.
  Bytes next_packet(std::chrono::steady_clock::time_point heard);
  void send_cancel();
  CtapHidConnection& connection();

  HidDescriptor descriptor_;
  std::unique_ptr<CtapHidConnection> connection_;
  std::uint32_t channel_id_ = 0xFFFFFFFF;
  std::uint8_t version_ = 0;
  std::array<std::uint8_t, 3> device_version_{};
  std::uint8_t capabilities_ = 0;
};

// The backend chosen for this process: the virtual key's when VARKEL_VKEY names its
// socket, else the operating system's (Linux hidraw).
HidBackend& hid_backend();
// Replaces the process-wide backend (tests); nullptr returns to the default. The caller
// keeps the object alive while it is installed.
void set_hid_backend(HidBackend* backend);

std::vector<HidDescriptor> list_descriptors();
HidDescriptor get_descriptor(const std::string& path);
std::unique_ptr<CtapHidConnection> open_connection(const HidDescriptor& descriptor);

// Opened devices, one per descriptor, produced only when asked for.
class DeviceList {
 public:
  // The next device (INIT done), or nullptr when none is left. A failure while opening
  // propagates and ends the sequence; devices already produced stay open.
  std::unique_ptr<CtapHidDevice> next();

 private:
  bool listed_ = false;
  bool ended_ = false;
  std::vector<HidDescriptor> descriptors_;
  std::size_t index_ = 0;
};

DeviceList list_devices();
std::unique_ptr<CtapHidDevice> open_device(const std::string& path);

}  // namespace varkel::fido2::hid
