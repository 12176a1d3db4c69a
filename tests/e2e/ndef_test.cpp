// The `ndef` group against the virtual key: the NDEF state read and set through the reader or,
// when the key has none, through the HID channel; the device resolution's failure records.
#include <gtest/gtest.h>

#include <memory>

#include "support/vkey_shell.hpp"

namespace varkel::test {
namespace {

std::string answer(const std::string& record) { return record + "\n\n"; }

const std::string OK = "{'SW': '9000'}";
const std::string STATE_ON = "{'SW': '9000', 'DATA': [{'APPSTATE': 1}]}";
const std::string STATE_OFF = "{'SW': '9000', 'DATA': [{'APPSTATE': 0}]}";

using NdefGroup = VkeyShellTest;

TEST_F(NdefGroup, ReadAndSetTheState) {
  start({"full"});
  EXPECT_EQ(run("ndef get_application"), answer(STATE_ON));
  // off and OFF both switch it off; without -s it is switched on.
  EXPECT_EQ(run("ndef set_application -s off"), answer(OK));
  EXPECT_EQ(run("ndef get_application"), answer(STATE_OFF));
  EXPECT_NE(vkey_->first_key().find("ndef=0"), std::string::npos);
  EXPECT_EQ(run("ndef set_application"), answer(OK));
  EXPECT_EQ(run("ndef get_application"), answer(STATE_ON));
  EXPECT_EQ(run("ndef set_application --support OFF"), answer(OK));
  EXPECT_EQ(run("ndef get_application"), answer(STATE_OFF));
  EXPECT_EQ(run("ndef set_application -s On"), answer(OK));
  EXPECT_EQ(run("ndef get_application"), answer(STATE_ON));
}

TEST_F(NdefGroup, OnlyOnAndOffAreChoices) {
  start({"full"});
  const std::string out = run("ndef set_application -s maybe");
  EXPECT_EQ(out,
            "Usage: varkel ndef set_application [OPTIONS]\n"
            "Try 'varkel ndef set_application -h' for help.\n"
            "\n"
            "Error: Invalid value for '-s' / '--support': invalid choice: maybe. (choose from ON, OFF)\n\n");
  EXPECT_NE(vkey_->first_key().find("ndef=1"), std::string::npos);
  // The help shows the choices and the default.
  const std::string help = run("ndef set_application -h");
  EXPECT_NE(help.find("-s, --support [ON|OFF]  Whether to support otp application. choose(OFF or ON)  [default: ON]"),
            std::string::npos)
      << help;
}

TEST_F(NdefGroup, KeyWithoutReaderIsReachedOverHid) {
  start({"full"});
  EXPECT_EQ(run("device set_transport -s 30"), answer(OK));
  ASSERT_TRUE(vkey_->wait_for_list("attached=yes interfaces=30"));
  EXPECT_EQ(run("ndef set_application -s OFF"), answer(OK));
  EXPECT_EQ(run("ndef get_application"), answer(STATE_OFF));
  EXPECT_NE(vkey_->first_key().find("ndef=0"), std::string::npos);
}

TEST_F(NdefGroup, FailureRecordsOfTheDeviceResolution) {
  // The FIDO-only key has no NDEF applet.
  start({"fido"});
  EXPECT_EQ(run("ndef get_application"), answer("{'SW': '80900000', 'INFO': 'This key does not have NDEF function'}"));
  EXPECT_EQ(run("ndef set_application"), answer("{'SW': '80900000', 'INFO': 'This key does not have NDEF function'}"));

  vkey_ = std::make_unique<VkeyProcess>(std::vector<std::string>{});
  shell_ = std::make_unique<ShellProcess>(vkey_->env());
  shell_->read_answer();
  EXPECT_EQ(run("ndef get_application"),
            answer("{'SW': '80900000', 'INFO': 'No security key found on external reader.'}"));

  vkey_ = std::make_unique<VkeyProcess>(std::vector<std::string>{"full", "full"});
  shell_ = std::make_unique<ShellProcess>(vkey_->env());
  shell_->read_answer();
  EXPECT_EQ(run("ndef set_application -s off"),
            answer("{'SW': '80900000', 'INFO': 'Multiple security keys on external readers detected.'}"));
  EXPECT_NE(vkey_->first_key().find("ndef=1"), std::string::npos);
}

}  // namespace
}  // namespace varkel::test
