#include "base/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/failure.hpp"

namespace varkel {
namespace {

// Overload traps: a literal text must be text, a bool must stay a bool, a
// char must not silently become an integer.
static_assert(!std::is_constructible_v<Value, char>);
static_assert(std::is_convertible_v<const char*, Value>);

TEST(ValueTest, ConstructorsPickTheIntendedKind) {
  EXPECT_TRUE(Value("x").is_text());
  EXPECT_TRUE(Value(true).is_bool());
  EXPECT_TRUE(Value(0).is_int());
  EXPECT_TRUE(Value(std::uint8_t{0xFF}).is_int());
  EXPECT_TRUE(Value(std::uint32_t{0x80900000}).is_int());
  EXPECT_TRUE(Value(nullptr).is_none());
  EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).is_none());
  EXPECT_TRUE(Value(std::string_view("x")).is_text());
  EXPECT_EQ(Value(std::uint8_t{0xFF}).as_int(), 255);
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).as_uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_THROW(Value(std::numeric_limits<std::uint64_t>::max()).as_int(), Failure);
  EXPECT_THROW(Value(-1).as_uint(), Failure);
  EXPECT_THROW(Value("1").as_int(), Failure);
  EXPECT_THROW(Value(1).as_text(), Failure);
}

struct TextCase {
  std::string text;
  std::string expected;
};

// Expected strings are what Python's repr() gives for the same text (invalid
// UTF-8 decoded with "surrogateescape").
TEST(ValueTest, TextRendering) {
  const TextCase cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b", "'a\\\\b'"},
      {"\n\r\t", "'\\n\\r\\t'"},
      {"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'"},
      {std::string("a\0b", 3), "'a\\x00b'"},
      {"h\xc3\xa9llo", "'h\xc3\xa9llo'"},  // é is printable
      {"\xe4\xb8\xad\xe6\x96\x87", "'\xe4\xb8\xad\xe6\x96\x87'"},
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},  // U+1F600
      {"\xc2\xa0", "'\\xa0'"},                     // Zs
      {"\xc2\x85", "'\\x85'"},                     // Cc
      {"\xc2\xad", "'\\xad'"},                     // Cf, below 0x100
      {"\xe2\x80\x8b", "'\\u200b'"},               // Cf
      {"\xe2\x80\xa8", "'\\u2028'"},               // Zl
      {"\xe3\x80\x80", "'\\u3000'"},               // Zs
      {"\xee\x80\x80", "'\\ue000'"},               // Co
      {"\xcd\xb8", "'\\u0378'"},                   // Cn
      {"\xf4\x8f\xbf\xbf", "'\\U0010ffff'"},       // Cn
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},       // Cf
      // Invalid UTF-8: every offending byte as \udcNN.
      {"\xff", "'\\udcff'"},
      {"\xc3", "'\\udcc3'"},
      {"\xc3(", "'\\udcc3('"},
      {"\xc0\xaf", "'\\udcc0\\udcaf'"},                        // overlong
      {"\xed\xa0\x80", "'\\udced\\udca0\\udc80'"},             // encoded surrogate
      {"\xf4\x90\x80\x80", "'\\udcf4\\udc90\\udc80\\udc80'"},  // above U+10FFFF
      {"ok\xe2\x82", "'ok\\udce2\\udc82'"},                    // truncated at the end
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Value(c.text).repr(), c.expected) << "input bytes: " << Value(Bytes::from_text(c.text)).repr();
  }
}

TEST(ValueTest, BytesRendering) {
  const struct {
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {Bytes{}, "b''"},
      {Bytes{0x00, 0x7F, 0x80, 0xFF}, "b'\\x00\\x7f\\x80\\xff'"},
      {Bytes::from_text("it's"), "b\"it's\""},
      {Bytes::from_text("a'\""), "b'a\\'\"'"},
      {Bytes::from_text("\t\n\r\\"), "b'\\t\\n\\r\\\\'"},
      {Bytes::from_text("0a1b"), "b'0a1b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.bytes).repr(), c.expected);
}

TEST(ValueTest, ScalarAndSequenceRendering) {
  EXPECT_EQ(Value().repr(), "None");
  EXPECT_EQ(Value(true).repr(), "True");
  EXPECT_EQ(Value(false).repr(), "False");
  EXPECT_EQ(Value(0).repr(), "0");
  EXPECT_EQ(Value(-7).repr(), "-7");
  EXPECT_EQ(Value(std::numeric_limits<std::int64_t>::min()).repr(), "-9223372036854775808");
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).repr(), "18446744073709551615");
  EXPECT_EQ(Value(std::uint32_t{0x80900000}).repr(), "2156920832");
  EXPECT_EQ(Value(List{}).repr(), "[]");
  EXPECT_EQ(Value(List{1, "a", nullptr, List{}}).repr(), "[1, 'a', None, []]");
  EXPECT_EQ(Value(Tuple{}).repr(), "()");
  EXPECT_EQ(Value(Tuple{1}).repr(), "(1,)");
  EXPECT_EQ(Value(Tuple{8, nullptr}).repr(), "(8, None)");
  EXPECT_EQ(Value(Record{}).repr(), "{}");
  // Other vectors become lists: byte values stay numbers unless wrapped in Bytes.
  EXPECT_EQ(Value(std::vector<std::uint8_t>{0x90, 0x00}).repr(), "[144, 0]");
  EXPECT_EQ(Value(Bytes(std::vector<std::uint8_t>{0x90, 0x00})).repr(), "b'\\x90\\x00'");
  EXPECT_EQ(Value(std::vector<std::string>{"PIV", "OTP"}).repr(), "['PIV', 'OTP']");
  EXPECT_EQ(Value(std::vector<std::vector<int>>{{1}, {}}).repr(), "[[1], []]");
}

TEST(RecordTest, NestedRecordText) {
  Record r{{"SW", "9000"}, {"DATA", Record{{"TRANSPORT", "CCID+FIDO"}, {"APPLICATION", "FIDO2U2F+PIV"}}}};
  EXPECT_EQ(r.repr(), "{'SW': '9000', 'DATA': {'TRANSPORT': 'CCID+FIDO', 'APPLICATION': 'FIDO2U2F+PIV'}}");

  Record enroll{{"SW", "9000"},
                {"DATA", List{Record{{"TEMPLATE_ID", Bytes::from_text("0a1b")}}, Record{{"REMAINING", 3}},
                              Record{{"STATUS", 0}}}}};
  EXPECT_EQ(enroll.to_text(), "{'SW': '9000', 'DATA': [{'TEMPLATE_ID': b'0a1b'}, {'REMAINING': 3}, {'STATUS': 0}]}");
  // Keys are quoted like any text.
  EXPECT_EQ(Record({{"it's", 1}}).repr(), "{\"it's\": 1}");
}

TEST(RecordTest, SetKeepsPlaceAndMergeUpdatesInPlace) {
  Record r;
  r.set(RES_SW, "6A82").set(RES_INFO, "Application not found.").set(RES_DATA, List{1});
  r.set(RES_SW, "9000");
  EXPECT_EQ(r.repr(), "{'SW': '9000', 'INFO': 'Application not found.', 'DATA': [1]}");

  Record head{{"SW", "63C1"}, {"INFO", "wrong"}, {"EXTRA", true}};
  r.merge(head);
  EXPECT_EQ(r.repr(), "{'SW': '63C1', 'INFO': 'wrong', 'DATA': [1], 'EXTRA': True}");
  r.merge(r);  // merging itself changes nothing
  EXPECT_EQ(r.size(), 4u);

  // A repeated key in an initializer list keeps the first place, last value.
  EXPECT_EQ(Record({{"a", 1}, {"b", 2}, {"a", 3}}).repr(), "{'a': 3, 'b': 2}");
}

TEST(RecordTest, LookupEraseAndIndex) {
  Record r{{"SW", "9000"}};
  EXPECT_TRUE(r.contains(RES_SW));
  EXPECT_EQ(r.at(RES_SW).as_text(), "9000");
  EXPECT_EQ(r.get(RES_INFO), nullptr);
  EXPECT_THROW(r.at(RES_INFO), Failure);

  r[RES_DATA] = List{};
  r[RES_DATA].as_list().push_back("x");
  EXPECT_EQ(r.repr(), "{'SW': '9000', 'DATA': ['x']}");
  EXPECT_TRUE(r.erase(RES_SW));
  EXPECT_FALSE(r.erase(RES_SW));
  EXPECT_EQ(r.repr(), "{'DATA': ['x']}");

  EXPECT_EQ(Record({{"a", 1}, {"b", 2}}), Record({{"a", 1}, {"b", 2}}));
  EXPECT_NE(Record({{"a", 1}, {"b", 2}}), Record({{"b", 2}, {"a", 1}}));  // order matters
  EXPECT_NE(Value(1), Value(true));
}

}  // namespace
}  // namespace varkel
