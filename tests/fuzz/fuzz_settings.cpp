// The settings file (Config.ini): the input is the file's contents, read from a private file
// as the program reads it at start.
//
// Checked, on the input and on variants of it that must not change the answer:
// - the debug log is on only when a line of the file, blanks around it aside, starts with the key
//   "debug" after a section header naming "system" (a long value can not smuggle a setting in);
// - a later line "debug = 0" in section "system" always switches it off (the last one counts);
// - writing the line ends as CR LF changes nothing;
// - the program's own INI reader (the Windows build's) reads every text as the inih library does:
//   the same entries in the same order, and an error exactly where inih finds one.
#include <ini.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ini_text.hpp"
#include "base/settings.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& file_path() {
  static const std::string path = [] {
    char dir[] = "/tmp/varkel-fuzz-settings-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    static const std::string d = dir;
    std::atexit([] {
      ::unlink((d + "/Config.ini").c_str());
      ::rmdir(d.c_str());
    });
    return d + "/Config.ini";
  }();
  return path;
}

bool debug_on(const std::string& text) {
  {
    std::ofstream out(file_path(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  return varkel::read_debug_setting(file_path());
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\v\f");
  return s.substr(first, last - first + 1);
}

// Some line, blanks around it aside, starts with the key "debug", after a line that opens a
// section naming "system". (Whether an indented line opens a section or continues a value is the
// INI reader's business; this asks only that the key stand at the start of a line of its own.)
bool has_debug_line(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte order mark is no part of line 1
  bool seen_system = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = trimmed(text.substr(pos, end - pos));
    if (!line.empty() && line.front() == '[' && line.find("system") != std::string_view::npos) seen_system = true;
    if (seen_system && line.starts_with("debug")) {
      const std::string_view rest = trimmed(line.substr(5));
      if (!rest.empty() && (rest.front() == '=' || rest.front() == ':')) return true;
    }
    pos = end + 1;
  }
  return false;
}

using Entries = std::vector<std::tuple<std::string, std::string, std::string>>;

// Both readers agree on texts the program hands to a reader: no NUL byte, nothing but blanks
// past the library's first piece of a line.
void check_readers_agree(const std::string& text) {
  if (text.find('\0') != std::string::npos) return;
  constexpr std::size_t piece = varkel::INI_TEXT_MAX_LINE - 1;
  for (std::size_t pos = 0; pos <= text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    if (end - pos > piece && text.find_first_not_of(" \t\r\v\f", pos + piece) < end) return;
    pos = end + 1;
  }
  Entries theirs;
  const int their_error = ::ini_parse_string(
      text.c_str(),
      [](void* user, const char* section, const char* name, const char* value) {
        static_cast<Entries*>(user)->emplace_back(section, name, value);
        return 1;
      },
      &theirs);
  Entries ours;
  const int our_error = varkel::parse_ini_text(text, [&](std::string_view section, std::string_view name,
                                                         std::string_view value) {
    ours.emplace_back(section, name, value);
  });
  check(ours == theirs);
  check(our_error == their_error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_readers_agree(text);
  const bool on = debug_on(text);
  if (on) check(has_debug_line(text));
  check(!debug_on(text + "\n[system]\ndebug = 0\n"));

  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  check(debug_on(crlf) == on);
  return 0;
}
