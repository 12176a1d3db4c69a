/*
 * Checks how Tlv writes elements, reads them back and refuses what it cannot hold. Input may use
 * other length forms than Tlv's own; the element is then held in Tlv's form, while the position in
 * the input still follows the bytes really consumed. The later tests feed cut, oversized and
 * random input, where a broken header must raise an error and a value cut short is taken as far as
 * it goes.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "channel/apdu.hpp"
#include "channel/tlv.hpp"
#include "base/failure.hpp"

namespace varkel {
namespace {

std::string hex(const ByteVec& b) { return to_hex_compact(b); }

// Catches only std::runtime_error and what derives from it; another kind of exception escapes and
// fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(Tlv, BuildsElements) {
  EXPECT_EQ(hex(Tlv(0x80).bytes()), "8000");
  EXPECT_EQ(hex(Tlv(0x5C, ByteVec{1, 2, 3}).bytes()), "5C03010203");
  // The low five bits of 7F are all set, which announces a second tag byte. 5C does not have them
  // all set and stands alone.
  const Tlv t(0x7F49, ByteVec{0xAA});
  EXPECT_EQ(hex(t.bytes()), "7F4901AA");
  EXPECT_EQ(t.tag(), 0x7F49u);
  EXPECT_EQ(t.length(), 1u);
  EXPECT_EQ(t.value(), ByteVec{0xAA});
  EXPECT_EQ(Tlv(0x80).value(), ByteVec{});
}

// Up to 127 the length is a single byte, from 128 to 254 it follows 81, and from 255 on it follows
// 82. So 255 becomes 82 00 FF, although 81 FF could hold it.
TEST(Tlv, LengthFieldRanges) {
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, "00"}, {127, "7F"}, {128, "8180"}, {254, "81FE"}, {255, "8200FF"}, {256, "820100"}, {65535, "82FFFF"},
  };
  for (const auto& [len, field] : cases) {
    SCOPED_TRACE(len);
    const Tlv t(0x53, ByteVec(len, 0x11));
    // Tag 53 takes one byte, so the length field starts at offset 1. For 256 it is "820100", six
    // digits or three bytes, and the whole element has 1 + 3 + 256 = 260 bytes.
    EXPECT_EQ(hex(ByteVec(t.bytes().begin() + 1, t.bytes().begin() + 1 + static_cast<long>(field.size() / 2))), field);
    EXPECT_EQ(t.length(), len);
    EXPECT_EQ(t.bytes().size(), 1 + field.size() / 2 + len);
    // Reading the element back gives the same element.
    EXPECT_EQ(Tlv(t.bytes()), t);
  }
}

TEST(Tlv, RefusesUnwritableTagsAndValues) {
  // None of these could be read back as written: 01 announces no second byte, 10000 needs three
  // bytes, and 1F and 5F announce a second byte that is not there.
  for (unsigned tag : {0x0149u, 0x10000u, 0x1Fu, 0x5Fu}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(error_of([&] { Tlv t(tag, ByteVec{1}); }), "Unsupported tag value");
  }
  // One more than FFFF, the largest length two bytes can hold.
  EXPECT_THROW(Tlv(0x53, ByteVec(65536, 0)), std::runtime_error);
}

TEST(Tlv, ReadsForeignEncodingIntoOwn) {
  // 255-byte value written with 81 FF is held with 82 00 FF.
  ByteVec in = {0x53, 0x81, 0xFF};
  in.insert(in.end(), 255, 0x22);
  in.push_back(0x99);  // trailing byte ignored
  const Tlv t(in);
  EXPECT_EQ(t.length(), 255u);
  EXPECT_EQ(hex(ByteVec(t.bytes().begin(), t.bytes().begin() + 4)), "538200FF");

  // 0x80 as a length byte reads as 128 with no further length bytes.
  ByteVec b80 = {0x04, 0x80};
  b80.insert(b80.end(), 128, 0x01);
  EXPECT_EQ(Tlv(b80).length(), 128u);
}

TEST(Tlv, ParseListKeepsElementsIntact) {
  ByteVec in = {0x53, 0x81, 0xFF};
  in.insert(in.end(), 255, 0x22);
  const ByteVec second = {0x7F, 0x49, 0x02, 0xAB, 0xCD};
  in.insert(in.end(), second.begin(), second.end());
  // The first element takes 3 + 255 = 258 bytes of input but 259 in Tlv's own form. Advancing by
  // the latter would skip the 7F and start the second element at 49.
  const auto list = Tlv::parse_list(in);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].value(), ByteVec(255, 0x22));
  EXPECT_EQ(list[1].bytes(), second);
  EXPECT_TRUE(Tlv::parse_list(ByteVec{}).empty());
}

TEST(Tlv, ParseFromReturnsRestAsItStood) {
  const ByteVec in = {0x81, 0x81, 0x02, 0x01, 0x02, 0x82, 0x00};
  // The length 81 02 is longer than needed, so five bytes are read but only four are held. The
  // rest must start after the fifth, at 82.
  auto [t, rest] = Tlv::parse_from(in);
  EXPECT_EQ(hex(t.bytes()), "81020102");
  EXPECT_EQ(rest, (ByteVec{0x82, 0x00}));
}

TEST(Tlv, ParseDictLaterValueWins) {
  // Three elements but two tags: AA under 01 is replaced by BB, and 02 is kept with an empty
  // value.
  const auto d = Tlv::parse_dict(ByteVec{0x01, 0x01, 0xAA, 0x02, 0x00, 0x01, 0x01, 0xBB});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.at(0x01), ByteVec{0xBB});
  EXPECT_EQ(d.at(0x02), ByteVec{});
}

TEST(Tlv, Unpack) {
  EXPECT_EQ(Tlv::unpack(0x7F49, ByteVec{0x7F, 0x49, 0x01, 0x05}), ByteVec{0x05});
  EXPECT_EQ(error_of([] { Tlv::unpack(0x7F49, ByteVec{0x53, 0x00}); }), "Wrong tag, got 53 expected 7f49");
  // Tags in messages are lower-case hex padded to two digits, so 0A is shown as 0a.
  EXPECT_EQ(error_of([] { Tlv::unpack(0x0A, ByteVec{0x05, 0x00}); }), "Wrong tag, got 05 expected 0a");
}

TEST(Tlv, TextForm) {
  EXPECT_EQ(Tlv(0x5C, ByteVec{0x5F, 0xC1, 0x05}).to_string(), "Tlv(tag=5c, value=5fc105)");
  EXPECT_EQ(Tlv(0x01).to_string(), "Tlv(tag=01, value=)");
}

// Malformed or hostile input from a key: never read outside the input.
TEST(Tlv, BoundedReads) {
  struct Case {
    const char* name;
    ByteVec in;
    bool throws;
    std::size_t value_len;
    std::size_t rest_len;
  };
  // A header that is incomplete or has a three-byte tag raises an error; a value that ends early
  // is shortened to what is there. So 53 05 01 02 gives two bytes instead of five. In the
  // saturating case nine length bytes exceed 64 bits, and the single byte left becomes the value.
  const std::vector<Case> cases = {
      {"empty", {}, true, 0, 0},
      {"tag only", {0x53}, true, 0, 0},
      {"two-byte tag cut", {0x7F}, true, 0, 0},
      {"two-byte tag no length", {0x7F, 0x49}, true, 0, 0},
      {"three-byte tag", {0x9F, 0x84, 0x10, 0x01, 0xAA}, true, 0, 0},
      {"length field wider than input", {0x53, 0x82, 0x01}, true, 0, 0},
      {"length field 0x84 with nothing", {0x53, 0x84}, true, 0, 0},
      {"value cut short", {0x53, 0x05, 0x01, 0x02}, false, 2, 0},
      {"long length cut short", {0x53, 0x82, 0x01, 0x00, 0xAA}, false, 1, 0},
      {"huge length field saturates",
       {0x53, 0x89, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       false,
       1,
       0},
      {"four-byte length in range", {0x53, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA, 0xBB}, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.throws) {
      EXPECT_THROW(Tlv::parse_from(c.in), std::runtime_error);
      // Empty input is left out here because parse_list accepts it as an empty list, while
      // parse_from needs an element.
      if (!c.in.empty()) {
        EXPECT_THROW(Tlv::parse_list(c.in), std::runtime_error);
      }
      continue;
    }
    auto [t, rest] = Tlv::parse_from(c.in);
    EXPECT_EQ(t.length(), c.value_len);
    EXPECT_EQ(rest.size(), c.rest_len);
  }
  // A three-byte tag later in a list is refused too, not read as 9F 84 with length 0x10.
  EXPECT_THROW(Tlv::parse_list(ByteVec{0x53, 0x00, 0x9F, 0x84, 0x10, 0x01, 0xAA}), std::runtime_error);
  // 04 has its high bit clear and ends the tag, so 9F 04 is an ordinary two-byte tag. In 84 that
  // bit is set and a third byte would follow.
  EXPECT_EQ(Tlv::parse_list(ByteVec{0x53, 0x00, 0x9F, 0x04, 0x01, 0xAA}).size(), 2u);
  // A value longer than the codec can hold is refused rather than truncated.
  ByteVec big = {0x53, 0x83, 0x01, 0x00, 0x00};
  // All 65536 value bytes are present, so the refusal comes from the size and not from missing
  // input.
  big.resize(big.size() + 0x10000, 0);
  EXPECT_THROW(Tlv{big}, std::runtime_error);
}

}  // namespace
}  // namespace varkel

namespace varkel {
namespace {

// Random input (run under the sanitizers too): every outcome is either a list
// of elements no longer than the input or a Failure, never anything else.
TEST(Tlv, RandomInputIsHandled) {
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    // Takes the top byte, since the low bits of such a generator repeat after short cycles. The
    // multiplication simply wraps at 32 bits.
    return static_cast<std::uint8_t>(seed >> 24);
  };
  for (int round = 0; round < 3000; ++round) {
    // Between 0 and 39 bytes, so empty input occurs as well.
    ByteVec in(next() % 40);
    for (auto& b : in) b = next();
    try {
      std::size_t total = 0;
      for (const Tlv& t : Tlv::parse_list(in)) total += t.length();
      // Values cannot add up to more than the input, since tags and lengths take bytes of their
      // own. A larger sum would mean bytes were read twice or beyond the end.
      EXPECT_LE(total, in.size());
    } catch (const Failure&) {
    }
  }
}

}  // namespace
}  // namespace varkel
