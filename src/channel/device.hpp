#pragma once
// What a command group receives as its device, and the small helpers the
// channels share: the (data, sw) answer of an APDU exchange and the
// replaceable sleep the channels wait with.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/failure.hpp"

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
  // One command APDU. Never raises for a missing or silent key, with one exception: a command
  // that may change the key's state (on_lost_answer) which went out and got no answer raises
  // AnswerLost; it is never sent twice.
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

// What one opening of a channel (a command line's device) may fetch in follow-up rounds, all
// its exchanges together: the channel's own GET RESPONSE and 6Cxx rounds, and the GET RESPONSE
// (INS C0) commands a protocol layer sends for remaining bytes. Past either bound the exchange
// ends without an answer, so a key that answers in ever smaller pieces cannot keep a line busy
// for minutes however the layers above loop.
inline constexpr int MAX_LINE_FOLLOW_UPS = 1024;
inline constexpr std::size_t MAX_LINE_FOLLOW_UP_BYTES = 4 * MAX_ANSWER_BYTES;

// The follow-up allowance of one opening; reset when the channel is opened for a line.
class FollowUpBudget {
 public:
  void reset() { *this = FollowUpBudget{}; }
  // Counts one follow-up round; false once the line has had MAX_LINE_FOLLOW_UPS.
  bool take_round() { return ++rounds_ <= MAX_LINE_FOLLOW_UPS; }
  // Counts the data bytes a follow-up brought; false once the line passes the byte bound.
  bool take_bytes(std::size_t n) {
    bytes_ += n;
    return bytes_ <= MAX_LINE_FOLLOW_UP_BYTES;
  }
  int rounds() const { return rounds_; }

 private:
  int rounds_ = 0;
  std::size_t bytes_ = 0;
};

// A GET RESPONSE (ISO 7816-4 INS C0, interindustry class, no data): a request for the rest of
// an answer, which counts against the line's follow-up allowance wherever it is sent from.
bool is_get_response(std::span<const std::uint8_t> apdu);

// What a channel does when a command's answer is lost (a transmit error, a key that left the
// bus, a broken answer). `applet` is the AID (upper-case hex) of the applet the connection
// selected last, empty when none was; `ends_chain` is true when the command before it on the
// connection was a chained part (CLA bit 0x10), so that this one completes that chain.
enum class OnLostAnswer {
  Resend,  // read-only: sent again on a new connection, after selecting the applet again
  GiveUp,  // sent once; the lost answer is the plain no-answer status (0xFFFF)
  Raise,   // sent once; the lost answer raises AnswerLost
};
// - a command that spends a PIN or PUK try (VERIFY, CHANGE REFERENCE DATA, RESET RETRY
//   COUNTER), in any applet, chained or not: GiveUp;
// - a chained part, or the command that ends a chain: Raise (the key forgot the earlier parts
//   with the connection, and the whole chain may have been carried out already);
// - a command that changes what the key stores, by applet: Raise. OTP: PUT, DELETE, RESET,
//   SWAP, SET DEFAULT, SET CODE, the layout setting and CALCULATE (a HOTP calculation advances
//   its counter). PIV: GENERATE, PUT DATA, IMPORT KEY, SET MANAGEMENT KEY, RESET and the
//   maker's cache time, fingerprint policy and PIN-retries instructions. With another applet or
//   none selected, both tables count;
// - anything else: Resend.
OnLostAnswer on_lost_answer(const std::string& applet, std::span<const std::uint8_t> apdu, bool ends_chain);

// The AID of a SELECT by AID (00 A4 04 xx), upper-case hex; nothing for any other command.
std::optional<std::string> selected_aid(std::span<const std::uint8_t> apdu);
// Whether a SELECT's status says the applet is selected (9000, or 61xx with more to fetch).
inline bool applet_selected(std::uint32_t sw) { return sw == 0x9000 || (sw >> 8) == 0x61; }
// Whether the command is a part of a chain that the next command goes on with (interindustry
// class with the chaining bit, 0x10).
inline bool is_chained_part(std::span<const std::uint8_t> apdu) {
  return !apdu.empty() && (apdu[0] & 0x80) == 0 && (apdu[0] & 0x10) != 0;
}

inline constexpr const char* MSG_ANSWER_LOST =
    "The key did not answer and may have carried the command out; it was not sent again.";

// Raised by a channel when a command that may change the key's state went out and no answer
// came back: the record says so instead of an error status from a retry.
class AnswerLost : public Failure {
 public:
  AnswerLost() : Failure(MSG_ANSWER_LOST) {}
};

// Raised inside a channel when follow-up rounds would pass MAX_ANSWER_BYTES.
class AnswerTooLong : public std::runtime_error {
 public:
  AnswerTooLong() : std::runtime_error("answer too long") {}
};

}  // namespace varkel
