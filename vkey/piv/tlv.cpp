#include "vkey/piv/tlv.hpp"

namespace varkel::vkey::piv {

std::optional<std::vector<Element>> parse_tlv(View d) {
  std::vector<Element> out;
  std::size_t p = 0;
  while (p < d.size()) {
    std::uint32_t tag = d[p++];
    if ((tag & 0x1F) == 0x1F) {
      for (int i = 0;; ++i) {
        if (p >= d.size() || i == 2) return std::nullopt;
        const std::uint8_t b = d[p++];
        tag = tag << 8 | b;
        if ((b & 0x80) == 0) break;
      }
    }
    if (p >= d.size()) return std::nullopt;
    std::size_t len = d[p++];
    if (len > 0x80 && len <= 0x83) {
      const std::size_t n = len - 0x80;
      if (d.size() - p < n) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | d[p++];
    } else if (len >= 0x80) {
      return std::nullopt;
    }
    if (len > d.size() - p) return std::nullopt;
    out.push_back({tag, d.subspan(p, len)});
    p += len;
  }
  return out;
}

std::optional<View> find_tag(const std::vector<Element>& elements, std::uint32_t tag) {
  for (const Element& e : elements)
    if (e.tag == tag) return e.value;
  return std::nullopt;
}

void append_length(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x83);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
}

void append_tlv(Bytes& out, std::uint32_t tag, View value) {
  if (tag > 0xFFFF) out.push_back(static_cast<std::uint8_t>(tag >> 16));
  if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8));
  out.push_back(static_cast<std::uint8_t>(tag));
  append_length(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

Bytes tlv(std::uint32_t tag, View value) {
  Bytes out;
  append_tlv(out, tag, value);
  return out;
}

}  // namespace varkel::vkey::piv
