/*
 * Turns plain text into man-page source held in one string stream. Text and help lines go through
 * esc, which takes away the special meaning of roff's characters, while raw lines and item tags
 * pass as they stand and must already be roff, such as the strings bold and italic return. Output
 * is only appended, so the order of calls is the order on the page.
 */
#include "tools/roff.hpp"

#include <cstdio>
#include <vector>

namespace varkel::docs {

namespace {

// The code point of the UTF-8 sequence at s[i], and its length; a byte that starts no valid
// sequence stands for U+FFFD on its own.
std::pair<unsigned, std::size_t> code_point(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // The shift leaves the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. C3 A9 gives 3, then 3 << 6 | 0x29 = U+00E9.
  unsigned cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

}  // namespace

std::string esc(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      const auto [cp, len] = code_point(text, i);
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\[u%04X]", cp);
      out += buf;
      i += len;
      // The whole sequence is consumed already, so the ++i below must not run as well.
      continue;
    } else if ((c == '.' || c == '\'') && out.empty()) {
      // Only the first character is guarded, so a text must be a single line; help splits its text
      // before escaping.
      out += "\\&";
      out += c;
    } else {
      out += c;
    }
    ++i;
  }
  return out;
}

std::string bold(std::string_view text) { return "\\fB" + esc(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + esc(text) + "\\fR"; }

Page::Page(std::string_view name, std::string_view source) {
  out_ << ".TH \"" << name << "\" 1 \"\" \"" << esc(source) << "\" \"User Commands\"\n";
  // No hyphenation: a command's or an option's name must read as it is typed.
  out_ << ".nh\n";
}

void Page::section(std::string_view title) { out_ << ".SH \"" << title << "\"\n"; }
void Page::subsection(std::string_view title) { out_ << ".SS \"" << esc(title) << "\"\n"; }
void Page::paragraph() { out_ << ".PP\n"; }
void Page::text(std::string_view line) { out_ << esc(line) << "\n"; }
void Page::raw(std::string_view line) { out_ << line << "\n"; }
void Page::item(std::string_view tag) { out_ << ".TP\n" << tag << "\n"; }
void Page::indent() { out_ << ".RS\n"; }
void Page::unindent() { out_ << ".RE\n"; }

void Page::help(std::string_view text) {
  bool fill = true;
  for (std::string_view line : lines_of(text)) {
    const bool kept = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    // fill is the mode now in force; when it equals kept, this line needs the other mode, so a
    // request is written only on a change.
    if (kept == fill) {
      out_ << (kept ? ".nf\n" : ".fi\n");
      fill = !kept;
    }
    if (line.find_first_not_of(" \t") == std::string_view::npos)
      out_ << ".sp\n";
    else
      out_ << esc(line) << "\n";
  }
  // A text that ends in a kept line must not leave the rest of the page unfilled.
  if (!fill) out_ << ".fi\n";
}

}  // namespace varkel::docs
