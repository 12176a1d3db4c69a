/*
 * Writes command APDUs as bytes and converts between bytes and hexadecimal text. APDU::build is
 * APDU::bytes followed by to_hex_compact, so the length rules live in one place. The encoders
 * share put_byte, which gives upper-case digits; from_hex reads either case and wipes its partial
 * result before it throws.
 */
#include "channel/apdu.hpp"

#include "base/failure.hpp"
#include "base/secret.hpp"

namespace varkel {

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";

void put_byte(std::string& out, std::uint8_t b) {
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 0x0F]);
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

ByteVec APDU::bytes(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                    const std::optional<ByteVec>& data, std::uint8_t le) {
  ByteVec out{cla, ins, p1, p2};
  // Absent and empty data differ: an empty vector writes Lc 00 and drops le, while absent data
  // writes le as the fifth byte.
  if (!data) {
    out.push_back(le);
    return out;
  }
  const std::size_t lc = data->size();
  if (lc > 0xFFFF) throw Failure("APDU data too long");
  out.reserve(7 + lc);
  // 255 data bytes give the single length byte FF; 256 give 00 01 00, high byte first.
  if (lc <= 0xFF) {
    out.push_back(static_cast<std::uint8_t>(lc));
  } else {
    out.push_back(0x00);
    out.push_back(static_cast<std::uint8_t>(lc >> 8));
    out.push_back(static_cast<std::uint8_t>(lc & 0xFF));
  }
  out.insert(out.end(), data->begin(), data->end());
  return out;
}

std::string APDU::build(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                        const std::optional<ByteVec>& data, std::uint8_t le) {
  return to_hex_compact(bytes(cla, ins, p1, p2, data, le));
}

ByteVec from_hex(std::string_view text) {
  // The text may be a key or a command carrying a PIN: one buffer of the final size, and what was
  // decoded of refused text is wiped.
  ByteVec out;
  // Each output byte uses up two digits, so this capacity is never exceeded and push_back does not
  // reallocate, which would leave an unwiped copy in freed memory.
  out.reserve(text.size() / 2);
  int high = -1;
  auto refuse = [&out](const char* why) {
    wipe(out.data(), out.size());
    throw Failure(why);
  };
  for (char c : text) {
    if (is_blank(c)) continue;
    const int v = nibble(c);
    if (v < 0) refuse("non-hexadecimal number found in hex text");
    if (high < 0) {
      // Kept until the second digit of the pair arrives, past any blanks: in "4 a" high is 4, then
      // v is 10 and the byte is 4A.
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>((high << 4) | v));
      high = -1;
    }
  }
  if (high >= 0) refuse("odd number of digits in hex text");
  return out;
}

std::string to_hex(std::span<const std::uint8_t> data) {
  std::string out;
  if (data.empty()) return out;
  out.reserve(data.size() * 3);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out.push_back(' ');
    put_byte(out, data[i]);
  }
  return out;
}

std::string to_hex_compact(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) put_byte(out, b);
  return out;
}

std::string hex_byte(std::uint8_t b) {
  std::string out;
  put_byte(out, b);
  return out;
}

}  // namespace varkel
