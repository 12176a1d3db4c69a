// The `fido` group against the virtual key: information, PIN set/change/retries and reset,
// the key's refusals as status records, and the records of missing, doubled and
// misbehaving keys.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "support/records.hpp"
#include "support/vkey_shell.hpp"

namespace varkel::test {
namespace {

std::string answer(const std::string& record) { return record + "\n\n"; }

// SW holds the key's own CTAP status where the key refused, such as 31 for a wrong PIN, and
// 80900000 for failures such as finding no key to ask.
const std::string OK = "{'SW': '9000'}";
const std::string NO_PIN = "{'SW': '35', 'INFO': 'No PIN has been set.'}";
const std::string SHORT_PIN = "{'SW': '80900000', 'INFO': 'PIN must be >= 4 characters'}";
const std::string PIN_INVALID = "{'SW': '31', 'INFO': 'PIN Invalid.'}";
const std::string PIN_BLOCKED = "{'SW': '32', 'INFO': 'PIN Blocked.'}";
// Unlike 32, which means that the tries are used up, this state ends when the key is powered
// again.
const std::string PIN_AUTH_BLOCKED =
    "{'SW': '34', 'INFO': 'PIN authentication,pinAuth, blocked. Requires power recycle to reset.'}";
const std::string POLICY = "{'SW': '37', 'INFO': 'PIN policy violation. Currently only enforces minimum length.'}";
// The text goes with status 30, whatever the command was. Here it turns up for setting a PIN twice
// and for a reset that comes too late.
const std::string NOT_ALLOWED =
    "{'SW': '30', 'INFO': 'Continuation command, such as, authenticatorGetNextAssertion not allowed.'}";
const std::string TIMEOUT = "{'SW': '2F', 'INFO': 'Timeout waiting for user interaction.'}";
const std::string NO_KEY = "{'SW': '80900000', 'INFO': 'No security key found on external reader.'}";
const std::string TWO_KEYS = "{'SW': '80900000', 'INFO': 'Multiple security keys on external readers detected.'}";

// The power-cycle state is False on the CTAP 2.1 key and absent (None) on the CTAP 2.0 one.
std::string retries(int n, const char* power_cycle = "False") {
  // The pair is printed as a tuple: retries(8) gives (8, False) and retries(8, "None") gives (8,
  // None).
  return "{'SW': '9000', 'INFO': (" + std::to_string(n) + ", " + power_cycle + ")}";
}

using FidoGroup = VkeyShellTest;

// %PIN% marks the one value that depends on the state of the key; full_info() fills it in, so this
// text is not to be compared directly.
const std::string FULL_INFO =
    "{'SW': '9000', 'INFO': {<VERSIONS: 0x01>: ['U2F_V2', 'FIDO_2_0', 'FIDO_2_1_PRE', 'FIDO_2_1'], "
    "<EXTENSIONS: 0x02>: ['credProtect'], <AAGUID: 0x03>: b'VKEY-FIDO2-VIRT1', <OPTIONS: 0x04>: {'rk': True, "
    "'up': True, 'plat': False, 'credMgmt': True, 'clientPin': %PIN%, 'pinUvAuthToken': True, "
    "'credentialMgmtPreview': True}, <MAX_MSG_SIZE: 0x05>: 1200, <PIN_UV_PROTOCOLS: 0x06>: [2, 1], "
    "<MAX_CREDS_IN_LIST: 0x07>: 8, <MAX_CRED_ID_LENGTH: 0x08>: 128, <TRANSPORTS: 0x09>: ['usb'], "
    "<ALGORITHMS: 0x0A>: [{'alg': -7, 'type': 'public-key'}], <FORCE_PIN_CHANGE: 0x0C>: False, "
    "<MIN_PIN_LENGTH: 0x0D>: 4, <FIRMWARE_VERSION: 0x0E>: 328707, <REMAINING_DISC_CREDS: 0x14>: 128}}";

// Works on a copy, so the pattern can be used again. The 5 is the length of %PIN%; if the marker
// were missing from the text, replace would throw out_of_range.
std::string full_info(bool pin) {
  std::string s = FULL_INFO;
  s.replace(s.find("%PIN%"), 5, pin ? "True" : "False");
  return s;
}

TEST_F(FidoGroup, InfoShowsWhatTheKeyReported) {
  start({"full"});
  EXPECT_EQ(comparable(run("fido info")), comparable(answer(full_info(false))));
  EXPECT_EQ(run("fido set-pin -p 123456"), answer(OK));
  // Setting a PIN turns clientPin to True and changes nothing else in the report.
  EXPECT_EQ(comparable(run("fido info")), comparable(answer(full_info(true))));
}

TEST_F(FidoGroup, InfoOfACtap20Key) {
  start({"fido"});
  // Members this key does not report, such as the extensions or the minimum PIN length, are absent
  // from the record rather than shown empty.
  EXPECT_EQ(
      comparable(run("fido info")),
      comparable(answer("{'SW': '9000', 'INFO': {<VERSIONS: 0x01>: ['U2F_V2', 'FIDO_2_0', 'FIDO_2_1_PRE'], "
                        "<AAGUID: 0x03>: b'VKEY-FIDO2-VIRT1', <OPTIONS: 0x04>: {'rk': True, 'up': True, 'plat': False, "
                        "'clientPin': False, 'credentialMgmtPreview': True}, <MAX_MSG_SIZE: 0x05>: 1200, "
                        "<PIN_UV_PROTOCOLS: 0x06>: [1], <MAX_CREDS_IN_LIST: 0x07>: 8, <MAX_CRED_ID_LENGTH: 0x08>: 128, "
                        "<TRANSPORTS: 0x09>: ['usb'], <ALGORITHMS: 0x0A>: [{'alg': -7, 'type': 'public-key'}]}}")));
}

// The same PIN story on a key with protocol two (full) and one with protocol one only (fido).
class FidoPin : public FidoGroup, public ::testing::WithParamInterface<const char*> {};

TEST_P(FidoPin, SetChangeAndRetries) {
  start({GetParam()});
  const char* pc = std::string(GetParam()) == "fido" ? "None" : "False";
  // Binds the power-cycle text of this model. The lambda hides the function of the same name, so
  // the call inside must be qualified: the bare name would mean the lambda itself, whose type is
  // not known yet.
  auto retries = [pc](int n) { return test::retries(n, pc); };
  EXPECT_EQ(run("fido get_pin_retries"), answer(NO_PIN));
  EXPECT_EQ(run("fido change-pin -p 1234 -n 5678"), answer(NO_PIN));
  EXPECT_EQ(run("fido set-pin -p 123"), answer(SHORT_PIN));
  EXPECT_EQ(run("fido set-pin --pin 1234"), answer(OK));
  EXPECT_EQ(comparable(run("fido get_pin_retries")), comparable(answer(retries(8))));
  EXPECT_EQ(run("fido set-pin -p 5678"), answer(NOT_ALLOWED));  // a PIN is already set
  EXPECT_EQ(run("fido change-pin -p 0000 -n 5678"), answer(PIN_INVALID));
  // The wrong old PIN cost one try, 8 to 7; the second set-pin above was refused without costing
  // any.
  EXPECT_EQ(comparable(run("fido get_pin_retries")), comparable(answer(retries(7))));
  EXPECT_EQ(run("fido change-pin -p 1234 -n 567"), answer(SHORT_PIN));
  EXPECT_EQ(run("fido change-pin --old_pin 1234 --new_pin 5678"), answer(OK));
  // A change with the right old PIN puts the counter back from 7 to 8.
  EXPECT_EQ(comparable(run("fido get_pin_retries")), comparable(answer(retries(8))));
  // Four characters of two UTF-8 bytes each are a valid PIN.
  EXPECT_EQ(run("fido change-pin -p 5678 -n \xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"), answer(OK));
  // Takes the non-ASCII PIN as the old one too, so it must be encoded the same way for checking as
  // it was for setting.
  EXPECT_EQ(run("fido change-pin -p \xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4 -n 1234"), answer(OK));
  // A missing option is a usage error of the command, not a record.
  EXPECT_EQ(run("fido set-pin").find("{"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Keys, FidoPin, ::testing::Values("full", "fido"));

// Follows the 8 tries down to zero. Three wrong PINs in a row block authentication until a power
// cycle, so the count goes 8, 5, 2, 0 with a power cycle after each of the first two rounds.
TEST_F(FidoGroup, WrongPinsBlockAuthenticationThenThePin) {
  start({"full"});
  ASSERT_EQ(run("fido set-pin -p 1234"), answer(OK));
  const std::string wrong = "fido change-pin -p 0000 -n 5678";
  EXPECT_EQ(run(wrong), answer(PIN_INVALID));
  EXPECT_EQ(run(wrong), answer(PIN_INVALID));
  EXPECT_EQ(run(wrong), answer(PIN_AUTH_BLOCKED));
  // Blocked until the key is powered again, also for the right PIN.
  EXPECT_EQ(run("fido change-pin -p 1234 -n 5678"), answer(PIN_AUTH_BLOCKED));
  vkey_->control("power-cycle");
  // 5 and not 4: the right PIN given while blocked was refused without using up a try.
  EXPECT_EQ(comparable(run("fido get_pin_retries")), comparable(answer(retries(5))));
  EXPECT_EQ(run(wrong), answer(PIN_INVALID));
  EXPECT_EQ(run(wrong), answer(PIN_INVALID));
  EXPECT_EQ(run(wrong), answer(PIN_AUTH_BLOCKED));
  vkey_->control("power-cycle");
  EXPECT_EQ(run(wrong), answer(PIN_INVALID));
  // The last try is gone at the second wrong PIN of this round, so the answer is the permanent
  // block and not the one a power cycle would lift.
  EXPECT_EQ(run(wrong), answer(PIN_BLOCKED));
  EXPECT_EQ(comparable(run("fido get_pin_retries")), comparable(answer(retries(0))));
  // With no tries left even the right PIN is refused.
  EXPECT_EQ(run("fido change-pin -p 1234 -n 5678"), answer(PIN_BLOCKED));
}

TEST_F(FidoGroup, PinLongerThanTheKeyTakes) {
  start({"full"});
  // 64 bytes pad to 64 without a terminating zero: the key's policy refuses it.
  EXPECT_EQ(run("fido set-pin -p " + std::string(64, '7')), answer(POLICY));
  // 241 bytes rounded up to whole 16-byte blocks make 256, one more than the limit named in the
  // message.
  EXPECT_EQ(run("fido set-pin -p " + std::string(241, '7')),
            answer("{'SW': '80900000', 'INFO': 'PIN must be <= 255 bytes'}"));
  // 63 bytes leave room for the terminating zero, so this is the longest PIN the key takes.
  EXPECT_EQ(run("fido set-pin -p " + std::string(63, '7')), answer(OK));
  // The old PIN is right, so the refusal is about the new one: a change has the same length limit
  // as a first PIN.
  EXPECT_EQ(run("fido change-pin -p " + std::string(63, '7') + " -n " + std::string(64, '8')), answer(POLICY));
}

TEST_F(FidoGroup, ResetWithTouchWithoutTouchAndTooLate) {
  start({"full"});
  ASSERT_EQ(run("fido set-pin -p 1234"), answer(OK));
  EXPECT_EQ(run("fido reset"), answer(OK));
  // The reset removed the PIN along with everything tied to it, so the key answers as if none had
  // been set.
  EXPECT_EQ(run("fido get_pin_retries"), answer(NO_PIN));
  // Nobody touches the key: it gives up after its timeout.
  vkey_->control("touch never");
  EXPECT_EQ(run("fido reset"), answer(TIMEOUT));
  vkey_->control("touch now");
  // Outside the 10 s after power-up the key refuses.
  std::this_thread::sleep_until(started_ + std::chrono::milliseconds(10500));
  // Touch works again at this point, so the elapsed time is the reason left for the refusal.
  EXPECT_EQ(run("fido reset"), answer(NOT_ALLOWED));
  vkey_->control("power-cycle");
  // Powering the key again reopens the time window.
  EXPECT_EQ(run("fido reset"), answer(OK));
}

// Keys are added and removed under one running shell, so each line has to look at what is plugged
// in at that moment.
TEST_F(FidoGroup, NoKeyTwoKeysAndKeysWithoutFido) {
  start({});
  EXPECT_EQ(run("fido info"), answer(NO_KEY));
  vkey_->control("plug ccid");  // a reader-only token has no FIDO interface
  EXPECT_EQ(run("fido get_pin_retries"), answer(NO_KEY));
  vkey_->control("plug full");
  vkey_->control("plug r21");
  // Three keys are plugged in, but the reader-only one does not count; the other two make the
  // choice ambiguous.
  EXPECT_EQ(run("fido info"), answer(TWO_KEYS));
  EXPECT_EQ(run("fido set-pin -p 1234"), answer(TWO_KEYS));
  vkey_->control("unplug k3");
  // An OK here, rather than status 30, shows that the line refused for two keys did not set a PIN
  // on this one.
  EXPECT_EQ(run("fido set-pin -p 1234"), answer(OK));
  EXPECT_EQ(comparable(run("fido get_pin_retries")), comparable(answer(retries(8))));
}

TEST_F(FidoGroup, UnusableAnswersAreFailuresAndTheNextLineWorks) {
  start({"full"});
  vkey_->control("fault len0");
  EXPECT_EQ(run("fido info"),
            answer("{'SW': '80900000', 'INFO': 'Malformed answer: empty answer from the authenticator'}"));
  vkey_->control("fault len1");
  EXPECT_EQ(run("fido info"),
            answer("{'SW': '80900000', 'INFO': 'Malformed answer: authenticatorGetInfo answer is empty'}"));
  vkey_->control("fault garbage");
  for (int i = 0; i < 3; ++i) {
    const std::string out = run("fido get_pin_retries");
    // The message depends on what the garbage happens to look like, so the prefix is checked, and
    // the next check makes sure that no success status appears anywhere in the answer.
    EXPECT_EQ(out.rfind("{'SW': '80900000', 'INFO': '", 0), 0u) << out;
    EXPECT_EQ(out.find("9000'"), std::string::npos) << out;
  }
  vkey_->control("fault off");
  // The full report with no PIN set shows that the bad answers left neither the shell nor the key
  // in a changed state.
  EXPECT_EQ(comparable(run("fido info")), comparable(answer(full_info(false))));
}

TEST_F(FidoGroup, AKeyWithoutClientPinIsRefusedWhenOpened) {
  start({"nopin"});
  const std::string refused = answer("{'SW': '80900000', 'INFO': 'Authenticator does not support ClientPin'}");
  // Reading the information needs no PIN, yet it is refused too, because the check is made when
  // the key is opened.
  EXPECT_EQ(run("fido info"), refused);
  EXPECT_EQ(run("fido set-pin -p 1234"), refused);
  // A line that needs no key still works, so the refusals did not end the shell.
  EXPECT_EQ(run("-v"), " NORVANE Manager (varkel) version: 1.0.22.0509 \n\n");
}

TEST_F(FidoGroup, AnAnswerThatStopsHalfWayIsAFailure) {
  start({"full"});
  vkey_->control("fault truncated");
  // An answer that begins but is not completed is reported as the key going silent, unlike the
  // empty answers above, which are complete but malformed.
  EXPECT_EQ(run("fido info"), answer("{'SW': '80900000', 'INFO': 'The key stopped answering.'}"));
  vkey_->control("fault off");
  EXPECT_EQ(comparable(run("fido info")), comparable(answer(full_info(false))));
}

}  // namespace
}  // namespace varkel::test
