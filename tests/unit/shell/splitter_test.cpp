#include <gtest/gtest.h>

#include "shell/splitter.hpp"

namespace varkel {
namespace {

using Words = std::vector<std::string>;

TEST(SplitWords, PosixRules) {
  struct Case {
    std::string line;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"fido info", {"fido", "info"}},
      {"  fido   info  ", {"fido", "info"}},
      {"fido set-pin -p \"12 34\"", {"fido", "set-pin", "-p", "12 34"}},
      {"a 'b c' d", {"a", "b c", "d"}},
      {"pin#1 #2", {"pin#1", "#2"}},                          // no comments
      {"a&b;c|d $HOME ~ *", {"a&b;c|d", "$HOME", "~", "*"}},  // nothing expanded
      {"''", {""}},
      {"\"\" x", {"", "x"}},
      {"ab'cd'\"ef\"", {"abcdef"}},
      {"a\\ b", {"a b"}},
      {"\\'x", {"'x"}},
      {"'a\\b'", {"a\\b"}},                                // no escapes in single quotes
      {"\"a\\\"b\\\\c\\$d\\`e\\x\"", {"a\"b\\c$d`e\\x"}},  // only $ ` \" \\ escape in double quotes
      {"\"it's\"", {"it's"}},
      {"'say \"hi\"'", {"say \"hi\""}},
  };
  for (const auto& c : cases) {
    SplitResult r = split_words(c.line);
    EXPECT_FALSE(r.error) << c.line;
    EXPECT_EQ(r.words, c.words) << c.line;
  }
}

TEST(SplitWords, UnsplittableLines) {
  for (const std::string line : {"a 'b", "a \"b", "\"", "'", "a\\"}) {
    EXPECT_TRUE(split_words(line).error.has_value()) << line;
  }
  EXPECT_EQ(*split_words("piv 'x").error, "No closing quotation");
}

TEST(SplitWords, KeepsArbitraryBytes) {
  std::string line = std::string("a\xff\xfe b") + std::string(1, '\0') + "c";
  SplitResult r = split_words(line);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.words, (Words{"a\xff\xfe", std::string("b") + std::string(1, '\0') + "c"}));
}

}  // namespace
}  // namespace varkel
