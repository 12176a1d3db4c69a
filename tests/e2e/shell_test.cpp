/*
 * Drives the shell through pipes and compares its answers byte for byte: help texts, version,
 * usage errors, odd input and the ways a session ends. Each test starts its own shell process and
 * first takes the start-up help off the output, because later answers are matched in order and one
 * left unread would shift them all. Tests that provoke errors finish with a plain version line,
 * which shows that the shell still runs and that its answers are still in step.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/process.hpp"
#include "support/shell_texts.hpp"

namespace varkel::test {
namespace {

// Both `path` and `args` bring their own leading blank, or are empty: " fido" with " COMMAND
// [ARGS]..." gives "Usage: varkel fido [OPTIONS] COMMAND [ARGS]...", and an empty `path` stands
// for the root command. The closing empty line is part of the answer.
std::string usage_error(const std::string& path, const std::string& args, const std::string& reason) {
  return "Usage: varkel" + path + " [OPTIONS]" + args + "\nTry 'varkel" + path + " -h' for help.\n\nError: " + reason +
         "\n\n";
}

TEST(Shell, FirstOutputIsTheRootHelpAndAPrompt) {
  ShellProcess shell;
  EXPECT_EQ(shell.read_answer(), ROOT_HELP + "\n");
  // An empty line, -h and --help print the same help again.
  EXPECT_EQ(shell.run(""), ROOT_HELP + "\n");
  EXPECT_EQ(shell.run("-h"), ROOT_HELP + "\n");
  EXPECT_EQ(shell.run("--help"), ROOT_HELP + "\n");
}

TEST(Shell, VersionAndGroupHelp) {
  ShellProcess shell;
  shell.read_answer();
  EXPECT_EQ(shell.run("-v"), VERSION);
  EXPECT_EQ(shell.run("--version"), VERSION);
  const std::string ndef_help =
      "Usage: varkel ndef [OPTIONS] COMMAND [ARGS]...\n"
      "\n"
      "  Manage the NDEF applications.\n"
      "\n"
      "Options:\n"
      "  -h, --help  Show this message and exit.\n"
      "\n"
      "Commands:\n"
      "  get_application  Get NDEF enable or disable state.\n"
      "  set_application  Set NDEF enable or disable state. default enable state.\n\n";
  EXPECT_EQ(shell.run("ndef -h"), ndef_help);
  EXPECT_EQ(shell.run("ndef --help"), ndef_help);
  // "monitor" alone (no blank after it) is a group line like any other.
  EXPECT_EQ(shell.run("monitor"),
            "Usage: varkel monitor [OPTIONS] COMMAND [ARGS]...\n\n  Start or end monitor thread.\n\nOptions:\n"
            "  -h, --help  Show this message and exit.\n\nCommands:\n"
            "  start       Start monitor thread.\n"
            "  stop        End monitor thread.\n"
            "  deviceinfo  Get detail  deviceinfo.\n\n");
  const std::string device_help = shell.run("device");
  // Cutting at the line break before "Options:" keeps the one that ends the description, hence the
  // single "\n" at the end of the expected text.
  EXPECT_EQ(device_help.substr(0, device_help.find("\nOptions:")),
            "Usage: varkel device [OPTIONS] COMMAND [ARGS]...\n\n"
            "  Enable or disable applications or transport protocol.\n"
            "  The applications or transport protocol may be enabled and disabled independently.\n");
}

TEST(Shell, UsageErrorsAndUnsplittableLinesKeepTheShellAlive) {
  ShellProcess shell;
  shell.read_answer();
  const std::string group = " COMMAND [ARGS]...";
  EXPECT_EQ(shell.run("bogus"), usage_error("", group, "No such command 'bogus'."));
  // Only the bare word ends the shell: with a blank after it, or in capitals, it is looked up as a
  // command, and the error shows it without the blank.
  EXPECT_EQ(shell.run("exit "), usage_error("", group, "No such command 'exit'."));
  EXPECT_EQ(shell.run("EXIT"), usage_error("", group, "No such command 'EXIT'."));
  EXPECT_EQ(shell.run("fido nothing"), usage_error(" fido", group, "No such command 'nothing'."));
  EXPECT_EQ(shell.run("piv --what"), usage_error(" piv", group, "No such option: --what"));
  EXPECT_EQ(shell.run("fido set-pin -p 'unclosed"), "Error: No closing quotation\n\n");
  EXPECT_EQ(shell.run("\"also unclosed"), "Error: No closing quotation\n\n");
  EXPECT_EQ(shell.run("-v"), VERSION);
}

// An option the command lacks is what the usage error names, before the value after it is
// taken for an argument (here a file to read); the value, a management key, is never shown.
TEST(Shell, AnOptionTheCommandLacksIsReportedWithoutItsValue) {
  ShellProcess shell;
  shell.read_answer();
  const std::string key = "010203040506070801020304050607080102030405060708";
  const std::string csr = " piv generate-csr";
  const std::string args = " SLOT PUBLIC-KEY CSR";
  EXPECT_EQ(shell.run("piv generate-csr 82 -p 123456 -k " + key + " g82.pem r.csr -s x"),
            usage_error(csr, args, "No such option: -k"));
  // With the value glued to the short flag, only "-k" may be named; in the long form below, the
  // name stops at the equals sign.
  EXPECT_EQ(shell.run("piv generate-csr 82 -k" + key + " g82.pem r.csr -s x"),
            usage_error(csr, args, "No such option: -k"));
  EXPECT_EQ(shell.run("piv generate-csr --management-key=" + key + " 82 g82.pem r.csr"),
            usage_error(csr, args, "No such option: --management-key"));
  // "--pi" is not accepted as a short form of "--pin", and it is reported ahead of the surplus
  // word "stray".
  EXPECT_EQ(shell.run("fido set-pin -p 123456 stray --pi 654321"),
            usage_error(" fido set-pin", "", "No such option: --pi"));
}

TEST(Shell, HugeAndBinaryLines) {
  ShellProcess shell;
  shell.read_answer();
  const std::string huge(1 << 20, 'x');
  EXPECT_EQ(shell.run(huge), usage_error("", " COMMAND [ARGS]...", "No such command '" + huge + "'."));
  // Bytes that are not UTF-8 are never echoed raw; NUL and control bytes end nothing.
  EXPECT_EQ(shell.run("\xff\xfe"),
            usage_error("", " COMMAND [ARGS]...", "No such command '\xEF\xBF\xBD\xEF\xBF\xBD'."));
  // The length is given because construction from the literal alone would stop at the NUL and
  // leave "fi".
  const std::string with_nul("fi\0do", 5);
  EXPECT_EQ(shell.run(with_nul), usage_error("", " COMMAND [ARGS]...", "No such command '" + with_nul + "'."));
  EXPECT_EQ(shell.run("-v\r"), VERSION);  // a line end written as CR LF
  EXPECT_EQ(shell.run("-v"), VERSION);
}

TEST(Shell, ExitEndsWithStatusZero) {
  ShellProcess shell;
  shell.read_answer();
  // Both lines go out in one write, so "-v" is already waiting when "exit" runs; the empty rest
  // shows that it was not executed and that no further prompt came.
  shell.write_raw("exit\n-v\n");
  EXPECT_EQ(shell.wait_exit(), 0);
  EXPECT_EQ(shell.read_rest(), "");
}

TEST(Shell, EndOfInputEndsWithStatusZero) {
  ShellProcess shell;
  shell.read_answer();
  shell.write_raw("-v");  // a last line without a line end still runs
  shell.close_input();
  // The prompt after the version is printed before the shell finds the input at its end.
  EXPECT_EQ(shell.read_rest(), VERSION + ">>>");
  EXPECT_EQ(shell.wait_exit(), 0);
}

TEST(Shell, InterruptWhileWaitingIsIgnored) {
  ShellProcess shell;
  shell.read_answer();
  ASSERT_EQ(kill(shell.pid(), SIGINT), 0);
  EXPECT_EQ(shell.read_answer(std::chrono::seconds(5)), "");  // the prompt comes again
  EXPECT_EQ(shell.run("-v"), VERSION);
}

}  // namespace
}  // namespace varkel::test
