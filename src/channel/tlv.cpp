#include "channel/tlv.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/failure.hpp"

namespace varkel {

namespace {
constexpr std::size_t kMaxValue = 0xFFFF;

std::string lower_hex(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}
}  // namespace

Tlv::Header Tlv::read_header(std::span<const std::uint8_t> data) {
  if (data.empty()) throw Failure("TLV data too short for a tag");
  std::size_t pos = 0;
  unsigned int tag = data[pos++];
  if ((tag & 0x1F) == 0x1F) {
    if (pos >= data.size()) throw Failure("TLV data too short for a tag");
    // A second tag byte with its top bit set says a third byte follows (9F 84 10): such a tag
    // is refused rather than read as two bytes, which would misframe everything after it.
    if (data[pos] & 0x80) throw Failure("Unsupported tag value");
    tag = (tag << 8) | data[pos++];
  }
  if (pos >= data.size()) throw Failure("TLV data too short for a length");
  const std::uint8_t n = data[pos++];
  std::size_t length = n;
  if (n > 0x80) {
    const std::size_t count = n - 0x80u;
    if (data.size() - pos < count) throw Failure("TLV length field longer than the data");
    length = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // Saturate: any length beyond the input is cut to the input anyway.
      if (length > (std::numeric_limits<std::size_t>::max() >> 8)) {
        length = std::numeric_limits<std::size_t>::max();
      } else {
        length = (length << 8) | data[pos];
      }
      ++pos;
    }
  }
  return Header{tag, pos, length};
}

void Tlv::encode(unsigned int tag, std::span<const std::uint8_t> value) {
  // A one-byte tag whose low five bits are all set would be read back as
  // the first byte of a two-byte tag, so it cannot be held either.
  if (tag <= 0xFF) {
    if ((tag & 0x1F) == 0x1F) throw Failure("Unsupported tag value");
  } else if (tag > 0xFFFF || ((tag >> 8) & 0x1F) != 0x1F) {
    throw Failure("Unsupported tag value");
  }
  if (value.size() > kMaxValue) throw Failure("TLV value too long");

  bytes_.clear();
  bytes_.reserve(value.size() + 5);
  if (tag > 0xFF) bytes_.push_back(static_cast<std::uint8_t>(tag >> 8));
  bytes_.push_back(static_cast<std::uint8_t>(tag & 0xFF));
  const std::size_t len = value.size();
  if (len < 0x80) {
    bytes_.push_back(static_cast<std::uint8_t>(len));
  } else if (len < 0xFF) {
    bytes_.push_back(0x81);
    bytes_.push_back(static_cast<std::uint8_t>(len));
  } else {
    bytes_.push_back(0x82);
    bytes_.push_back(static_cast<std::uint8_t>(len >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(len & 0xFF));
  }
  value_offset_ = bytes_.size();
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  tag_ = tag;
}

Tlv::Tlv(unsigned int tag) { encode(tag, {}); }

Tlv::Tlv(unsigned int tag, std::span<const std::uint8_t> value) { encode(tag, value); }

Tlv::Tlv(std::span<const std::uint8_t> encoded) {
  const Header h = read_header(encoded);
  const std::size_t avail = encoded.size() - h.header_len;
  const std::size_t take = std::min(h.length, avail);
  encode(h.tag, encoded.subspan(h.header_len, take));
}

std::string Tlv::to_string() const {
  const ByteVec v = value();
  return fmt::format("{}(tag={:02x}, value={})", "Tlv", tag_, lower_hex(v));
}

std::pair<Tlv, Tlv::ByteVec> Tlv::parse_from(std::span<const std::uint8_t> data) {
  const Header h = read_header(data);
  const std::size_t avail = data.size() - h.header_len;
  const std::size_t take = std::min(h.length, avail);
  Tlv tlv(h.tag, data.subspan(h.header_len, take));
  const std::size_t end = h.header_len + take;
  return {std::move(tlv), ByteVec(data.begin() + static_cast<std::ptrdiff_t>(end), data.end())};
}

std::vector<Tlv> Tlv::parse_list(std::span<const std::uint8_t> data) {
  std::vector<Tlv> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const auto rest = data.subspan(pos);
    const Header h = read_header(rest);
    const std::size_t take = std::min(h.length, rest.size() - h.header_len);
    out.emplace_back(h.tag, rest.subspan(h.header_len, take));
    pos += h.header_len + take;  // always advances by at least two bytes
  }
  return out;
}

std::map<unsigned int, Tlv::ByteVec> Tlv::parse_dict(std::span<const std::uint8_t> data) {
  std::map<unsigned int, ByteVec> out;
  for (const Tlv& t : parse_list(data)) out[t.tag()] = t.value();
  return out;
}

Tlv::ByteVec Tlv::unpack(unsigned int tag, std::span<const std::uint8_t> data) {
  const Tlv t(data);
  if (t.tag() != tag) throw Failure(fmt::format("Wrong tag, got {:02x} expected {:02x}", t.tag(), tag));
  return t.value();
}

}  // namespace varkel
