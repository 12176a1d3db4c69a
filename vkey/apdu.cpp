/*
 * Turns raw bytes into an Apdu and a Response back into bytes; the fifth byte and the total length
 * together decide a command's layout, and a length that fits none is refused.
 */
#include "vkey/apdu.hpp"

namespace varkel::vkey {

std::optional<Apdu> parse_apdu(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return std::nullopt;
  Apdu a;
  a.cla = b[0];
  a.ins = b[1];
  a.p1 = b[2];
  a.p2 = b[3];
  const std::size_t n = b.size();
  if (n == 4) return a;
  if (n == 5) {
    a.le = b[4] == 0 ? 256u : b[4];
    return a;
  }
  if (b[4] != 0) {  // short Lc
    std::size_t lc = b[4];
    // Either the data ends the command or one Le byte follows: 00 A4 00 0C 02 E1 03 has n = 7 = 5
    // + 2, so no Le.
    if (n != 5 + lc && n != 6 + lc) return std::nullopt;
    a.has_data_field = true;
    a.data.assign(b.begin() + 5, b.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    if (n == 6 + lc) a.le = b[5 + lc] == 0 ? 256u : b[5 + lc];
    return a;
  }
  // Extended form: 00 followed by two length bytes.
  if (n < 7) return std::nullopt;
  a.extended = true;
  std::size_t l = static_cast<std::size_t>(b[5]) << 8 | b[6];
  if (n == 7) {
    a.le = l == 0 ? 65536u : static_cast<std::uint32_t>(l);
    return a;
  }
  // With l = 0 only n = 9 gets through: data stays empty, has_data_field is set and Le follows.
  if (n != 7 + l && n != 9 + l) return std::nullopt;
  a.has_data_field = true;
  a.data.assign(b.begin() + 7, b.begin() + 7 + static_cast<std::ptrdiff_t>(l));
  if (n == 9 + l) {
    std::uint32_t le = static_cast<std::uint32_t>(b[7 + l]) << 8 | b[8 + l];
    a.le = le == 0 ? 65536u : le;
  }
  return a;
}

std::vector<std::uint8_t> Response::bytes() const {
  std::vector<std::uint8_t> out = data;
  out.push_back(static_cast<std::uint8_t>(sw >> 8));
  out.push_back(static_cast<std::uint8_t>(sw));
  return out;
}

}  // namespace varkel::vkey
