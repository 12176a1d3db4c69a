#include "base/settings.hpp"

#ifndef _WIN32
#include <ini.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "base/ini_text.hpp"
#include "base/logger.hpp"
#include "base/safe_file.hpp"

namespace varkel {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void on_entry(bool& debug, std::string_view section, std::string_view name, std::string_view value) {
  if (section == "system" && name == "debug") debug = equals_ignoring_case(value, "TRUE");  // the last one wins
}

#ifndef _WIN32
static_assert(INI_MAX_LINE == INI_TEXT_MAX_LINE, "the INI library is built with another line length");
int on_inih_entry(void* user, const char* section, const char* name, const char* value) {
  on_entry(*static_cast<bool*>(user), section, name, value);
  return 1;
}
#endif

// The INI reader takes a line in pieces of at most INI_MAX_LINE - 1 characters and reads every
// further piece as a line of its own, so a long value could carry a key of its own ("x=...
// debug=true"). A file with such a line (more than blanks past that length) is not read.
bool has_long_line(const std::string& text) {
  constexpr std::size_t piece = INI_TEXT_MAX_LINE - 1;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (end - start > piece) {
      const std::size_t more = text.find_first_not_of(" \t\r\v\f", start + piece);
      if (more < end) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

bool read_debug_setting(const std::string& path) {
  constexpr std::size_t kMaxSize = 1 << 20;  // a settings file is a few lines
  const std::optional<std::string> text = read_owned_file(path, kMaxSize);
  // A NUL byte would end the text the INI reader sees, and the lines after it would not count.
  if (!text || text->find('\0') != std::string::npos || has_long_line(*text)) return false;
  bool debug = false;
  // A file that does not parse as INI counts as unreadable: log off.
#ifdef _WIN32
  // No build of the INI library for Windows: the program's own reader, which reads as it does.
  const int error = parse_ini_text(*text, [&](std::string_view section, std::string_view name, std::string_view value) {
    on_entry(debug, section, name, value);
  });
#else
  const int error = ::ini_parse_string(text->c_str(), on_inih_entry, &debug);
#endif
  return error == 0 && debug;
}

void apply_settings(const std::string& path) { VQ_Logger::setDebug(read_debug_setting(path)); }

}  // namespace varkel
