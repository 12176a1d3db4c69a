// varkel.exe, the Windows build, under Wine: against the virtual key over TCP it answers every
// line with the same records as the Linux build, its card reader path goes through Wine's
// winscard to a real pcscd as the Linux build's goes through pcsc-lite, `otp qr_scan` reads the
// screen with GDI (Wine's desktop on a private Xvfb) as the Linux build reads it with Xlib, and
// two varkel.exe processes share the device lock as two Linux processes do, and a console
// takes and shows text in any script.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/pcscd_process.hpp"
#include "support/process.hpp"
#include "support/shell_texts.hpp"
#include "support/temp_dir.hpp"
#include "support/vkey_process.hpp"
#include "support/x11_screen.hpp"
#include "support/xvfb_process.hpp"
#include "windows/wine.hpp"

namespace varkel::test {
namespace {

using namespace std::chrono_literals;

// Lines of every group, on every channel: the HID and CCID listing, raw APDUs, CTAP2 with a PIN,
// the NDEF and OTP applets, PIV's PIN, the model's identification, and the shell's own errors.
const std::vector<std::string> LINES = {
    "-v",
    "bogus",
    "fido 'unclosed",
    "device list",
    "device send_apdu -c 00A4040008A0000006472F0001",
    "device send_apdu -c 00A4ZZ",
    "fido info",
    "fido get_pin_retries",
    "fido set-pin -p 1234",
    "fido change-pin -p 1234 -n 43210",
    "fido get_pin_retries",
    "fido change-pin -p 1111 -n 43210",
    "ndef get_application",
    "ndef set_application -s off",
    "ndef get_application",
    "otp list",
    "otp put -s 0 -k 3132333435363738393031323334353637383930 -a SHA1 -t HOTP -n hotp-rfc",
    "otp calc -s 0 -t hotp -n hotp-rfc",
    "otp calc -s 0 -t hotp -n hotp-rfc",
    "otp list",
    "otp get_language",
    "piv change-pin -p 000000 -n 654321",
    "piv change-pin -p 123456 -n 654321",
    "device set_application -s 5",
    "device list",
    "device set_application -s 63",
    "otp set_language -c fr",
    "otp get_language",
    "piv select",
    "fido get-resident-credentials -p 43210",
    "monitor deviceinfo",
};

class WindowsBuild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HAVE_VKEY) return;
    try {
      wine_ = new WineSession();
    } catch (const std::exception& e) {
      wine_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete wine_;
    wine_ = nullptr;
  }
  void SetUp() override {
    if (!HAVE_VKEY) GTEST_SKIP() << "varkel-vkey is not built";
    // Wine that does not start is a failure here, not a reason to skip: this build was given
    // varkel.exe and found Wine.
    ASSERT_NE(wine_, nullptr) << wine_error_;
  }

  // A shell of the Windows build on this key.
  static std::unique_ptr<ShellProcess> windows_shell(const VkeyProcess& key) {
    return std::make_unique<ShellProcess>(wine_->env(key.tcp_env()), WINE_PROGRAM, std::vector<std::string>{WINDOWS_EXE});
  }

  // The start and every line's answer, each binary against a key of its own in the same state.
  static std::vector<std::string> answers(bool windows) {
    VkeyProcess key({"full"}, VkeyProcess::Listen::Tcp);
    std::unique_ptr<ShellProcess> shell = windows ? windows_shell(key) : std::make_unique<ShellProcess>(key.tcp_env());
    std::vector<std::string> out{shell->read_answer()};
    for (const std::string& line : LINES) out.push_back(shell->run(line));
    return out;
  }

  static WineSession* wine_;
  static std::string wine_error_;
};

WineSession* WindowsBuild::wine_ = nullptr;
std::string WindowsBuild::wine_error_;

TEST_F(WindowsBuild, AnswersEveryLineAsTheLinuxBuildDoes) {
  const std::vector<std::string> linux_answers = answers(false);
  const std::vector<std::string> windows_answers = answers(true);
  ASSERT_EQ(windows_answers.size(), linux_answers.size());
  EXPECT_EQ(windows_answers[0], linux_answers[0]) << "the shell's start";
  for (std::size_t i = 0; i < LINES.size(); ++i) EXPECT_EQ(windows_answers[i + 1], linux_answers[i + 1]) << LINES[i];
  // The lines reached the key: this is no pair of equal failures.
  EXPECT_NE(windows_answers[4].find("CCID+FIDO+OTP"), std::string::npos) << windows_answers[4];
  EXPECT_EQ(windows_answers[9], "{'SW': '9000'}\n\n");
  EXPECT_NE(windows_answers.back().find("'SERIAL_NUMBER'"), std::string::npos) << windows_answers.back();
}

// A key with nothing but its card reader, served to a private pcscd through vpcd: the Windows
// build reaches it through winscard (Wine's, which speaks to pcsc-lite) with the same records.
TEST_F(WindowsBuild, TheCardReaderPathGoesThroughWinscard) {
  if (auto why = PcscdProcess::unavailable()) GTEST_SKIP() << *why;
  if (!wine_->has_pcsc_bridge())
    GTEST_SKIP() << "this Wine's winscard.dll is a stub (it has no Unix side that reaches pcsc-lite)";
  PcscdProcess pcscd(1);
  VkeyOnPcscd key(pcscd, {"ccid"}, 100, VkeyProcess::Listen::SocketAndTcp);
  ASSERT_TRUE(pcscd.wait_for_cards(1)) << "pcscd log: " << pcscd.log();
  auto env = key.tcp_env();
  env["VARKEL_PCSC"] = "system";
  env["PCSCLITE_CSOCK_NAME"] = pcscd.csock();
  const std::vector<std::string> lines = {"device list", "device send_apdu -c 80E3030000",
                                          "device send_apdu -c 00A4040005F000000000", "ndef get_application",
                                          "piv change-pin -p 000000 -n 654321", "monitor deviceinfo"};
  auto run_all = [&](ShellProcess& shell) {
    std::vector<std::string> out{shell.read_answer()};
    for (const std::string& line : lines) out.push_back(shell.run(line));
    return out;
  };
  ShellProcess linux_shell(env);
  const auto linux_answers = run_all(linux_shell);
  ShellProcess windows_shell(wine_->env(env), WINE_PROGRAM, std::vector<std::string>{WINDOWS_EXE});
  const auto windows_answers = run_all(windows_shell);
  ASSERT_EQ(windows_answers.size(), linux_answers.size());
  for (std::size_t i = 1; i < linux_answers.size(); ++i)
    EXPECT_EQ(windows_answers[i], linux_answers[i]) << lines[i - 1];
  EXPECT_EQ(linux_answers[1], "{'SW': '9000', 'DATA': {'TRANSPORT': 'CCID', 'APPLICATION': 'NDEF+OPENPGP+PIV'}}\n\n");
}

// The screen scan: GDI's capture of Wine's desktop, which is the root window of a private Xvfb
// (in a prefix of its own, made on that display), and zbar's DLL beside varkel.exe give the
// records the Linux build gives for the same screen.
TEST_F(WindowsBuild, ScansTheScreenThroughGdi) {
  if (!on_path("Xvfb") || !on_path("qrencode")) GTEST_SKIP() << "Xvfb and qrencode are needed";
  TempDir dir("wine-qr");
  XvfbProcess x(1024, 768);
  const std::string totp = dir.file("totp.png"), other = dir.file("other.png");
  qrencode_png("otpauth://totp/Example:alice@example.com?secret=JBSWY3DPEHPK3PXP&issuer=Example", totp);
  qrencode_png("https://example.com/not-otpauth", other);
  const std::map<std::string, std::string> env = {{"DISPLAY", x.display()}, {"VARKEL_VKEY", ""}};
  ShellProcess linux_shell(env);
  WineSession wine(x.display());  // a prefix whose desktop is this display
  ShellProcess windows_shell(wine.env(env), WINE_PROGRAM, std::vector<std::string>{WINDOWS_EXE});
  linux_shell.read_answer();
  windows_shell.read_answer(120s);
  const struct {
    const char* what;
    std::vector<Placement> shown;
  } screens[] = {{"a TOTP code", {{totp, 200, 150}}}, {"no code", {}}, {"a code that is not otpauth", {{other, 500, 300}}}};
  for (const auto& screen : screens) {
    SCOPED_TRACE(screen.what);
    show_on_root(x.display(), screen.shown);
    const std::string expected = linux_shell.run("otp qr_scan");
    EXPECT_EQ(windows_shell.run("otp qr_scan", 120s), expected);
  }
  show_on_root(x.display(), {{totp, 200, 150}});
  EXPECT_NE(windows_shell.run("otp qr_scan").find("JBSWY3DPEHPK3PXP"), std::string::npos);
}

// One varkel.exe waits for the key while the line of another holds it: here a FIDO reset that
// waits for a touch nobody gives, until the key is told to take one.
TEST_F(WindowsBuild, TwoProcessesShareTheDeviceLock) {
  VkeyProcess key({"full"}, VkeyProcess::Listen::Tcp);
  auto holder = windows_shell(key);
  auto waiter = windows_shell(key);
  holder->read_answer();
  waiter->read_answer();
  key.control("touch never");
  holder->write_raw("fido reset\n");
  std::this_thread::sleep_for(2s);  // the reset is waiting for its touch, holding the lock
  waiter->write_raw("-v\n");
  EXPECT_FALSE(waiter->try_read_answer(5s)) << "answered while another process held the lock";
  key.control("touch now");
  EXPECT_EQ(holder->read_answer(45s).rfind("{'SW': ", 0), 0u);
  EXPECT_EQ(waiter->read_answer(10s), VERSION);
  // And the lock is free again for the holder's next line.
  EXPECT_EQ(holder->run("-v", 10s), VERSION);
}

// At a console (here Wine's, on a pseudo-terminal in UTF-8), what is typed reaches the shell as
// UTF-8 and the answer shows as typed, whatever the console's own code page: the word comes back
// in the usage error as it was typed.
TEST_F(WindowsBuild, TheConsoleTakesAndShowsTextInAnyScript) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : wine_->env({{"LANG", "C.UTF-8"}, {"TERM", "xterm"}})) {
    entries.push_back(name + "=" + value);
  }
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (name != "WINEPREFIX" && name != "WINEDEBUG" && name != "WINEDLLOVERRIDES" && name != "DISPLAY" &&
        name != "LANG" && name != "TERM" && name != "VARKEL_VKEY" && name.rfind("LC_", 0) != 0) {
      entries.push_back(entry);
    }
  }
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(WINE_PROGRAM), const_cast<char*>(WINDOWS_EXE), nullptr};
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 200;
  int terminal = -1;
  pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(WINE_PROGRAM, argv, envp.data());
    ::_exit(127);
  }
  std::string shown;
  auto read_until = [&](const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (shown.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{terminal, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(terminal, buf, sizeof buf);
      if (n <= 0) break;
      shown.append(buf, static_cast<std::size_t>(n));
    }
    return shown.find(text) != std::string::npos;
  };
  // The prompt after the root help, whose last line is the monitor group's; then the console
  // has the terminal (keys typed before that are the terminal's own line, echoed by it).
  ASSERT_TRUE(read_until("Start or end monitor thread.")) << shown;
  ASSERT_TRUE(read_until(">>>")) << shown;
  termios mode{};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (::tcgetattr(terminal, &mode) == 0 && (mode.c_lflag & ICANON) != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(mode.c_lflag & ICANON, 0u) << "the console never took the terminal";
  shown.clear();
  // Two- and three-byte sequences. (Not one of four: Wine 8's console on a terminal shows each
  // half of a surrogate pair as U+FFFD, its own echo of the typed line too.)
  const std::string word = "\xc3\xa9\xe4\xb8\xadx";  // "é", U+4E2D, "x"
  const std::string line = "fido " + word + "\r";
  ASSERT_EQ(::write(terminal, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_TRUE(read_until("Error: No such command '" + word + "'.")) << shown;
  ::close(terminal);
  stop(pid);
}

}  // namespace
}  // namespace varkel::test
