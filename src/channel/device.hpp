#pragma once
// What a command group receives as its device, and the small helpers the
// channels share: the (data, sw) answer of an APDU exchange and the
// replaceable sleep the channels wait with.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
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
  // Lets the key go. Runs at the end of every line, also while a failure or a console interrupt
  // unwinds it: it never raises (not even console::Interrupted).
  virtual void close() = 0;
};

// Closes a device when the scope ends, also when what ran in it raised. The scope may end while
// an exception is on its way up, so nothing a close raises leaves it.
class ClosingScope {
 public:
  explicit ClosingScope(Device& device) : device_(device) {}
  ~ClosingScope() {
    try {
      device_.close();
    } catch (...) {
    }
  }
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

// What the debug log may show of one exchange. A command whose data is a PIN, a PUK or a key
// shows its header alone (the number of its data bytes would give away a PIN's length); an
// answer that carries a secret (a one-time code, a stored password, a decrypted or agreed
// secret) shows its status word alone.
struct LogSecrecy {
  bool request_length = false;
  bool answer_data = false;
};

// The secrecy of a command, by its instruction (the channels do not know which applet is
// selected, so an instruction that carries a secret in any of the key's applets counts):
// - VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER (any applet): PINs and PUKs;
// - PIV GENERAL AUTHENTICATE with the management key (9B): its challenge-response; with a key
//   management slot (9D, the retired 82 to 95) or a key-agreement point (tag 85): the answer;
// - PIV SET MANAGEMENT KEY, IMPORT KEY (CLA 00/10) and GET MANAGEMENT KEY (answer);
// - OTP PUT (programming a slot), SET CODE and VALIDATE; the answers of CALCULATE, CALCULATE
//   ALL, SEND REMAINING and VALIDATE.
// The follow-ups a channel sends for a command (61xx, 6Cxx) are logged as secret as the command.
// A SecretExchange scope makes every answer secret.
LogSecrecy log_secrecy(std::span<const std::uint8_t> apdu);

// "------>: " line for the debug log: CLA INS P1 P2 and the count of further bytes ("<secret>"
// in its place for a secret command), never the data field.
std::string log_request(const std::vector<std::uint8_t>& apdu, const LogSecrecy& secrecy);

// While one of these lives, the calling thread's exchanges carry secrets in their answers too
// (a stored password, a one-time code): the channels log such an answer's status word, not its
// data. Scopes nest.
class SecretExchange {
 public:
  SecretExchange();
  ~SecretExchange();
  SecretExchange(const SecretExchange&) = delete;
  SecretExchange& operator=(const SecretExchange&) = delete;
  static bool active();
};

// "<------: " line for the debug log: the answer's data in hex and its status word, or
// "<secret>" in place of the data of a secret answer.
std::string log_answer(const ApduResponse& r, const LogSecrecy& secrecy);

// Largest answer the channels assemble from follow-up rounds (61xx, 6Cxx), whatever the
// number of rounds: a key that keeps announcing more data ends the exchange without an answer.
inline constexpr std::size_t MAX_ANSWER_BYTES = 0x10000;

// Raised inside a channel when follow-up rounds would pass MAX_ANSWER_BYTES.
class AnswerTooLong : public std::runtime_error {
 public:
  AnswerTooLong() : std::runtime_error("answer too long") {}
};

}  // namespace varkel
