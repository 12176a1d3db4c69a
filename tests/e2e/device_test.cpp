// The `device` group against the virtual key: raw APDUs, the interface switch, the applet
// switches and the listing, each answer compared as a whole record.
#include <gtest/gtest.h>

#include <memory>

#include "support/vkey_shell.hpp"

namespace varkel::test {
namespace {

// A record as the shell writes it: the record line and the empty line after every answer.
std::string answer(const std::string& record) { return record + "\n\n"; }

const std::string NO_KEY = "{'SW': '80900001', 'INFO': 'No DaZaz found on external reader.'}";
const std::string MULTIPLE = "{'SW': '80900003', 'INFO': 'Multiple VqKeys on external readers detected.'}";
const std::string OK = "{'SW': '9000'}";

std::string listing(const std::string& transports, const std::string& applications) {
  return "{'SW': '9000', 'DATA': {'TRANSPORT': '" + transports + "', 'APPLICATION': '" + applications + "'}}";
}

using DeviceGroup = VkeyShellTest;

// The FIDO applet's SELECT answers its version text "U2F_V2".
const std::string SELECT_FIDO = "00A4040008A0000006472F0001";
const std::string U2F_V2 = "{'SW': '9000', 'INFO': '5532465F5632'}";

TEST_F(DeviceGroup, SendApduOverTheReader) {
  start({"full"});
  EXPECT_EQ(run("device send_apdu -c " + SELECT_FIDO), answer(U2F_V2));
  // Blanks inside the text are removed before sending.
  EXPECT_EQ(run("device send_apdu -c \"00 A4 04 00 08 A0 00 00 06 47 2F 00 01\""), answer(U2F_V2));
  // Success without answer data still carries an (empty) INFO.
  EXPECT_EQ(run("device send_apdu -c 00A4040007D2760000850101"), answer("{'SW': '9000', 'INFO': ''}"));
  EXPECT_EQ(run("device send_apdu -c 80E2050001"), answer("{'SW': '6D00', 'INFO': 'Invalid instruction.'}"));
  EXPECT_EQ(run("device send_apdu -c 00A4040005F000000000"),
            answer("{'SW': '6A82', 'INFO': 'Application not found.'}"));
  // The reader channel cannot send text that is not hexadecimal: every try fails.
  EXPECT_EQ(run("device send_apdu -c 00A4ZZ"), answer("{'SW': 'FFFF', 'INFO': 'Unknown error.'}"));
  EXPECT_EQ(run("device send_apdu -c \"  \""), answer("{'SW': 'FFFF', 'INFO': 'Unknown error.'}"));
  // The option is required.
  EXPECT_NE(run("device send_apdu").find("Error: Missing option '-c' / '--cmd'."), std::string::npos);
}

TEST_F(DeviceGroup, SendApduOverHidWhenTheKeyHasNoReader) {
  start({"fido"});
  EXPECT_EQ(run("device send_apdu -c " + SELECT_FIDO), answer(U2F_V2));
  EXPECT_EQ(run("device send_apdu -c 00A4040007D2760000850101"),
            answer("{'SW': '6A82', 'INFO': 'Application not found.'}"));
  // Text that cannot be framed is refused before anything is sent, with the reason.
  EXPECT_EQ(run("device send_apdu -c 00A4ZZ"),
            answer("{'SW': '80900000', 'INFO': 'non-hexadecimal number found in hex text'}"));
  // An empty APDU gets at once the answer the reader channel gives for it: no answer.
  EXPECT_EQ(run("device send_apdu -c \"  \""), answer("{'SW': 'FFFF', 'INFO': 'Unknown error.'}"));
}

TEST_F(DeviceGroup, SendApduWithoutOneKey) {
  start({});
  EXPECT_EQ(run("device send_apdu -c " + SELECT_FIDO), answer(NO_KEY));
  vkey_->control("plug full");
  vkey_->control("plug full");
  new_shell();
  EXPECT_EQ(run("device send_apdu -c " + SELECT_FIDO), answer(MULTIPLE));
}

TEST_F(DeviceGroup, SendApduToAKeyWhoseAnswersCarryNoStatusWord) {
  start({"full"});
  vkey_->control("fault len1");
  EXPECT_EQ(run("device send_apdu -c " + SELECT_FIDO), answer("{'SW': 'FFFF', 'INFO': 'Unknown error.'}"));
}

TEST_F(DeviceGroup, SetTransportSwitchesInterfacesAndTheKeyIsFoundAgain) {
  start({"full"});
  EXPECT_EQ(run("device list"), answer(listing("CCID+FIDO+OTP", "FIDO2U2F+NDEF+OPENPGP+OTP+PIV")));

  // Over the reader: FIDO only. The channel objects forget the key and find it again.
  EXPECT_EQ(run("device set_transport -s 20"), answer(OK));
  ASSERT_TRUE(vkey_->wait_for_list("attached=yes interfaces=20"));
  EXPECT_EQ(run("device list"), answer(listing("FIDO", "FIDO2U2F")));

  // Over the FIDO interface: the keyboard only.
  EXPECT_EQ(run("device set_transport -s 10"), answer(OK));
  ASSERT_TRUE(vkey_->wait_for_list("attached=yes interfaces=10"));
  EXPECT_EQ(run("device list"), answer(listing("OTP", "")));

  // Over the keyboard's feature report: everything back.
  EXPECT_EQ(run("device set_transport -s 70"), answer(OK));
  ASSERT_TRUE(vkey_->wait_for_list("attached=yes interfaces=70"));
  EXPECT_EQ(run("device list"), answer(listing("CCID+FIDO+OTP", "FIDO2U2F+NDEF+OPENPGP+OTP+PIV")));
}

TEST_F(DeviceGroup, SetTransportMasks) {
  start({"full"});
  struct Case {
    const char* value;
    const char* interfaces;  // what the key presents afterwards (it has no WBF interface)
  };
  // a0 and A0 both ask for 0xA0 (WBF + FIDO); anything that is not one of the masks as written
  // ("0x60", "6", "") asks for every interface.
  const Case cases[] = {{"a0", "20"}, {"70", "70"}, {"A0", "20"}, {"0x60", "70"},
                        {"50", "50"}, {"6", "70"},  {"C0", "40"}, {"\"\"", "70"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(run(std::string("device set_transport -s ") + c.value), answer(OK));
    EXPECT_TRUE(vkey_->wait_for_list(std::string("attached=yes interfaces=") + c.interfaces));
  }
}

TEST_F(DeviceGroup, SetTransportWithoutAChoiceOrAKey) {
  start({"full"});
  // Nothing is switched when no choice is given.
  EXPECT_EQ(run("device set_transport"), answer("{'SW': '80900000', 'INFO': \"Missing option '-s' / '--support'.\"}"));
  EXPECT_NE(vkey_->first_key().find("interfaces=70"), std::string::npos);
  vkey_->control("unplug");
  new_shell();
  EXPECT_EQ(run("device set_transport -s 20"), answer("{'SW': '80900000'}"));
}

TEST_F(DeviceGroup, SetApplicationSwitchesEveryApplet) {
  start({"full"});
  EXPECT_EQ(run("device set_application -s 0"), answer(OK));
  EXPECT_NE(vkey_->first_key().find("fido=0 piv=0 openpgp=0 ndef=0"), std::string::npos) << vkey_->first_key();
  // With FIDO off only the OTP applet (which has no switch) is listed.
  EXPECT_EQ(run("device list"), answer(listing("CCID+FIDO+OTP", "OTP")));

  // 63 = every bit: PIV, OpenPGP, NDEF and FIDO2U2F on; the OTP bit changes nothing.
  EXPECT_EQ(run("device set_application -s 63"), answer(OK));
  EXPECT_NE(vkey_->first_key().find("fido=3 piv=1 openpgp=1 ndef=1"), std::string::npos) << vkey_->first_key();

  // FIDO2 + PIV (5), then U2F + OpenPGP + NDEF (26).
  EXPECT_EQ(run("device set_application -s 5"), answer(OK));
  EXPECT_NE(vkey_->first_key().find("fido=2 piv=1 openpgp=0 ndef=0"), std::string::npos) << vkey_->first_key();
  EXPECT_EQ(run("device list"), answer(listing("CCID+FIDO+OTP", "FIDO2+OTP+PIV")));
  EXPECT_EQ(run("device set_application -s 26"), answer(OK));
  EXPECT_NE(vkey_->first_key().find("fido=1 piv=0 openpgp=1 ndef=1"), std::string::npos) << vkey_->first_key();
  EXPECT_EQ(run("device list"), answer(listing("CCID+FIDO+OTP", "NDEF+OPENPGP+OTP+U2F")));

  // The framework takes decimal integers only.
  const std::string hex = run("device set_application -s 0x3F");
  EXPECT_NE(hex.find("Error: Invalid value for '-s' / '--support': '0x3F' is not a valid integer."), std::string::npos)
      << hex;
  EXPECT_EQ(hex.find('{'), std::string::npos);
}

TEST_F(DeviceGroup, SetApplicationReachesNdefOverHidWhenTheKeyHasNoReader) {
  start({"full"});
  EXPECT_EQ(run("device set_transport -s 30"), answer(OK));
  ASSERT_TRUE(vkey_->wait_for_list("attached=yes interfaces=30"));
  EXPECT_EQ(run("device set_application -s 0"), answer(OK));
  EXPECT_NE(vkey_->first_key().find("fido=0 piv=1 openpgp=1 ndef=0"), std::string::npos) << vkey_->first_key();
  EXPECT_EQ(run("device set_application -s 16"), answer(OK));
  EXPECT_NE(vkey_->first_key().find("fido=0 piv=1 openpgp=1 ndef=1"), std::string::npos) << vkey_->first_key();
}

TEST_F(DeviceGroup, SetApplicationRefusedOrUnreached) {
  // The FIDO-only key has no NDEF applet and no state instruction (0x6D00 counts as done).
  start({"fido"});
  EXPECT_EQ(run("device set_application -s 3"), answer(OK));
  EXPECT_EQ(run("device set_application -s 16"), answer("{'SW': '6A82'}"));
  // Switching off an applet the key lacks is no failure.
  EXPECT_EQ(run("device set_application -s 1"), answer(OK));
  // A reader-only key without the wanted applet refuses over the reader.
  vkey_->control("unplug");
  vkey_->control("plug ccid");
  new_shell();
  EXPECT_EQ(run("device set_application -s 4"), answer(OK));
  EXPECT_NE(vkey_->first_key().find("piv=1 openpgp=0 ndef=0"), std::string::npos) << vkey_->first_key();
  // No key took the settings: say so rather than report success.
  vkey_->control("unplug");
  new_shell();
  EXPECT_EQ(run("device set_application -s 63"), answer(NO_KEY));
  vkey_->control("plug full");
  vkey_->control("plug full");
  new_shell();
  EXPECT_EQ(run("device set_application -s 63"), answer(MULTIPLE));
}

TEST_F(DeviceGroup, ListByModel) {
  start({"fido"});
  // The FIDO-only key lacks the state instruction: 0x6D00 means both FIDO protocols.
  EXPECT_EQ(run("device list"), answer(listing("FIDO", "FIDO2U2F")));
  vkey_->control("unplug");
  vkey_->control("plug ccid");
  new_shell();
  EXPECT_EQ(run("device list"), answer(listing("CCID", "NDEF+OPENPGP+PIV")));
  vkey_->control("unplug");
  new_shell();
  EXPECT_EQ(run("device list"), answer(listing("", "")));
}

}  // namespace
}  // namespace varkel::test
