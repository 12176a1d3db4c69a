#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "commands/command.hpp"
#include "shell/history.hpp"
#include "support/temp_dir.hpp"

namespace varkel {
namespace {

OptionSpec option(std::string short_name, std::string long_name, OptionKind kind = OptionKind::Text) {
  OptionSpec o;
  o.short_name = std::move(short_name);
  o.long_name = std::move(long_name);
  o.kind = kind;
  return o;
}

// Two groups whose options share names but not their secrecy, and a flag that can be grouped
// ahead of a short option.
std::vector<GroupSpec> fixture_tree() {
  GroupSpec keys;
  keys.name = "keys";
  keys.commands = {
      {"set-pin", "", {secret(option("-p", "--pin")), option("-f", "--force", OptionKind::Flag)}, {}},
      {"info", "", {option("-v", "--verbose", OptionKind::Flag)}, {}},
  };
  GroupSpec clock;
  clock.name = "clock";
  clock.commands = {{"set", "", {option("-p", "--period", OptionKind::Integer), option("-s", "--secret-ish")}, {}}};
  return {keys, clock};
}

TEST(HistoryLines, SecretOptionsAndUnsplittableLinesAreNeverKept) {
  const auto tree = fixture_tree();
  struct Case {
    const char* line;
    bool kept;
  };
  const Case cases[] = {
      {"keys info", true},
      {"keys info -v", true},
      {"clock set -p 30", true},  // -p is not secret for this command
      {"clock set --period=30", true},
      {"clock set -p30", true},
      {"clock set -s x", true},
      {"keys set-pin -p 1234", false},
      {"keys set-pin --pin 1234", false},
      {"keys set-pin --pin=1234", false},
      {"keys set-pin -p1234", false},
      {"keys set-pin -fp1234", false},  // a flag grouped ahead of the PIN option
      {"keys set-pin -f -p 1234", false},
      {"keys   set-pin  '-p'  \"1234\"", false},
      {"keys set-pin", true},            // no PIN given yet
      {"keys -p 1234 set-pin", false},   // before the command still counts
      {"keys info -p 1234", false},      // an option the command lacks, secret elsewhere
      {"keys sett-pin -p 1234", false},  // a mistyped command
      {"-p 1234", false},
      {"bogus --pin=1", false},
      {"clock set --pin 1", false},
      {"keys set-pin -p 'unclosed", false},
      {"keys info \\", false},  // no escaped character: cannot be split
      {"", false},
      {"keys info\nkeys set-pin -p 1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(may_keep_in_history(c.line, tree), c.kept) << c.line;
  const std::string longest = "clock set -s " + std::string(kHistoryLineMax - 13, 'x');
  EXPECT_TRUE(may_keep_in_history(longest, tree));
  EXPECT_FALSE(may_keep_in_history(longest + "x", tree));
}

// A line the parser refuses is never kept: what it mistyped may be a secret's option, or the
// secret itself. Grouped short flags are read as the parser reads them, the help flag among
// them.
TEST(HistoryLines, LinesThatDoNotParseAreNeverKept) {
  struct Case {
    const char* line;
    bool kept;
  };
  const Case cases[] = {
      {"fido set-pin -hp 123456", false},   // help, then the PIN
      {"fido set-pin -P 123456", false},    // a case typo
      {"fido set-pin --pi 123456", false},  // a prefix
      {"fido set-pin --pin", false},        // no value
      {"otp put -s 1 --kye JBSWY3DPEHPK3PXP -t TOTP -n me", false},
      {"piv export-certificate 9a", false},  // an argument missing
      {"piv export-certificate 9a out.pem -f XML", false},
      {"otp calc -s 1 -p 3O -t TOTP -n me", false},  // not an integer
      {"fido info extra", false},
      {"fido infoo", false},
      {"fido set-pin -h", true},
      {"fido", true},  // the group's help
      {"piv export-certificate 9a out.pem -f der", true},
      {"exit", true},
  };
  for (const Case& c : cases) EXPECT_EQ(may_keep_in_history(c.line, COMMANDS()), c.kept) << c.line;
}

TEST(HistoryLines, TheProductTreeMarksItsSecrets) {
  struct Case {
    const char* line;
    bool kept;
  };
  const Case cases[] = {
      {"fido info", true},
      {"fido set-pin -p 123456", false},
      {"fido change-pin -p 123456 -n 654321", false},
      {"fido change-pin --new_pin=654321", false},
      {"piv change-puk --puk 12345678", false},
      {"piv change-management-key -k 010203", false},
      {"device send_apdu -c 00A4040000", false},
      {"otp put -s 1 -k JBSWY3DPEHPK3PXP -t TOTP -n me", false},
      {"otp calc -s 1 -c 0011", false},
      {"otp calc -s 1 -p 30 -t TOTP -n me", true},  // -p is the period here
      {"otp set_language -c fr", true},             // -c is the country here
      {"monitor start", true},
  };
  for (const Case& c : cases) EXPECT_EQ(may_keep_in_history(c.line, COMMANDS()), c.kept) << c.line;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(HistoryFile, PrivateDirectoryAndFileHoldOnlyWhatMayBeKept) {
  test::TempDir tmp("history");
  const auto tree = fixture_tree();
  const std::string path = tmp.path() + "/state/varkel/history";
  {
    History h(tree, path);
    EXPECT_TRUE(h.add("keys info"));
    EXPECT_FALSE(h.add("keys info"));  // the same line twice in a row is kept once
    EXPECT_FALSE(h.add("keys set-pin -p 1234"));
    EXPECT_TRUE(h.add("clock set -p 30"));
    EXPECT_TRUE(h.add("keys info"));
    EXPECT_EQ(h.lines(), (std::deque<std::string>{"keys info", "clock set -p 30", "keys info"}));
  }
  EXPECT_EQ(contents(path), "keys info\nclock set -p 30\nkeys info\n");
  EXPECT_EQ(mode_of(tmp.path() + "/state"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() + "/state/varkel"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  // The next session starts with them.
  History again(tree, path);
  EXPECT_EQ(again.lines(), (std::deque<std::string>{"keys info", "clock set -p 30", "keys info"}));
}

TEST(HistoryFile, StaysWithinItsBoundAndDropsSecretsFoundInIt) {
  test::TempDir tmp("history");
  const auto tree = fixture_tree();
  const std::string path = tmp.path() + "/history";
  {
    std::ofstream out(path);
    out << "keys set-pin -p 1234\n";
    for (std::size_t i = 0; i < kHistoryLines + 10; ++i) out << "clock set -p " << i << "\n";
  }
  History h(tree, path);
  ASSERT_EQ(h.lines().size(), kHistoryLines);
  EXPECT_EQ(h.lines().front(), "clock set -p 10");
  EXPECT_TRUE(h.add("keys info"));
  EXPECT_EQ(h.lines().size(), kHistoryLines);
  const std::string text = contents(path);
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), kHistoryLines);
  EXPECT_EQ(text.find("1234"), std::string::npos);
  EXPECT_TRUE(text.starts_with("clock set -p 11\n"));
  EXPECT_TRUE(text.ends_with("clock set -p 1009\nkeys info\n"));
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(HistoryFile, ALinkOrAnOpenDirectoryIsNeverUsed) {
  test::TempDir tmp("history");
  const auto tree = fixture_tree();
  {
    const std::string target = tmp.file("elsewhere");
    std::ofstream(target) << "untouched\n";
    ASSERT_EQ(::symlink(target.c_str(), tmp.file("history").c_str()), 0);
    History h(tree, tmp.file("history"));
    EXPECT_FALSE(h.has_file());
    EXPECT_TRUE(h.add("keys info"));  // kept in memory only
    EXPECT_EQ(contents(target), "untouched\n");
  }
  {
    const std::string dir = tmp.file("open");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    History h(tree, dir + "/history");
    EXPECT_FALSE(h.has_file());
    h.add("keys info");
    EXPECT_NE(::access((dir + "/history").c_str(), F_OK), 0);
  }
}

TEST(HistoryFile, PathFollowsTheStateDirectory) {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  const std::string saved_state = state ? state : "";
  const std::string saved_home = home ? home : "";
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_STATE_HOME", "/s", 1);
  EXPECT_EQ(history_path(), "/s/varkel/history");
  ::setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored
  EXPECT_EQ(history_path(), "/home/u/.local/state/varkel/history");
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(history_path(), "/home/u/.local/state/varkel/history");
  ::unsetenv("HOME");
  EXPECT_EQ(history_path(), std::nullopt);
  if (state) ::setenv("XDG_STATE_HOME", saved_state.c_str(), 1);
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace varkel
