// The program's own INI reader (used where the inih library is not built) against inih itself:
// the same entries in the same order, and an error exactly where inih finds one.
#include <ini.h>

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "base/ini_text.hpp"

namespace varkel {
namespace {

using Entries = std::vector<std::tuple<std::string, std::string, std::string>>;

struct Read {
  Entries entries;
  bool error = false;
};

Read with_inih(const std::string& text) {
  Read r;
  const int error = ::ini_parse_string(
      text.c_str(),
      [](void* user, const char* section, const char* name, const char* value) {
        static_cast<Entries*>(user)->emplace_back(section, name, value);
        return 1;
      },
      &r.entries);
  r.error = error != 0;
  return r;
}

Read with_own_reader(const std::string& text) {
  Read r;
  r.error = parse_ini_text(text, [&](std::string_view section, std::string_view name, std::string_view value) {
              r.entries.emplace_back(section, name, value);
            }) != 0;
  return r;
}

TEST(IniText, ReadsAsTheLibraryDoes) {
  const std::vector<std::string> texts = {
      "",
      "[system]\ndebug=true\n",
      "[system]\r\ndebug = TRUE \r\n",
      "\xEF\xBB\xBF[system]\ndebug=true",
      "debug=true\n[system]\n",
      "; comment\n# comment\n[system] ; trailing\n  debug : yes ; comment\n",
      "[system]\ndebug=true;not a comment\ndebug=true ;a comment\n",
      "[system]\ndebug=true\n  false\n\tmore ; cut\n",      // continuation lines
      "[system]\n  debug=true\n",                             // indented, no entry before
      "[system]\nx=1\n[other]\n  debug=true\n",               // a section ends continuation
      "[sys tem]\n[ system ]\n[system\ndebug=true\n",        // unclosed section: an error
      "[system]\njust words\ndebug=true\n",                  // no separator: an error
      "[system]\n=value\n:value\n",
      "[a;b]\n[a ;b]\nname=v\n",
      "[system]\ndebug==true\ndebug:=true\nde:bug=true\n",
      "[" + std::string(60, 's') + "]\n" + std::string(60, 'n') + "=1\n  continued\n",
      "[system]\n\v\fdebug=true\n \n\t\n",
      "\n\n[system]\ndebug=\n",
  };
  for (const std::string& text : texts) {
    const Read theirs = with_inih(text);
    const Read ours = with_own_reader(text);
    EXPECT_EQ(ours.entries, theirs.entries) << text;
    EXPECT_EQ(ours.error, theirs.error) << text;
  }
}

}  // namespace
}  // namespace varkel
