// `otp qr_scan` through the real shell, with QR codes made by qrencode shown on a private Xvfb
// screen. No key is attached: the command never opens one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_screen.hpp"
#include "support/xvfb_process.hpp"

namespace varkel::test {
namespace {

const std::string ALICE = "otpauth://totp/Example:alice?secret=jbswy3dpehpk3pxp&issuer=Example&period=60";
const std::string ALICE_RECORD =
    "{'SW': '9000', 'INFO': '', 'DATA': {'type': 'TOTP', 'header': 'alice', 'secret': 'JBSWY3DPEHPK3PXP', "
    "'issuer': 'Example', 'algorithm': 'SHA1', 'digits': '6', 'period': '60'}}";
const std::string BOB = "otpauth://hotp/Bob?secret=ABC&counter=5";
const std::string BOB_RECORD =
    "{'SW': '9000', 'INFO': '', 'DATA': {'type': 'HOTP', 'header': 'Bob', 'secret': 'ABC', 'issuer': '', "
    "'algorithm': 'SHA1', 'digits': '6', 'period': '30'}}";
const std::string NONE_RECORD = "{'SW': '80900000', 'INFO': 'No valid QR code scanned', 'DATA': ''}";
const std::string SEVERAL_RECORD = "{'SW': '80900000', 'INFO': 'Scan to multiple valid QR codes', 'DATA': ''}";

std::string failure(const std::string& info) { return "{'SW': '80900000', 'INFO': '" + info + "', 'DATA': ''}"; }
std::string lost(const std::string& display) {
  return failure("The screen cannot be captured: the connection to display " + display + " was lost.");
}
std::string refused(const std::string& display) {
  return failure("The screen cannot be captured: display " + display + " cannot be opened.");
}

// The shell's environment: this display ("" for none) and no key.
std::map<std::string, std::string> env(const std::string& display) {
  return {{"DISPLAY", display}, {"VARKEL_VKEY", ""}};
}

// An answer as the shell writes it: the record, then an empty line.
std::string answer(const std::string& record) { return record + "\n\n"; }

class QrScan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("Xvfb") || !on_path("qrencode")) GTEST_SKIP() << "Xvfb and qrencode are needed";
  }

  // A PNG of the code of `text` in the test's directory.
  std::string code(const std::string& text, int scale = 6) {
    const std::string path = dir_.file("code" + std::to_string(++codes_) + ".png");
    qrencode_png(text, path, scale);
    return path;
  }

  TempDir dir_{"qr"};
  int codes_ = 0;
};

TEST_F(QrScan, TheRecordFollowsTheCodesOnTheScreen) {
  XvfbProcess x(1280, 800);
  ShellProcess shell(env(x.display()));
  shell.read_answer();
  const std::string alice = code(ALICE);
  const struct {
    const char* what;
    std::vector<Placement> shown;
    std::string record;
  } cases[] = {
      {"one code", {{alice, 100, 100}}, ALICE_RECORD},
      {"two identical codes", {{alice, 100, 100}, {alice, 700, 300}}, SEVERAL_RECORD},
      {"no code", {}, NONE_RECORD},
      {"a code that is not otpauth", {{code("https://example.com/totp?secret=ABC"), 300, 200}}, NONE_RECORD},
      {"an otpauth code beside another", {{code("hello"), 40, 40}, {code(BOB), 600, 400}}, BOB_RECORD},
      {"a TOTP host in capitals", {{code("otpauth://TOTP/a?secret=ABC"), 100, 100}}, NONE_RECORD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    show_on_root(x.display(), c.shown);
    EXPECT_EQ(shell.run("otp qr_scan"), answer(c.record));
  }
}

TEST_F(QrScan, FindsASmallCodeInTheCornerOfALargeScreen) {
  XvfbProcess x(1920, 1080);
  const std::string small = code(ALICE, 2);  // 2 pixels a module: about 100 x 100
  show_on_root(x.display(), {{small, 1920 - 110, 1080 - 110}});
  ShellProcess shell(env(x.display()));
  shell.read_answer();
  EXPECT_EQ(shell.run("otp qr_scan"), answer(ALICE_RECORD));
}

// Screens whose pixels are not 8 bits a channel in 32-bit words go through the general
// conversion: 5-6-5 bits at depth 16, 10 bits a channel at depth 30.
TEST_F(QrScan, ReadsScreensOfOtherDepths) {
  const std::string alice = code(ALICE, 3);
  for (const unsigned depth : {16u, 30u}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    XvfbProcess x(800, 600, depth);
    show_on_root(x.display(), {{alice, 300, 200}});
    ShellProcess shell(env(x.display()));
    shell.read_answer();
    EXPECT_EQ(shell.run("otp qr_scan"), answer(ALICE_RECORD));
  }
}

TEST_F(QrScan, WithoutADisplayTheShellAnswersAndGoesOn) {
  const std::string alice = code(ALICE);
  {
    ShellProcess shell(env(""));
    shell.read_answer();
    EXPECT_EQ(shell.run("otp qr_scan"),
              answer(failure("The screen cannot be captured: there is no display (DISPLAY is not set).")));
    EXPECT_EQ(shell.run("otp qr_scan -i " + alice), answer(ALICE_RECORD));
  }
  // A display where no server listens. Xvfb -displayfd counts up from 0, so servers of tests
  // running beside this one stay far below.
  int number = 4000;
  while (::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0 ||
         ::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) {
    ++number;
  }
  const std::string gone = ":" + std::to_string(number);
  ShellProcess shell(env(gone));
  shell.read_answer();
  EXPECT_EQ(shell.run("otp qr_scan"), answer(refused(gone)));
  EXPECT_EQ(shell.run("otp qr_scan"), answer(refused(gone)));
  EXPECT_EQ(shell.run("otp qr_scan -i " + alice), answer(ALICE_RECORD));
}

// The server dies at some point of a capture (before, during or after it): whatever the moment,
// the line gets one record and the shell answers the next line.
TEST_F(QrScan, AServerKilledDuringTheSessionDoesNotEndTheShell) {
  const std::string alice = code(ALICE);
  for (const int delay_ms : {0, 1, 2, 3, 4, 6, 10, 20}) {
    SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " ms");
    XvfbProcess x(1920, 1080);
    show_on_root(x.display(), {{alice, 100, 100}});
    ShellProcess shell(env(x.display()));
    shell.read_answer();
    ASSERT_EQ(shell.run("otp qr_scan"), answer(ALICE_RECORD));
    shell.write_raw("otp qr_scan\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const std::string display = x.display();
    x.kill();
    const std::string got = shell.read_answer();
    EXPECT_TRUE(got == answer(ALICE_RECORD) || got == answer(lost(display)) || got == answer(refused(display))) << got;
    // A test running beside this one may start a server on the freed number meanwhile.
    const std::string next = shell.run("otp qr_scan");
    EXPECT_TRUE(next == answer(refused(display)) || next == answer(NONE_RECORD)) << next;
    EXPECT_EQ(shell.run("otp qr_scan --image " + alice), answer(ALICE_RECORD));
  }
}

TEST_F(QrScan, ReadsAPngFileWithTheSameRules) {
  ShellProcess shell(env(""));
  shell.read_answer();
  EXPECT_EQ(shell.run("otp qr_scan --image " + code(ALICE)), answer(ALICE_RECORD));
  EXPECT_EQ(shell.run("otp qr_scan -i " + code("otpauth://totp/a?secret=A")),
            answer("{'SW': '9000', 'INFO': '', 'DATA': {'type': 'TOTP', 'header': 'a', 'secret': 'A', 'issuer': '', "
                   "'algorithm': 'SHA1', 'digits': '6', 'period': '30'}}"));
  EXPECT_EQ(shell.run("otp qr_scan -i " + code("not otpauth")), answer(NONE_RECORD));

  const std::string missing = dir_.file("missing.png");
  EXPECT_EQ(shell.run("otp qr_scan -i " + missing),
            answer(failure("The picture " + missing + " cannot be read: No such file or directory.")));
  const std::string text = dir_.file("text.png");
  std::ofstream(text) << "not a picture\n";
  EXPECT_EQ(shell.run("otp qr_scan -i " + text),
            answer(failure("The picture " + text + " cannot be read: Not a PNG file.")));
}

}  // namespace
}  // namespace varkel::test
