#include "base/settings.hpp"

#include <ini.h>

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

}  // namespace

bool read_debug_setting(const std::string& path) {
  constexpr std::size_t kMaxSize = 1 << 20;  // a settings file is a few lines
  const std::optional<std::string> text = read_owned_file(path, kMaxSize);
  if (!text) return false;
  bool debug = false;
  // A file that does not parse as INI counts as unreadable: log off.
  return ::ini_parse_string(text->c_str(), on_entry, &debug) == 0 && debug;
}

void apply_settings(const std::string& path) { VQ_Logger::setDebug(read_debug_setting(path)); }

}  // namespace varkel
