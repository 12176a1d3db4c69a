#pragma once
// BER-TLV as the PIV card edge writes it: tags of one to three bytes (a first byte whose low five
// bits are all set continues; so does any next byte with its top bit set), lengths of one byte up
// to 127, or 81 / 82 / 83 and one to three bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varkel::vkey::piv {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

struct Element {
  std::uint32_t tag = 0;
  View value;
};

// The elements of `data` one after another; nothing when they do not fill it exactly.
std::optional<std::vector<Element>> parse_tlv(View data);
// The first element with `tag` among `elements`, or nothing.
std::optional<View> find_tag(const std::vector<Element>& elements, std::uint32_t tag);

void append_length(Bytes& out, std::size_t n);
void append_tlv(Bytes& out, std::uint32_t tag, View value);
Bytes tlv(std::uint32_t tag, View value);

}  // namespace varkel::vkey::piv
