#pragma once
// Command APDUs as bytes, or as upper-case hexadecimal text where text is
// wanted (the log, `device send_apdu`), and the conversions between the two.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varkel {

using ByteVec = std::vector<std::uint8_t>;

struct APDU {
  // CLA INS P1 P2, then either Le (data absent) or Lc and the data (no Le).
  // Lc is one byte up to 255 data bytes, else the extended form 00 HH LL.
  // More than 65535 data bytes cannot be written and raise a Failure.
  static ByteVec bytes(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                       const std::optional<ByteVec>& data = std::nullopt, std::uint8_t le = 0);
  // The same as upper-case hexadecimal text.
  static std::string build(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                           const std::optional<ByteVec>& data = std::nullopt, std::uint8_t le = 0);
};

// Hex text to bytes. Whitespace anywhere is ignored; any other non-hex
// character or an odd number of digits raises a Failure.
ByteVec from_hex(std::string_view text);

// ByteVec to "AA BB CC" (upper case, single blanks).
std::string to_hex(std::span<const std::uint8_t> data);

// ByteVec to "AABBCC" (upper case, no blanks): the form printed and logged.
std::string to_hex_compact(std::span<const std::uint8_t> data);

// One byte as two upper-case hex digits.
std::string hex_byte(std::uint8_t b);

}  // namespace varkel
