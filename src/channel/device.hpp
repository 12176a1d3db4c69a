#pragma once
// What a command group receives as its device, and the small helpers the
// channels share: the (data, sw) answer of an APDU exchange and the
// replaceable sleep the channels wait with.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace varkel {

// Status word of an exchange that got no complete answer.
inline constexpr std::uint32_t SW_NO_ANSWER = 0xFFFF;

// The answer to one APDU: response data without SW1 SW2, and SW1 << 8 | SW2.
struct ApduResponse {
  std::vector<std::uint8_t> data;
  std::uint32_t sw = SW_NO_ANSWER;
  bool operator==(const ApduResponse&) const = default;
};

// A device as handed to a command group.
class Device {
 public:
  virtual ~Device() = default;
  virtual void close() = 0;
};

// Closes a device when the scope ends, also when what ran in it raised.
class ClosingScope {
 public:
  explicit ClosingScope(Device& device) : device_(device) {}
  ~ClosingScope() { device_.close(); }
  ClosingScope(const ClosingScope&) = delete;
  ClosingScope& operator=(const ClosingScope&) = delete;

 private:
  Device& device_;
};

// A channel device with its applet selected: exchanges APDUs.
class ApduDevice : public Device {
 public:
  // One command APDU. Never raises for a missing or silent key.
  virtual ApduResponse sendApdu(const std::vector<std::uint8_t>& apdu) = 0;
  // The same from hex text (blanks allowed), as `device send_apdu` takes it.
  virtual ApduResponse sendApdu(const std::string& apdu_text) = 0;
};

// How the channels wait. Real sleeping unless replaced (tests); the real sleep raises
// console::Interrupted when the user interrupts the line.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
Sleeper real_sleeper();

// "------>: " line for the debug log: CLA INS P1 P2 and the count of further
// bytes, never the data field.
std::string log_request(const std::vector<std::uint8_t>& apdu);

// While one of these lives, the calling thread's exchanges carry secrets in their answers too
// (a stored password, a one-time code): the channels log such an answer's length and status
// word, not its data. Scopes nest.
class SecretExchange {
 public:
  SecretExchange();
  ~SecretExchange();
  SecretExchange(const SecretExchange&) = delete;
  SecretExchange& operator=(const SecretExchange&) = delete;
  static bool active();
};

// "<------: " line for the debug log: the answer's data in hex and its status word, or
// "<secret N bytes>" in place of the data inside a SecretExchange.
std::string log_answer(const ApduResponse& r);

}  // namespace varkel
