#pragma once
// BER-TLV elements with one- or two-byte tags and lengths up to 65535.
// A Tlv always holds its element in this program's own encoding:
// length < 0x80 -> 1 byte; 0x80..0xFE -> 81 LL; 0xFF..0xFFFF -> 82 HH LL.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace varkel {

class Tlv {
 public:
  using ByteVec = std::vector<std::uint8_t>;

  // Element with this tag and an empty value.
  explicit Tlv(unsigned int tag);
  // Element with this tag and value. Raises Failure "Unsupported tag value"
  // for a tag that cannot be read back, or when the value exceeds 65535 bytes.
  Tlv(unsigned int tag, std::span<const std::uint8_t> value);
  // Reads the element at the front of `encoded` (later bytes ignored) and
  // re-encodes it. A value cut short by the end of input is taken as far as
  // it goes; input too short for the tag or the length field raises Failure.
  explicit Tlv(std::span<const std::uint8_t> encoded);

  unsigned int tag() const { return tag_; }
  std::size_t length() const { return bytes_.size() - value_offset_; }
  ByteVec value() const { return ByteVec(bytes_.begin() + static_cast<std::ptrdiff_t>(value_offset_), bytes_.end()); }
  // The whole encoded element.
  const ByteVec& bytes() const { return bytes_; }

  // "Tlv(tag=5c, value=0102)" (lower-case hex).
  std::string to_string() const;

  bool operator==(const Tlv& other) const { return bytes_ == other.bytes_; }

  // First element of data and the rest of data after it as it stood there.
  static std::pair<Tlv, ByteVec> parse_from(std::span<const std::uint8_t> data);
  // Every element of data, in order (empty input -> empty list).
  static std::vector<Tlv> parse_list(std::span<const std::uint8_t> data);
  // Tag -> value of every element; a repeated tag keeps the later value.
  static std::map<unsigned int, ByteVec> parse_dict(std::span<const std::uint8_t> data);
  // Value of the first element; Failure "Wrong tag, got xx expected yy" when
  // its tag is not `tag`.
  static ByteVec unpack(unsigned int tag, std::span<const std::uint8_t> data);

 private:
  struct Header {
    unsigned int tag;
    std::size_t header_len;  // tag bytes + length field bytes
    std::size_t length;      // declared value length (saturated)
  };
  static Header read_header(std::span<const std::uint8_t> data);
  void encode(unsigned int tag, std::span<const std::uint8_t> value);

  ByteVec bytes_;
  unsigned int tag_ = 0;
  std::size_t value_offset_ = 0;
};

}  // namespace varkel
