// The `device` and `ndef` groups with PC/SC on the real pcsc-lite: the virtual key serves its
// card to a private pcscd through vpcd, and varkel reaches it as it reaches a real reader (whose
// name ends in " 00 00"). Answers are compared as whole records.
#include <gtest/gtest.h>

#include <memory>

#include "support/pcscd_process.hpp"
#include "support/process.hpp"

namespace varkel::test {
namespace {

std::string answer(const std::string& record) { return record + "\n\n"; }

const std::string OK = "{'SW': '9000'}";

std::string listing(const std::string& transports, const std::string& applications) {
  return "{'SW': '9000', 'DATA': {'TRANSPORT': '" + transports + "', 'APPLICATION': '" + applications + "'}}";
}

class ThroughPcscd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HAVE_VKEY) GTEST_SKIP() << "varkel-vkey is not built";
    if (auto why = PcscdProcess::unavailable()) GTEST_SKIP() << *why;
  }
  void start(const std::vector<std::string>& profiles, int cards) {
    pcscd_ = std::make_unique<PcscdProcess>(cards > 1 ? 2 : 1);
    vkey_ = std::make_unique<VkeyOnPcscd>(*pcscd_, profiles);
    ASSERT_TRUE(pcscd_->wait_for_cards(cards)) << "pcscd log: " << pcscd_->log();
    shell_ = std::make_unique<ShellProcess>(pcscd_->env(vkey_->socket()));
    shell_->read_answer();
  }
  std::string run(const std::string& line) { return shell_->run(line); }

  std::unique_ptr<PcscdProcess> pcscd_;
  std::unique_ptr<VkeyOnPcscd> vkey_;
  std::unique_ptr<ShellProcess> shell_;
};

TEST_F(ThroughPcscd, SendApdu) {
  start({"full"}, 1);
  // SELECT of the FIDO applet answers "U2F_V2".
  EXPECT_EQ(run("device send_apdu -c \"00 A4 04 00 08 A0 00 00 06 47 2F 00 01\""),
            answer("{'SW': '9000', 'INFO': '5532465F5632'}"));
  EXPECT_EQ(run("device send_apdu -c 00A4040007D2760000850101"), answer("{'SW': '9000', 'INFO': ''}"));
  EXPECT_EQ(run("device send_apdu -c 80E3030000"), answer("{'SW': '9000', 'INFO': '0000085820260001'}"));
  EXPECT_EQ(run("device send_apdu -c 80E2050001"), answer("{'SW': '6D00', 'INFO': 'Invalid instruction.'}"));
  EXPECT_EQ(run("device send_apdu -c 00A4040005F000000000"),
            answer("{'SW': '6A82', 'INFO': 'Application not found.'}"));
  EXPECT_EQ(run("device send_apdu -c 00A4ZZ"), answer("{'SW': 'FFFF', 'INFO': 'Unknown error.'}"));
}

TEST_F(ThroughPcscd, AnswersInPiecesAreFetchedWithGetResponse) {
  // The R21 cuts answers longer than 16 bytes into 61xx pieces; neither pcsc-lite nor vpcd fetches
  // them, the channel does: the 42-byte CPLC arrives whole.
  start({"r21"}, 1);
  EXPECT_EQ(run("device send_apdu -c 80CA9F7F00"),
            answer("{'SW': '9000', 'INFO': '47905020D0205231000452400856D021" + std::string(52, '0') + "'}"));
}

TEST_F(ThroughPcscd, ListAndSetApplication) {
  start({"full"}, 1);
  EXPECT_EQ(run("device list"), answer(listing("CCID+FIDO+OTP", "FIDO2U2F+NDEF+OPENPGP+OTP+PIV")));
  EXPECT_EQ(run("device set_application -s 5"), answer(OK));
  EXPECT_NE(vkey_->first_key().find("fido=2 piv=1 openpgp=0 ndef=0"), std::string::npos) << vkey_->first_key();
  EXPECT_EQ(run("device list"), answer(listing("CCID+FIDO+OTP", "FIDO2+OTP+PIV")));
  EXPECT_EQ(run("device set_application -s 63"), answer(OK));
  EXPECT_NE(vkey_->first_key().find("fido=3 piv=1 openpgp=1 ndef=1"), std::string::npos) << vkey_->first_key();
}

TEST_F(ThroughPcscd, ReaderOnlyKey) {
  // No HID at all: everything goes through pcscd.
  start({"ccid"}, 1);
  EXPECT_EQ(run("device list"), answer(listing("CCID", "NDEF+OPENPGP+PIV")));
  EXPECT_EQ(run("device set_application -s 4"), answer(OK));
  EXPECT_NE(vkey_->first_key().find("piv=1 openpgp=0 ndef=0"), std::string::npos) << vkey_->first_key();
  EXPECT_EQ(run("device list"), answer(listing("CCID", "PIV")));
}

TEST_F(ThroughPcscd, NdefGetAndSet) {
  start({"full"}, 1);
  EXPECT_EQ(run("ndef get_application"), answer("{'SW': '9000', 'DATA': [{'APPSTATE': 1}]}"));
  EXPECT_EQ(run("ndef set_application -s off"), answer(OK));
  EXPECT_EQ(run("ndef get_application"), answer("{'SW': '9000', 'DATA': [{'APPSTATE': 0}]}"));
  EXPECT_NE(vkey_->first_key().find("ndef=0"), std::string::npos) << vkey_->first_key();
  EXPECT_EQ(run("ndef set_application"), answer(OK));
  EXPECT_EQ(run("ndef get_application"), answer("{'SW': '9000', 'DATA': [{'APPSTATE': 1}]}"));
}

TEST_F(ThroughPcscd, TwoKeysOnTheTwoSlots) {
  // Readers " 00 00" and " 00 01" of one vpcd entry: two key readers.
  start({"full", "full"}, 2);
  EXPECT_EQ(run("device send_apdu -c 80E3030000"),
            answer("{'SW': '80900003', 'INFO': 'Multiple VqKeys on external readers detected.'}"));
  EXPECT_EQ(run("ndef get_application"),
            answer("{'SW': '80900000', 'INFO': 'Multiple security keys on external readers detected.'}"));
}

}  // namespace
}  // namespace varkel::test
