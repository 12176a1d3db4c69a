// scripts/start-shell.sh, the part of scripts/run.sh that starts the shell of a build (with a
// virtual key when no real key is attached), run as a terminal runs it: in a process group of its
// own, which the terminal's Ctrl-C reaches as a whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace varkel::test {
namespace {

using namespace std::chrono_literals;

TEST(Launcher, TheVirtualKeyOutlivesTheTerminalsCtrlCAndEndsWithTheShell) {
  if (!HAVE_VKEY) GTEST_SKIP() << "varkel-vkey is not built";
  // The build the tests run: <build>/src/varkel and <build>/vkey/varkel-vkey.
  const std::string build = std::filesystem::path(VARKEL_PROGRAM).parent_path().parent_path().string();
  TempDir tmp("launcher");
  const std::map<std::string, std::string> env{{"VARKEL_VKEY", ""}, {"TMPDIR", tmp.path()}};
  ShellProcess shell(env, "bash", {VARKEL_LAUNCHER, build}, true);
  // Whatever happens below, nothing of the group outlives the test.
  struct EndGroup {
    pid_t group;
    ~EndGroup() { ::kill(-group, SIGTERM); }
  } end_group{shell.pid()};

  const std::string first = shell.read_answer();
  std::smatch socket;
  if (!std::regex_search(first, socket, std::regex("--socket (\\S+) list\\)"))) {
    GTEST_SKIP() << "a real key is attached; the launcher started no virtual key: " << first;
  }
  const std::string line = "device send_apdu -c 00A4040005A000000308";
  const std::string selected = shell.run(line);
  ASSERT_EQ(selected.rfind("{'SW': '9000'", 0), 0u) << selected;

  // Ctrl-C at the prompt: the shell shows the prompt again, and the key still answers.
  ASSERT_EQ(::kill(-shell.pid(), SIGINT), 0);
  EXPECT_EQ(shell.read_answer(5s), "");
  EXPECT_EQ(shell.run(line), selected);

  // The shell ends, and the key with it: its directory is gone.
  const std::string dir = std::filesystem::path(socket[1].str()).parent_path().string();
  EXPECT_TRUE(std::filesystem::exists(dir));
  shell.write_raw("exit\n");
  EXPECT_EQ(shell.wait_exit(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir)) << dir;
}

}  // namespace
}  // namespace varkel::test
