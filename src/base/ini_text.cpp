#include "base/ini_text.hpp"

#include <cctype>
#include <string>

namespace varkel {

namespace {

constexpr std::size_t kMaxName = 49;  // the library's section and name buffers hold 50 bytes

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view strip_right(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view strip_left(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

// Where s ends at one of `stops` or at an inline comment (a ';' right after a blank).
std::size_t find_stop_or_comment(std::string_view s, std::string_view stops) {
  bool after_blank = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (stops.find(s[i]) != std::string_view::npos) return i;
    if (after_blank && s[i] == ';') return i;
    after_blank = is_blank(s[i]);
  }
  return s.size();
}

}  // namespace

int parse_ini_text(std::string_view text, const IniEntry& on_entry) {
  std::string section;
  std::string previous_name;
  int error = 0;
  int next_number = 1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // The library reads a line in pieces of INI_TEXT_MAX_LINE - 1 bytes and counts each as a line
    // (a line end right after a full piece is a piece of its own); a line's number is its first
    // piece's.
    constexpr std::size_t kPiece = INI_TEXT_MAX_LINE - 1;
    const int number = next_number;
    next_number += 1 + static_cast<int>(end == std::string_view::npos ? (line.size() - 1) / kPiece
                                                                        : line.size() / kPiece);
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    const std::string_view start = strip_left(strip_right(line));
    const bool indented = start.size() < strip_right(line).size();

    if (start.empty() || start.front() == ';' || start.front() == '#') continue;
    if (!previous_name.empty() && indented) {
      // A continuation line: the entry's name again, the whole line its value (a ';' there is
      // not a comment).
      on_entry(section, previous_name, start);
    } else if (start.front() == '[') {
      const std::string_view rest = start.substr(1);
      const std::size_t close = find_stop_or_comment(rest, "]");
      if (close < rest.size() && rest[close] == ']') {
        section.assign(rest.substr(0, std::min(close, kMaxName)));
        previous_name.clear();
      } else if (error == 0) {
        error = number;
      }
    } else {
      const std::size_t sep = find_stop_or_comment(start, "=:");
      if (sep < start.size() && (start[sep] == '=' || start[sep] == ':')) {
        const std::string_view name = strip_right(start.substr(0, sep));
        std::string_view value = start.substr(sep + 1);
        value = strip_right(strip_left(value.substr(0, find_stop_or_comment(value, {}))));
        previous_name.assign(name.substr(0, std::min(name.size(), kMaxName)));
        on_entry(section, name, value);
      } else if (error == 0) {
        error = number;
      }
    }
  }
  return error;
}

}  // namespace varkel
