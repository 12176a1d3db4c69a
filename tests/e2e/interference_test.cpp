// Lines that meet trouble from outside: another program on the same key, another varkel process,
// a lost answer to a PIN command, the user's Ctrl-C during a wait for a silent key.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "support/process.hpp"
#include "support/shell_texts.hpp"
#include "support/vkey_process.hpp"

namespace varkel::test {
namespace {

using namespace std::chrono_literals;

const std::string SERIAL_FIDO = "{'SW': '9000', 'INFO': '3130383533303001'}\n\n";
const std::string NO_ANSWER = "{'SW': 'FFFF', 'INFO': 'Unknown error.'}\n\n";
const std::string INTERRUPTED = "{'SW': '80900000', 'INFO': 'The operation was interrupted (Ctrl-C).'}\n\n";

// How many lines of the key's APDU record start with `head` ("CLA INS P1 P2").
int received(VkeyProcess& vkey, const std::string& head) {
  std::istringstream in(vkey.control("apdus"));
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind(head, 0) == 0;
  return n;
}

class Interference : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HAVE_VKEY) GTEST_SKIP() << "varkel-vkey is not built";
  }
};

// Another program (here a second varkel that reaches the same key under another name of its
// socket, a hard link, so no lock keeps it away) opens a CTAPHID channel while our line waits for its answer: the
// other program's INIT answer and its "busy" error reach every reader of the interface, and
// our line ignores them.
TEST_F(Interference, AnotherProgramsAnswersNeverCount) {
  VkeyProcess vkey({"fido"});
  const std::string alias = vkey.socket() + ".other";
  ASSERT_EQ(link(vkey.socket().c_str(), alias.c_str()), 0);
  ShellProcess ours(vkey.env());
  ShellProcess other({{"VARKEL_VKEY", alias}});
  ours.read_answer();
  other.read_answer();
  vkey.control("fault slow k1 3000");
  ours.write_raw("device send_apdu -c 80E3030000\n");
  std::this_thread::sleep_for(1500ms);  // our request is with the key
  other.write_raw("fido info\n");
  EXPECT_EQ(ours.read_answer(), SERIAL_FIDO);
  EXPECT_EQ(other.read_answer().rfind("{'SW': ", 0), 0u);
  unlink(alias.c_str());
}

// Two varkel processes on one key: the second one's line waits for the first one's, however
// long that takes (beyond the lock's 30 polls), and never runs inside it.
TEST_F(Interference, TwoProcessesTakeTurns) {
  VkeyProcess vkey({"fido"});
  ShellProcess first(vkey.env());
  ShellProcess second(vkey.env());
  first.read_answer();
  second.read_answer();
  vkey.control("fault slow k1 7000");
  first.write_raw("device send_apdu -c 80E3030000\n");
  std::this_thread::sleep_for(500ms);
  second.write_raw("-v\n");
  EXPECT_FALSE(second.try_read_answer(6500ms)) << "ran while the other process held the key";
  EXPECT_EQ(first.read_answer(), SERIAL_FIDO);
  EXPECT_EQ(second.read_answer(5s), VERSION);
}

// A lost answer to a PIN VERIFY is not retried: on a real card each resend costs a try. Other
// commands keep their reconnecting retries.
TEST_F(Interference, APinCommandReachesTheCardOnce) {
  VkeyProcess vkey({"ccid"});
  ShellProcess shell(vkey.env());
  shell.read_answer();
  vkey.control("fault truncated");
  EXPECT_EQ(shell.run("device send_apdu -c 0020008008313233343536FFFF"), NO_ANSWER);
  EXPECT_EQ(received(vkey, "00 20 00 80"), 1);
  EXPECT_EQ(shell.run("device send_apdu -c 80E3030000"), NO_ANSWER);
  EXPECT_EQ(received(vkey, "80 E3 03 00"), 3);
}

// Ctrl-C during the wait for a silent key ends the line within a second: one record, one
// prompt, the key's pending request cancelled, and the next line works.
TEST_F(Interference, InterruptEndsAWaitForASilentKey) {
  VkeyProcess vkey({"fido"});
  ShellProcess shell(vkey.env());
  shell.read_answer();
  vkey.control("fault silent");
  shell.write_raw("ndef get_application\n");
  std::this_thread::sleep_for(2s);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(shell.pid(), SIGINT), 0);
  EXPECT_EQ(shell.read_answer(3s), INTERRUPTED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_NE(vkey.first_key().find("cancels=1"), std::string::npos) << vkey.first_key();
  vkey.control("fault off");
  EXPECT_EQ(shell.run("-v"), VERSION);
}

// Ctrl-C while a card exchange waits for a slow key, wherever the line is (the identification,
// the listing, a raw APDU): the line ends with the interrupted record, the reader's card is let
// go on the way (its close raises nothing while the interrupt unwinds the line), and the shell
// answers the next line. The key has only its card interface, so every exchange is a card's.
class InterruptMidExchange : public Interference, public ::testing::WithParamInterface<const char*> {};

TEST_P(InterruptMidExchange, EndsTheLineAndTheShellGoesOn) {
  VkeyProcess vkey({"ccid"});
  ShellProcess shell(vkey.env());
  shell.read_answer();
  const std::string select = "device send_apdu -c 00A4040005A000000308";
  const std::string selected = shell.run(select);
  ASSERT_EQ(selected.rfind("{'SW': '9000'", 0), 0u) << selected;
  vkey.control("fault slow k1 3000");
  vkey.control("apdus clear");
  shell.write_raw(std::string(GetParam()) + "\n");
  // The key took the line's first command and holds its answer back for 3 s: interrupt now.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (vkey.control("apdus").empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_NE(vkey.control("apdus"), "") << "the line sent nothing to the key";
  ASSERT_EQ(kill(shell.pid(), SIGINT), 0);
  EXPECT_EQ(shell.read_answer(5s), INTERRUPTED);
  vkey.control("fault off");
  EXPECT_EQ(shell.run(select), selected);
}

INSTANTIATE_TEST_SUITE_P(Lines, InterruptMidExchange,
                         ::testing::Values("monitor deviceinfo", "device list",
                                           "device send_apdu -c 00A4040005A000000308"));

}  // namespace
}  // namespace varkel::test
