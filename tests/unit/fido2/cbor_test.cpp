/*
 * Checks the CBOR encoder and decoder against byte strings written as hex text. Most tests pass
 * hex() output to decode or is_canonical, and the encoding table runs both ways, from value to
 * bytes and back. The decoder takes more forms than the encoder writes, so several inputs are
 * tried twice: decode must give a value while is_canonical must say no. Other inputs must end in
 * Failure, whatever length or depth they claim.
 */
#include "fido2/cbor.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/failure.hpp"

namespace varkel::fido2::cbor {
namespace {

// Pairs digits across spaces: hi keeps the first digit of a pair, or -1 when none is waiting. The
// text must hold hex digits and spaces, and a lone last digit is dropped.
Bytes hex(std::string_view h) {
  Bytes out;
  int hi = -1;
  for (char c : h) {
    if (c == ' ') continue;
    // Setting bit 0x20 folds upper case to lower, so 'F' becomes 'f' and gives 5 + 10 = 15.
    int d = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

// Returns a marker text when decode succeeds, so a missing failure shows up as a mismatch in the
// caller's comparison.
std::string fail_message(std::string_view data) {
  try {
    decode(hex(data));
  } catch (const Failure& e) {
    return e.what();
  }
  return "<no failure>";
}

struct Case {
  Value value;
  const char* encoding;
};

// The numbers sit on both sides of each step in head length: 23 fits in the first byte, 24 needs
// one more, 256 two more. A negative n is written as -1 - n, so -25 carries 24 and becomes 38 18.
TEST(Cbor, EncodesMinimalHeadsAndRoundTrips) {
  const Case cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "18 18"},
      {255, "18 FF"},
      {256, "19 01 00"},
      {65535, "19 FF FF"},
      {65536, "1A 00 01 00 00"},
      {4294967295ULL, "1A FF FF FF FF"},
      {4294967296ULL, "1B 00 00 00 01 00 00 00 00"},
      {std::numeric_limits<std::uint64_t>::max(), "1B FF FF FF FF FF FF FF FF"},
      {-1, "20"},
      {-7, "26"},
      {-24, "37"},
      {-25, "38 18"},
      {-257, "39 01 00"},
      {std::numeric_limits<std::int64_t>::min(), "3B 7F FF FF FF FF FF FF FF"},
      {Value::integer(true, std::numeric_limits<std::uint64_t>::max()), "3B FF FF FF FF FF FF FF FF"},
      {true, "F5"},
      {false, "F4"},
      {1, "01"},
      {Bytes{}, "40"},
      {"", "60"},
      {Value::array(), "80"},
      {Value::map(), "A0"},
      {Bytes{1, 2, 3}, "43 01 02 03"},
      {"\xc3\xa9t\xc3\xa9", "65 C3 A9 74 C3 A9"},
      {Value::Array{1, Value::Array{2, 3}}, "82 01 82 02 03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.repr());
    EXPECT_EQ(encode(c.value), hex(c.encoding));
    EXPECT_EQ(decode(hex(c.encoding)), c.value);
  }
}

TEST(Cbor, BooleanIsNotInteger) {
  EXPECT_NE(Value(true), Value(1));
  EXPECT_TRUE(decode(hex("F5")).is_bool());
  EXPECT_TRUE(decode(hex("01")).is_int());
}

TEST(Cbor, IntegerAccessorsCheckRange) {
  EXPECT_EQ(decode(hex("39 01 00")).as_int(), -257);
  EXPECT_EQ(decode(hex("1B FF FF FF FF FF FF FF FF")).as_uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_THROW(decode(hex("1B FF FF FF FF FF FF FF FF")).as_int(), Failure);
  // get_int reports a number outside int64 as an empty result, where as_int throws.
  EXPECT_FALSE(decode(hex("3B FF FF FF FF FF FF FF FF")).get_int());
  EXPECT_THROW(decode(hex("20")).as_uint(), Failure);
  EXPECT_THROW(Value("x").as_int(), Failure);
  // The stored argument is 2^64 - 1, and -1 minus that is -2^64, which no 64-bit type holds.
  EXPECT_EQ(Value::integer(true, std::numeric_limits<std::uint64_t>::max()).repr(), "-18446744073709551616");
}

TEST(Cbor, MapKeysInCanonicalOrder) {
  Value m = Value::map();
  m.set(1, 2);
  m.set(3, -7);
  m.set(-1, 1);
  m.set(-2, Bytes{0xBB});
  m.set(-3, Bytes{0xCC});
  EXPECT_EQ(encode(m), hex("A5 01 02 03 26 20 01 21 41 BB 22 41 CC"));

  // The head byte carries the text length and is compared first, so "id" (62) precedes "name" (64)
  // and "displayName" (6B), against the order of the set calls.
  Value t = Value::map();
  t.set("displayName", 1);
  t.set("name", 2);
  t.set("id", 3);
  EXPECT_EQ(encode(t), hex("A3 62 6964 03 64 6E616D65 02 6B 646973706C61794E616D65 01"));

  Value at = Value::map();
  at.set("type", 1);
  at.set("alg", 2);
  EXPECT_EQ(encode(at), hex("A2 63 616C67 02 64 74797065 01"));

  // Integers before text, and 23 (one-byte head) before 24 (two-byte head).
  Value mixed = Value::map();
  mixed.set("a", 0);
  mixed.set(24, 0);
  mixed.set(23, 0);
  EXPECT_EQ(encode(mixed), hex("A3 17 00 18 18 00 61 61 00"));
}

TEST(Cbor, DecodedMapKeepsOrderAndLaterDuplicateWins) {
  // Key 3 comes twice, with 1 and then 5. The pair keeps its first position and takes the later
  // value, which leaves two entries.
  Value m = decode(hex("A3 03 01 01 02 03 05"));
  ASSERT_EQ(m.as_map().size(), 2u);
  EXPECT_EQ(m.as_map()[0].first, Value(3));
  EXPECT_EQ(m.as_map()[0].second, Value(5));
  EXPECT_EQ(m.at(1), Value(2));
  EXPECT_EQ(m.find(9), nullptr);
  EXPECT_THROW(m.at(9), Failure);
  EXPECT_FALSE(is_canonical(hex("A3 03 01 01 02 03 05")));
  // Equality of maps does not depend on order; re-encoding sorts.
  EXPECT_EQ(m, decode(encode(m)));
  EXPECT_NE(m.as_map()[0].first, decode(encode(m)).as_map()[0].first);
  EXPECT_NE(m, decode(hex("A2 03 05 01 03")));
  EXPECT_NE(m, decode(hex("A1 03 05")));
}

TEST(Cbor, DecodeFromReturnsRest) {
  auto d = decode_from(hex("01 02"));
  EXPECT_EQ(d.value, Value(1));
  EXPECT_EQ(d.rest, hex("02"));
  EXPECT_EQ(fail_message("01 02"), "Extraneous data");
}

TEST(Cbor, SimpleValuesOtherThanTrueReadAsFalse) {
  EXPECT_EQ(decode(hex("F6")), Value(false));
  EXPECT_EQ(decode(hex("F7")), Value(false));
  // Only the first byte of a float is consumed.
  auto d = decode_from(hex("F9 3C 00"));
  EXPECT_EQ(d.value, Value(false));
  EXPECT_EQ(d.rest, hex("3C 00"));
  // F6 reads as false, and false encodes as F4, so the bytes do not survive a round trip.
  EXPECT_FALSE(is_canonical(hex("F6")));
}

TEST(Cbor, RefusesWhatTheModelLacks) {
  // The low five bits of 1C are 28, a reserved value; in 9F and 5F they are 31, which marks
  // indefinite length.
  EXPECT_EQ(fail_message("1C"), "Invalid additional information");
  EXPECT_EQ(fail_message("9F 01 FF"), "Invalid additional information");
  EXPECT_EQ(fail_message("5F"), "Invalid additional information");
  EXPECT_THROW(decode(hex("C1 00")), Failure);  // tag
  EXPECT_THROW(decode(hex("")), Failure);
  EXPECT_THROW(decode(hex("62 C3 28")), Failure);     // invalid UTF-8
  EXPECT_THROW(decode(hex("63 ED A0 80")), Failure);  // surrogate
  EXPECT_THROW(decode(hex("62 C0 80")), Failure);     // overlong
  // The encoder checks text for valid UTF-8 as well, so a bad string fails before it is sent.
  EXPECT_THROW(encode(Value(std::string("\xff"))), Failure);
}

TEST(Cbor, TruncatedInputIsBounded) {
  // Truncated heads fail.
  for (const char* h :
       {"18", "19 01", "1A 00 00 01", "1B 00 00 00 00 00 00 00", "39 01", "82 01", "A1 01", "A2 01 02 03"}) {
    SCOPED_TRACE(h);
    EXPECT_THROW(decode(hex(h)), Failure);
  }
  // A string whose length runs past the end gives what is there, and is not canonical.
  EXPECT_EQ(decode(hex("43 01 02")), Value(Bytes{1, 2}));
  EXPECT_EQ(decode(hex("5B FF FF FF FF FF FF FF FF 01")), Value(Bytes{1}));
  // The length here is 2^32, which would become 0 if it were cut to 32 bits.
  EXPECT_EQ(decode(hex("7B 00 00 00 01 00 00 00 00 61")), Value("a"));
  EXPECT_FALSE(is_canonical(hex("43 01 02")));
  // A huge element count ends at the end of the input, without a huge allocation.
  EXPECT_THROW(decode(hex("9B FF FF FF FF FF FF FF FF 01 02")), Failure);
  EXPECT_THROW(decode(hex("BB FF FF FF FF FF FF FF FF 01 02")), Failure);
}

TEST(Cbor, NestingIsBounded) {
  // Each 0x81 opens an array of one element, so this is exactly MAX_DEPTH arrays around the
  // integer 1. One level more must fail.
  Bytes ok(MAX_DEPTH, 0x81);
  ok.push_back(0x01);
  EXPECT_NO_THROW(decode(ok));
  Bytes deep(MAX_DEPTH + 1, 0x81);
  deep.push_back(0x01);
  EXPECT_THROW(decode(deep), Failure);
  Bytes very_deep(100000, 0xA1);  // maps nested as keys
  EXPECT_THROW(decode(very_deep), Failure);
}

TEST(Cbor, CanonicalFormTest) {
  EXPECT_EQ(decode(hex("18 05")), Value(5));
  EXPECT_FALSE(is_canonical(hex("18 05")));
  EXPECT_FALSE(is_canonical(hex("59 00 01 AA")));
  EXPECT_FALSE(is_canonical(hex("A2 03 00 01 00")));     // keys out of order
  EXPECT_FALSE(is_canonical(hex("A2 61 61 00 01 00")));  // text before integer
  EXPECT_FALSE(is_canonical(hex("01 02")));
  // Input that cannot be decoded makes is_canonical return false; it does not throw.
  EXPECT_FALSE(is_canonical(hex("1C")));
  EXPECT_TRUE(is_canonical(hex("A2 01 02 61 61 F5")));
  EXPECT_TRUE(is_canonical(hex("A5 01 02 03 26 20 01 21 41 BB 22 41 CC")));
}

}  // namespace
}  // namespace varkel::fido2::cbor
