#pragma once
// The Windows backend: FIDO HID interfaces found through SetupAPI, described by the HID class
// driver's capabilities (hid.dll) and spoken to with synchronous ReadFile and WriteFile. Every
// system call goes through platform::win::WinHidCalls, so this is portable code.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fido2/hid/base.hpp"
#include "platform/win_hid_calls.hpp"

namespace varkel::fido2::hid {

// A failed Windows call: the error code GetLastError gave for it and the system's text for
// that code. Shown as "[WinError <code>] <text>".
class WindowsError : public Failure {
 public:
  WindowsError(std::uint32_t code, const std::string& message);
  std::uint32_t code() const { return code_; }

 private:
  std::uint32_t code_;
};

// An HID interface whose top-level collection is not the FIDO one ("Not a CTAP device").
class NotCtapDevice : public Failure {
 public:
  NotCtapDevice();
};

// One interface opened for synchronous reading and writing. Writes put report ID 0 in front;
// reads take one whole input report and drop its report ID.
class WinCtapHidConnection : public CtapHidConnection {
 public:
  WinCtapHidConnection(platform::win::WinHidCalls& calls, HidDescriptor descriptor);
  ~WinCtapHidConnection() override;
  WinCtapHidConnection(const WinCtapHidConnection&) = delete;
  WinCtapHidConnection& operator=(const WinCtapHidConnection&) = delete;

  Bytes read_packet() override;
  void write_packet(std::span<const std::uint8_t> data) override;
  void close() override;

 private:
  platform::win::FileHandle handle() const;

  platform::win::WinHidCalls& calls_;
  HidDescriptor descriptor_;
  std::optional<platform::win::FileHandle> handle_;
};

class WindowsHidBackend : public HidBackend {
 public:
  // Over calls the caller keeps alive as long as the backend and its connections.
  explicit WindowsHidBackend(platform::win::WinHidCalls& calls) : calls_(calls) {}
  // Over calls the backend owns.
  explicit WindowsHidBackend(std::unique_ptr<platform::win::WinHidCalls> calls)
      : owned_(std::move(calls)), calls_(*owned_) {}

  std::vector<HidDescriptor> list_descriptors() override;
  HidDescriptor get_descriptor(const std::string& path) override;
  std::unique_ptr<CtapHidConnection> open_connection(const HidDescriptor& descriptor) override;

 private:
  std::unique_ptr<platform::win::WinHidCalls> owned_;
  platform::win::WinHidCalls& calls_;
};

}  // namespace varkel::fido2::hid
