#include "base/settings.hpp"

#include <ini.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/logger.hpp"
#include "base/safe_file.hpp"

namespace varkel {

namespace {

bool equals_ignoring_case(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  }
  return *a == *b;
}

int on_entry(void* user, const char* section, const char* name, const char* value) {
  auto* debug = static_cast<bool*>(user);
  if (std::strcmp(section, "system") == 0 && std::strcmp(name, "debug") == 0) {
    *debug = equals_ignoring_case(value, "TRUE");  // the last occurrence wins
  }
  return 1;
}

// The INI reader takes a line in pieces of at most INI_MAX_LINE - 1 characters and reads every
// further piece as a line of its own, so a long value could carry a key of its own ("x=...
// debug=true"). A file with such a line (more than blanks past that length) is not read.
bool has_long_line(const std::string& text) {
  constexpr std::size_t piece = INI_MAX_LINE - 1;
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
  return ::ini_parse_string(text->c_str(), on_entry, &debug) == 0 && debug;
}

void apply_settings(const std::string& path) { VQ_Logger::setDebug(read_debug_setting(path)); }

}  // namespace varkel
