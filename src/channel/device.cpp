#include "channel/device.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "channel/apdu.hpp"
#include "channel/definition.hpp"
#include "base/console.hpp"

namespace varkel {

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds d) { console::interruptible_sleep(d); };
}

namespace {
// A count, not a flag, so that the end of an inner scope leaves the outer one in force. Being per
// thread, it does not affect what other threads log.
thread_local int t_secret_scopes = 0;

// Instructions whose data is a PIN, a PUK or a key, and whose answers carry secrets.
constexpr std::uint8_t kVerify = 0x20;
constexpr std::uint8_t kVerifyOdd = 0x21;
constexpr std::uint8_t kChangeReference = 0x24;
constexpr std::uint8_t kResetRetryCounter = 0x2C;
// PIV
constexpr std::uint8_t kGeneralAuthenticate = 0x87;
constexpr std::uint8_t kSetManagementKey = 0xCF;
constexpr std::uint8_t kImportKey = 0xE3;
constexpr std::uint8_t kGetManagementKey = 0xFF;
constexpr std::uint8_t kManagementKeySlot = 0x9B;
constexpr std::uint8_t kKeyManagementSlot = 0x9D;
constexpr std::uint8_t kFirstRetiredSlot = 0x82;
constexpr std::uint8_t kLastRetiredSlot = 0x95;
constexpr std::uint8_t kDynamicAuthTemplate = 0x7C;
constexpr std::uint8_t kExponentiationTag = 0x85;
// OTP
constexpr std::uint8_t kOtpSetCode = 0x02;
constexpr std::uint8_t kOtpPut = 0x09;
constexpr std::uint8_t kOtpValidate = 0x19;
constexpr std::uint8_t kOtpCalculateAll = 0x1A;
constexpr std::uint8_t kOtpSendRemaining = 0x1B;
constexpr std::uint8_t kOtpCalculate = 0xA2;

// The data field of a short or extended command APDU (empty when there is none).
std::span<const std::uint8_t> data_field(std::span<const std::uint8_t> apdu) {
  // Four header bytes and one length byte at most: there is no data.
  if (apdu.size() <= 5) return {};
  // A non-zero fifth byte is a short Lc. The minimum keeps the span inside the command when Lc
  // promises more bytes than are there.
  if (apdu[4] != 0) return apdu.subspan(5, std::min<std::size_t>(apdu[4], apdu.size() - 5));
  if (apdu.size() < 7) return {};
  // Extended form: 00 01 00 after the header means 256 data bytes, starting at offset 7.
  const std::size_t n = static_cast<std::size_t>(apdu[5]) << 8 | apdu[6];
  return apdu.subspan(7, std::min(n, apdu.size() - 7));
}

// Whether a dynamic authentication template (7C ...) holds an element with the given tag at its
// top level. A template cut short (a chained part) is read as far as it goes.
bool template_has(std::span<const std::uint8_t> data, std::uint8_t tag) {
  if (data.size() < 2 || data[0] != kDynamicAuthTemplate) return false;
  std::size_t pos = 1;
  auto length = [&](std::size_t& at) -> std::size_t {
    if (at >= data.size()) return 0;
    const std::uint8_t first = data[at++];
    if (first < 0x80) return first;
    // Long form: the low seven bits count the length bytes that follow, so 81 88 is 136 and 82 01
    // 00 is 256.
    const std::size_t bytes = first & 0x7F;
    std::size_t n = 0;
    for (std::size_t i = 0; i < bytes && at < data.size() && i < 3; ++i) n = n << 8 | data[at++];
    return n;
  };
  length(pos);  // the template's own length: its content runs to the end of what we have
  while (pos < data.size()) {
    const std::uint8_t t = data[pos++];
    // The tag is compared before its length is read, so a template cut off right after the tag
    // still counts. In 7C 04 82 00 85 00 the empty element 82 is stepped over and 85 is found.
    if (t == tag) return true;
    const std::size_t n = length(pos);
    // The element runs past the data at hand, so no further tag can be read. Checking before the
    // addition keeps pos within the data.
    if (n > data.size() - std::min(pos, data.size())) return false;
    pos += n;
  }
  return false;
}
}  // namespace

LogSecrecy log_secrecy(std::span<const std::uint8_t> apdu) {
  LogSecrecy s;
  // Set before the size check, so that the scope also covers a command too short to classify. The
  // code below only raises flags and never clears one.
  if (SecretExchange::active()) s.answer_data = true;
  if (apdu.size() < 2) return s;
  const std::uint8_t cla = apdu[0];
  const std::uint8_t ins = apdu[1];
  const std::uint8_t p2 = apdu.size() > 3 ? apdu[3] : 0;
  // CLA 00 and 10 pass, 80 does not. The instructions CF, E3 and FF count as secret only in the
  // first case.
  const bool interindustry = (cla & 0x80) == 0;
  switch (ins) {
    case kVerify:
    case kVerifyOdd:
    case kChangeReference:
    case kResetRetryCounter:
      s.request_length = true;
      break;
    case kGeneralAuthenticate:
      if (p2 == kManagementKeySlot) s.request_length = true;
      // The slot alone decides for 9D and 82 to 95; for other slots the template does. With P2 9A
      // and no tag 85, the answer data stays in the log.
      if (p2 == kKeyManagementSlot || (p2 >= kFirstRetiredSlot && p2 <= kLastRetiredSlot) ||
          template_has(data_field(apdu), kExponentiationTag))
        s.answer_data = true;
      break;
    case kSetManagementKey:
    case kImportKey:
      if (interindustry) s.request_length = true;
      break;
    case kGetManagementKey:
      if (interindustry) s.answer_data = true;
      break;
    case kOtpSetCode:
    case kOtpPut:
      s.request_length = true;
      break;
    case kOtpValidate:
      s.request_length = true;
      s.answer_data = true;
      break;
    case kOtpCalculate:
    case kOtpCalculateAll:
    case kOtpSendRemaining:
      s.answer_data = true;
      break;
    default:
      break;
  }
  return s;
}

bool is_get_response(std::span<const std::uint8_t> apdu) {
  return apdu.size() >= 2 && apdu.size() <= 5 && (apdu[0] & 0x80) == 0 && apdu[1] == 0xC0;
}

std::optional<std::string> selected_aid(std::span<const std::uint8_t> apdu) {
  if (apdu.size() < 4 || (apdu[0] & 0x80) != 0 || apdu[1] != 0xA4 || apdu[2] != 0x04) return std::nullopt;
  return to_hex_compact(data_field(apdu));
}

namespace {
// Instructions that change what an applet stores (see on_lost_answer).
bool otp_changes_state(std::uint8_t ins, std::uint8_t p2) {
  switch (ins) {
    case kOtpSetCode:
    case 0x07:  // RESET
    case 0x08:  // DELETE
    case kOtpPut:
    case kOtpCalculate:
    case 0xE5:  // SET DEFAULT
    case 0xE7:  // SWAP
      return true;
    case 0xA7:  // the layout: P2 01 sets it, P2 00 reads it
      return p2 != 0x00;
    default:
      return false;
  }
}

bool piv_changes_state(std::uint8_t cla, std::uint8_t ins) {
  const bool interindustry = (cla & 0x80) == 0;
  switch (ins) {
    case 0x47:  // GENERATE ASYMMETRIC KEY PAIR
    case 0xDB:  // PUT DATA
    case 0xFC:  // RESET
    case 0xEB:  // the maker's fingerprint cache time
    case 0xED:  // the maker's fingerprint policy
    case 0xFE:  // the maker's PIN and PUK retries
      return true;
    case kImportKey:
    case kSetManagementKey:
      return interindustry;  // CLA 80 E3 is the key's version and serial query
    default:
      return false;
  }
}
}  // namespace

OnLostAnswer on_lost_answer(const std::string& applet, std::span<const std::uint8_t> apdu, bool ends_chain) {
  if (apdu.size() < 2) return OnLostAnswer::Resend;
  const std::uint8_t cla = apdu[0];
  const std::uint8_t ins = apdu[1];
  const std::uint8_t p2 = apdu.size() > 3 ? apdu[3] : 0;
  if (ins == kVerify || ins == kChangeReference || ins == kResetRetryCounter) return OnLostAnswer::GiveUp;
  if (ends_chain || is_chained_part(apdu)) return OnLostAnswer::Raise;
  const bool otp = applet == AID_OTP;
  const bool piv = applet == AID_PIV;
  const bool known = otp || piv;
  if ((otp || !known) && otp_changes_state(ins, p2)) return OnLostAnswer::Raise;
  if ((piv || !known) && piv_changes_state(cla, ins)) return OnLostAnswer::Raise;
  return OnLostAnswer::Resend;
}

std::string log_request(const std::vector<std::uint8_t>& apdu, const LogSecrecy& secrecy) {
  // A command shorter than a header is shown whole, with "(+0 bytes)". Otherwise the count
  // includes the length bytes: a header, Lc 05 and five data bytes give "(+6 bytes)".
  const std::size_t head = apdu.size() < 4 ? apdu.size() : 4;
  std::string out = "------>: " + to_hex_compact(std::span(apdu).first(head));
  if (secrecy.request_length) {
    out += " <secret>";
  } else {
    out += " (+" + std::to_string(apdu.size() - head) + " bytes)";
  }
  return out;
}

// Constructor and destructor have to run on the same thread, since each changes the counter of the
// thread it runs on.
SecretExchange::SecretExchange() { ++t_secret_scopes; }
SecretExchange::~SecretExchange() { --t_secret_scopes; }
bool SecretExchange::active() { return t_secret_scopes > 0; }

std::string log_answer(const ApduResponse& r, const LogSecrecy& secrecy) {
  // An answer without data is not marked secret, so "<secret>" in the log also tells that data did
  // arrive.
  const std::string data = secrecy.answer_data && !r.data.empty() ? "<secret>" : to_hex_compact(r.data);
  return "<------: " + data + " " + fmt::format("{:04X}", r.sw);
}

}  // namespace varkel
