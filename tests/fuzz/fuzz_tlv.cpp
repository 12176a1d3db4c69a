// BER-TLV readers and the hexadecimal text of APDUs.
//
// The input is read as TLV data (parse_from, parse_list, parse_dict, unpack and the element
// reader) and as hex text (from_hex). Nothing crashes; the readers agree with each other; every
// element read is re-encoded in the program's own form and reads back the same; the hex forms
// written read back to the same bytes, and text is refused exactly when it holds a character
// that is neither a digit nor a blank, or an odd number of digits.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string_view>

#include "base/failure.hpp"
#include "channel/apdu.hpp"
#include "channel/tlv.hpp"

namespace {

using varkel::ByteVec;
using varkel::Failure;
using varkel::Tlv;

void check(bool ok) {
  if (!ok) std::abort();
}

// The program's own length field for a value of n bytes.
std::size_t length_field_size(std::size_t n) { return n < 0x80 ? 1 : n < 0xFF ? 2 : 3; }

// One element as held: tag bytes, own length field, value; it reads back unchanged.
void check_element(const Tlv& t) {
  const ByteVec& b = t.bytes();
  const std::size_t tag_size = t.tag() > 0xFF ? 2 : 1;
  check(b.size() == tag_size + length_field_size(t.length()) + t.length());
  check(t.value().size() == t.length());
  check(Tlv(b) == t);
  check(Tlv(t.tag(), t.value()) == t);
  const auto [again, rest] = Tlv::parse_from(b);
  check(again == t && rest.empty());
}

void tlv(std::span<const std::uint8_t> in) {
  std::optional<std::vector<Tlv>> list;
  try {
    list = Tlv::parse_list(in);
  } catch (const Failure&) {
  }

  std::optional<Tlv> first;
  ByteVec rest;
  try {
    auto [t, r] = Tlv::parse_from(in);
    first = std::move(t);
    rest = std::move(r);
  } catch (const Failure&) {
  }
  // Empty input is an empty list but has no first element.
  if (in.empty()) {
    check(list && list->empty() && !first);
    return;
  }
  // The list starts where parse_from starts, and fails when the first element does.
  if (!first) {
    check(!list);
    bool refused = false;
    try {
      (void)Tlv(in);
    } catch (const Failure&) {
      refused = true;
    }
    check(refused);
    return;
  }
  check_element(*first);
  check(Tlv(in) == *first);
  // The rest is the input's own tail after the element as it stood there.
  check(rest.size() < in.size());
  check(std::equal(rest.begin(), rest.end(), in.end() - static_cast<std::ptrdiff_t>(rest.size())));
  check(Tlv::unpack(first->tag(), in) == first->value());
  bool wrong_tag = false;
  try {
    (void)Tlv::unpack(first->tag() ^ 0x01, in);
  } catch (const Failure&) {
    wrong_tag = true;
  }
  check(wrong_tag);

  if (!list) return;  // a later element was malformed
  check(!list->empty() && list->front() == *first);
  // Re-encoded in the program's form, the list reads back element for element.
  ByteVec own;
  for (const Tlv& t : *list) {
    check_element(t);
    own.insert(own.end(), t.bytes().begin(), t.bytes().end());
  }
  check(Tlv::parse_list(own) == *list);
  // The mapping holds every tag with the value of its last element.
  std::map<unsigned int, const Tlv*> last;
  for (const Tlv& t : *list) last[t.tag()] = &t;
  const auto dict = Tlv::parse_dict(in);
  check(dict.size() == last.size());
  for (const auto& [tag, t] : last) check(dict.count(tag) == 1 && dict.at(tag) == t->value());
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void hex(std::string_view text) {
  std::size_t digits = 0;
  bool foreign = false;
  for (char c : text) {
    if (is_digit(c)) {
      ++digits;
    } else if (!is_blank(c)) {
      foreign = true;
    }
  }
  ByteVec bytes;
  try {
    bytes = varkel::from_hex(text);
  } catch (const Failure&) {
    check(foreign || digits % 2 != 0);
    return;
  }
  check(!foreign && digits % 2 == 0 && bytes.size() == digits / 2);
  const std::string compact = varkel::to_hex_compact(bytes);
  check(compact.size() == digits);
  check(varkel::from_hex(compact) == bytes);
  check(varkel::from_hex(varkel::to_hex(bytes)) == bytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) check(varkel::hex_byte(bytes[i]) == compact.substr(2 * i, 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tlv(std::span<const std::uint8_t>(data, size));
  hex(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
