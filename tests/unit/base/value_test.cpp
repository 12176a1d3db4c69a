#include "base/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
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

// ---- JSON records ----

using nlohmann::ordered_json;

// Every kind of value: the exact JSON text, and what a real JSON parser reads from it (object
// keys in their order: ordered_json compares them in order).
TEST(ValueJsonTest, EveryKindAsJsonAndReadBack) {
  constexpr auto I64_MIN = std::numeric_limits<std::int64_t>::min();
  constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
  const struct {
    Value value;
    std::string text;
    ordered_json parsed;
  } cases[] = {
      {Value(), "null", nullptr},
      {Value(true), "true", true},
      {Value(false), "false", false},
      {Value(0), "0", 0},
      {Value(-7), "-7", -7},
      {Value(I64_MIN), "-9223372036854775808", I64_MIN},
      {Value(U64_MAX), "18446744073709551615", U64_MAX},
      {Value(std::uint32_t{0x80900000}), "2156920832", 2156920832u},
      {Value(""), "\"\"", ""},
      {Value("9000"), "\"9000\"", "9000"},
      {Value(Bytes{}), "\"\"", ""},
      {Value(Bytes{0x00, 0x7F, 0x80, 0xFF}), "\"007f80ff\"", "007f80ff"},
      {Value(Bytes::from_text("0a1b")), "\"30613162\"", "30613162"},
      {Value(List{}), "[]", ordered_json::array()},
      {Value(Tuple{}), "[]", ordered_json::array()},
      {Value(Tuple{1}), "[1]", ordered_json::array({1})},
      {Value(Tuple{8, nullptr}), "[8, null]", ordered_json::array({8, nullptr})},
      {Value(List{1, "a", nullptr, List{}, Tuple{false}}), "[1, \"a\", null, [], [false]]",
       ordered_json::array({1, "a", nullptr, ordered_json::array(), ordered_json::array({false})})},
      {Value(Record{}), "{}", ordered_json::object()},
      // Keys stay in the record's order, also when that is not sorted.
      {Value(Record{{"SW", "9000"}, {"INFO", ""}, {"DATA", Record{{"b", 1}, {"a", List{}}}}}),
       "{\"SW\": \"9000\", \"INFO\": \"\", \"DATA\": {\"b\": 1, \"a\": []}}",
       ordered_json::object(
           {{"SW", "9000"}, {"INFO", ""}, {"DATA", ordered_json::object({{"b", 1}, {"a", ordered_json::array()}})}})},
      {Value(Record{{"SW", "9000"},
                    {"DATA", List{Record{{"TEMPLATE_ID", Bytes::from_text("0a1b")}}, Record{{"REMAINING", 3}},
                                  Record{{"STATUS", 0}}}}}),
       "{\"SW\": \"9000\", \"DATA\": [{\"TEMPLATE_ID\": \"30613162\"}, {\"REMAINING\": 3}, {\"STATUS\": 0}]}",
       ordered_json::object({{"SW", "9000"},
                             {"DATA", ordered_json::array({ordered_json::object({{"TEMPLATE_ID", "30613162"}}),
                                                           ordered_json::object({{"REMAINING", 3}}),
                                                           ordered_json::object({{"STATUS", 0}})})}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.json(), c.text) << c.value.repr();
    const ordered_json parsed = ordered_json::parse(c.value.json());
    EXPECT_EQ(parsed, c.parsed) << c.value.repr();
    if (c.value.is_int()) {
      EXPECT_TRUE(parsed.is_number_integer()) << c.text;  // never a float
    }
  }
  // Large integers keep every digit through a JSON reader.
  EXPECT_EQ(ordered_json::parse(Value(U64_MAX).json()).get<std::uint64_t>(), U64_MAX);
  EXPECT_EQ(ordered_json::parse(Value(I64_MIN).json()).get<std::int64_t>(), I64_MIN);
}

// Texts, and keys, escaped: expected JSON text and the UTF-8 a JSON reader gets back. Invalid
// UTF-8 (shown as \udcNN in the dictionary notation) becomes U+FFFD, byte by byte.
TEST(ValueJsonTest, TextEscapes) {
  const std::string FFFD = "\xef\xbf\xbd";
  const struct {
    std::string text;
    std::string json;
    std::string read_back;
  } cases[] = {
      {"it's \"x\"", R"("it's \"x\"")", "it's \"x\""},
      {"a\\b/c", R"("a\\b/c")", "a\\b/c"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")", "\x01\x1f\x7f"},
      {std::string("a\0b", 3), R"("a\u0000b")", std::string("a\0b", 3)},
      {"h\xc3\xa9llo \xe4\xb8\xad \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe4\xb8\xad \xf0\x9f\x98\x80\"",
       "h\xc3\xa9llo \xe4\xb8\xad \xf0\x9f\x98\x80"},                                 // printable: as it is
      {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")", "\xc2\x85\xc2\xa0"},                  // Cc, Zs
      {"\xe2\x80\x8b\xe2\x80\xa8", R"("\u200b\u2028")", "\xe2\x80\x8b\xe2\x80\xa8"},  // Cf, Zl
      {"\xf3\xa0\x80\x81", R"("\udb40\udc01")", "\xf3\xa0\x80\x81"},                  // U+E0001 (Cf): a pair
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},                  // U+10FFFF (Cn)
      {"\xff", R"("\ufffd")", FFFD},
      {"\xc3(", R"("\ufffd(")", FFFD + "("},
      {"\xc0\xaf", R"("\ufffd\ufffd")", FFFD + FFFD},                                    // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", FFFD + FFFD + FFFD},                   // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
      {"ok\xe2\x82", R"("ok\ufffd\ufffd")", "ok" + FFFD + FFFD},                         // truncated at the end
  };
  for (const auto& c : cases) {
    const std::string in_bytes = Value(Bytes::from_text(c.text)).repr();
    EXPECT_EQ(json_text(c.text), c.json) << in_bytes;
    EXPECT_EQ(Value(c.text).json(), c.json) << in_bytes;
    EXPECT_EQ(ordered_json::parse(c.json).get<std::string>(), c.read_back) << in_bytes;
    // The same text as a key.
    const ordered_json object = ordered_json::parse(Record{{c.text, 1}}.json());
    ASSERT_EQ(object.size(), 1u) << in_bytes;
    EXPECT_EQ(object.begin().key(), c.read_back) << in_bytes;
  }
}

// Whatever bytes a text holds, its JSON is valid (a JSON reader takes it) and reads back as the
// text, with U+FFFD for each byte that starts no UTF-8 sequence.
TEST(ValueJsonTest, AnyBytesGiveValidJson) {
  const std::string FFFD = "\xef\xbf\xbd";
  // Pieces that stay what they are side by side: whole sequences and bytes that never belong to one.
  const std::vector<std::pair<std::string, std::string>> pieces = {
      {"a", "a"},
      {"\"", "\""},
      {"\\", "\\"},
      {"'", "'"},
      {std::string(1, '\0'), std::string(1, '\0')},
      {"\x1b", "\x1b"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x80", FFFD},
      {"\xbf", FFFD},
      {"\xc0", FFFD},
      {"\xc1", FFFD},
      {"\xf5", FFFD},
      {"\xff", FFFD},
  };
  std::mt19937 random(20261215);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    std::string expected;
    const int n = static_cast<int>(random() % 12);
    for (int i = 0; i < n; ++i) {
      const auto& [piece, read_back] = pieces[random() % pieces.size()];
      text += piece;
      expected += read_back;
    }
    const std::string in_bytes = Value(Bytes::from_text(text)).repr();
    ordered_json parsed;
    ASSERT_NO_THROW(parsed = ordered_json::parse(Record{{text, List{text}}}.json())) << in_bytes;
    EXPECT_EQ(parsed.begin().key(), expected) << in_bytes;
    EXPECT_EQ(parsed.begin().value().at(0).get<std::string>(), expected) << in_bytes;
  }
  // Every single byte on its own as well.
  for (int b = 0; b < 256; ++b) {
    const std::string text(1, static_cast<char>(b));
    EXPECT_TRUE(ordered_json::accept(json_text(text))) << b;
  }
}

TEST(ValueJsonTest, PrintedFollowsTheProcesssNotation) {
  const Record r{{"SW", "9000"}, {"INFO", Tuple{8, false}}, {"DATA", Bytes{0x0A}}};
  ASSERT_EQ(record_notation(), Notation::Dict);
  EXPECT_EQ(r.printed(), "{'SW': '9000', 'INFO': (8, False), 'DATA': b'\\n'}");
  set_record_notation(Notation::Json);
  EXPECT_EQ(r.printed(), "{\"SW\": \"9000\", \"INFO\": [8, false], \"DATA\": \"0a\"}");
  EXPECT_EQ(r.repr(), "{'SW': '9000', 'INFO': (8, False), 'DATA': b'\\n'}");  // repr() stays as it is
  set_record_notation(Notation::Dict);
  EXPECT_EQ(r.printed(), r.repr());

  EXPECT_EQ(notation_named("json"), Notation::Json);
  EXPECT_EQ(notation_named("dict"), Notation::Dict);
  for (const char* name : {"", "JSON", "json ", "python", "xml"}) EXPECT_EQ(notation_named(name), std::nullopt) << name;
}

}  // namespace
}  // namespace varkel
