// The shell's word splitter on arbitrary lines.
//
// Checked: a line either splits or is refused with one of the two messages; the words, each
// quoted again in single quotes and joined with blanks, split back to the same words; a line
// without quotes or backslashes splits at its blanks and nowhere else.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/splitter.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// 'word', a single quote inside written as '\''.
std::string quoted(const std::string& w) {
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const varkel::SplitResult r = varkel::split_words(line);
  if (r.error) {
    check(*r.error == "No closing quotation" || *r.error == "No escaped character");
    check(line.find_first_of("'\"\\") != std::string_view::npos);
    return 0;
  }

  std::string again;
  for (const auto& w : r.words) again += (again.empty() ? "" : " ") + quoted(w);
  const varkel::SplitResult back = varkel::split_words(again);
  check(!back.error && back.words == r.words);

  if (line.find_first_of("'\"\\") == std::string_view::npos) {
    std::vector<std::string> plain;
    std::string word;
    for (char c : line) {
      if (blank(c)) {
        if (!word.empty()) plain.push_back(std::move(word));
        word.clear();
      } else {
        word.push_back(c);
      }
    }
    if (!word.empty()) plain.push_back(std::move(word));
    check(plain == r.words);
  }
  return 0;
}
