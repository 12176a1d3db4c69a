// The OTP operations over a scripted applet: the exchanges each makes, the records they give,
// answers no virtual key gives (older keys, refusals, broken lists), and what the debug log
// keeps of an exchange that carries a secret.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/logger.hpp"
#include "channel/tlv.hpp"
#include "channel/vq_ccid.hpp"
#include "channel/vq_hid.hpp"
#include "otp/application.hpp"
#include "support/temp_dir.hpp"
#include "unit/channel/fake_key.hpp"

namespace varkel::otp {
namespace {

// Answers by APDU (upper-case hex, no blanks); anything unscripted gets 6D00.
class ScriptedApplet : public ApduDevice {
 public:
  // Decodes the hex and hands over to the byte overload. That call is virtual, so a subclass that
  // overrides just the byte form still sees commands sent as strings through the base.
  ApduResponse sendApdu(const std::string& apdu) override { return sendApdu(from_hex(apdu)); }
  ApduResponse sendApdu(const ByteVec& apdu) override {
    const std::string hex = to_hex_compact(apdu);
    // Recorded before the lookup, so refused commands show up in sent too and a test can check
    // retries in their exact order.
    sent.push_back(hex);
    auto it = answers.find(hex);
    // The match covers the whole command, length bytes included. One differing byte gives 6D00, so
    // a test that gets its scripted answer has also checked the command.
    if (it == answers.end()) return {{}, 0x6D00};
    return it->second;
  }
  void close() override {}
  // The command must be upper-case hex without blanks, as it is compared with to_hex_compact
  // output. The data goes through from_hex and may hold blanks. A second call for the same command
  // replaces the answer but leaves sent as it was.
  void answer(const std::string& apdu, const std::string& data, std::uint32_t sw) {
    answers[apdu] = {from_hex(data), sw};
  }
  std::map<std::string, ApduResponse> answers;
  std::vector<std::string> sent;
};

// (AID_OTP is another unit's constant: made on first use, not at start.)
std::string select() { return to_hex_compact(select_apdu()); }

// The type is the high half of type_hash and the hash the low half: 0x21 reads back as TOTP with
// SHA1, 0x42 as CHALLENGE_RESPONSE with SHA256. credential(0x11, "mail") gives 5205116D61696C,
// where 05 counts the type byte and four letters.
std::string credential(std::uint8_t type_hash, const std::string& name) {
  ByteVec v{type_hash};
  v.insert(v.end(), name.begin(), name.end());
  return to_hex_compact(Tlv(0x52, v).bytes());
}

TEST(OtpList, ActiveCredentialStandsForTheRestOfSlotZero) {
  ScriptedApplet key;
  key.answer("0017000000", credential(0x21, "mail") + credential(0x11, "bank") + credential(0x31, "wifi"), 0x9000);
  key.answer("0017000100", credential(0x42, "vault"), 0x9000);
  key.answer("001700F000", "", 0x9000);
  key.answer("00E6000000",
             "5105"
             "00"
             "62616E6B",
             0x9000);  // bank
  // INFO joins one label per answered slot with no separator, even for the empty slot F0. Of slot
  // 0's three credentials just the active one stays, while slot 1 is not filtered.
  EXPECT_EQ(list(key).repr(),
            "{'SW': '9000', 'INFO': 'slot_1slot_2slot_default', 'DATA': ["
            "{'slot': 0, 'type': 'HOTP', 'hash': 'SHA1', 'name': 'bank'}, "
            "{'slot': 1, 'type': 'CHALLENGE_RESPONSE', 'hash': 'SHA256', 'name': 'vault'}]}");
  // The active credential is asked for once, after the last slot has been listed.
  EXPECT_EQ(key.sent, (std::vector<std::string>{"0017000000", "0017000100", "001700F000", "00E6000000"}));

  // The active name may carry a 6-character prefix the stored name lacks.
  key.answer("00E6000000",
             "510B"
             "00"
             "4142434445466D61696C",
             0x9000);  // ABCDEFmail
  EXPECT_EQ(list(key).repr(),
            "{'SW': '9000', 'INFO': 'slot_1slot_2slot_default', 'DATA': ["
            "{'slot': 0, 'type': 'TOTP', 'hash': 'SHA1', 'name': 'mail'}, "
            "{'slot': 1, 'type': 'CHALLENGE_RESPONSE', 'hash': 'SHA256', 'name': 'vault'}]}");

  // An active name no credential has, or none at all: every credential.
  const std::vector<std::pair<std::string, std::uint32_t>> others = {
      {"5105006E6F6E65", 0x9000}, {"", 0x9000}, {"", 0x6A82}};
  // Four records are slot 0's three plus the one in slot 1. The last case is a refusal of the
  // active-name query, which leaves the list whole instead of failing it.
  for (const auto& [data, sw] : others) {
    key.answer("00E6000000", data, sw);
    EXPECT_EQ(list(key)["DATA"].as_list().size(), 4u);
  }
}

TEST(OtpList, OlderKeyListsSlotZeroWithTheShortCommand) {
  ScriptedApplet key;
  // Status 6700 on the five-byte list command makes list switch to the four-byte form without the
  // trailing 00.
  key.answer("0017000000", "", 0x6700);
  key.answer("00170000", credential(0x11, "mail"), 0x9000);
  key.answer("00E6000000", "", 0x9000);
  EXPECT_EQ(list(key).repr(),
            "{'SW': '9000', 'INFO': 'slot_1', 'DATA': [{'slot': 0, 'type': 'HOTP', 'hash': 'SHA1', 'name': 'mail'}]}");
  // Once the short form has answered, slots 01 and F0 are not asked for, so INFO holds slot_1
  // alone.
  EXPECT_EQ(key.sent, (std::vector<std::string>{"0017000000", "00170000", "00E6000000"}));
}

TEST(OtpList, RefusedSlotsAreSelectedAgainAndRetried) {
  // A slot still refused after its attempts leaves the list unknown: the line fails with the
  // last status and asks nothing more, whether it is the first slot or a later one, and so does
  // a key that stops answering when asked for the active credential.
  const std::string sel = select();
  const std::string mail = credential(0x11, "mail");
  const struct {
    const char* name;
    std::vector<std::pair<std::string, ApduResponse>> answers;
    std::string record;
    std::vector<std::string> sent;
  } cases[] = {
      {"every list refused",
       {},
       "{'SW': '6D00', 'INFO': 'Invalid instruction.'}",
       {"0017000000", sel, "0017000000", sel, "0017000000", sel}},
      {"second slot lost",
       {{"0017000000", {from_hex(mail), 0x9000}}, {"0017000100", {{}, SW_NO_ANSWER}}},
       "{'SW': 'FFFF', 'INFO': 'Unknown error.'}",
       {"0017000000", "0017000100", sel, "0017000100", sel, "0017000100", sel}},
      {"active credential lost",
       {{"0017000000", {from_hex(mail), 0x9000}},
        {"0017000100", {{}, 0x9000}},
        {"001700F000", {{}, 0x9000}},
        {"00E6000000", {{}, SW_NO_ANSWER}}},
       "{'SW': 'FFFF', 'INFO': 'Unknown error.'}",
       {"0017000000", "0017000100", "001700F000", "00E6000000"}},
  };
  for (const auto& c : cases) {
    ScriptedApplet key;
    for (const auto& [apdu, a] : c.answers) key.answers[apdu] = a;
    EXPECT_EQ(list(key).repr(), c.record) << c.name;
    EXPECT_EQ(key.sent, c.sent) << c.name;
  }

  // A slot that answers on the second attempt is listed; the next slot starts afresh.
  int lists = 0;
  struct Flaky : ScriptedApplet {
    int* lists;
    ApduResponse sendApdu(const ByteVec& apdu) override {
      ApduResponse r = ScriptedApplet::sendApdu(apdu);
      if (apdu[1] == 0x17 && (*lists)++ == 0) return {{}, SW_NO_ANSWER};
      return r;
    }
  } f;
  f.lists = &lists;
  f.answer("0017000000", credential(0x11, "mail"), 0x9000);
  f.answer("0017000100", "", 0x9000);
  f.answer("001700F000", "", 0x9000);
  EXPECT_EQ(list(f).repr(),
            "{'SW': '9000', 'INFO': 'slot_1slot_2slot_default', 'DATA': [{'slot': 0, 'type': 'HOTP', 'hash': 'SHA1', "
            "'name': 'mail'}]}");
  EXPECT_EQ(f.sent,
            (std::vector<std::string>{"0017000000", select(), "0017000000", "0017000100", "001700F000", "00E6000000"}));
}

// The three broken answers are a length of 9 with five bytes behind it, a name that is not UTF-8,
// and elements without a value. Each comes from slot 1 after slot 0 has listed well, which shows
// that one broken slot drops the records already gathered and stops all further commands.
TEST(OtpList, BrokenListEndsWithTheStatusOnly) {
  for (const std::string& broken :
       {std::string("52 09 11 6D 61 69 6C"), std::string("52 03 11 FF FE"), std::string("52 00 52 00")}) {
    ScriptedApplet key;
    key.answer("0017000000", credential(0x11, "mail"), 0x9000);
    key.answer("0017000100", broken, 0x9000);
    EXPECT_EQ(list(key).repr(), "{'SW': '9000'}") << broken;
    EXPECT_EQ(key.sent, (std::vector<std::string>{"0017000000", "0017000100"}));
  }
}

TEST(OtpCalc, RequestsAndCodes) {
  ScriptedApplet key;
  const Clock at = [] { return std::int64_t{1111111109}; };
  // HOTP: P1 1, an empty challenge; byte 2 is the digit count.
  key.answer("00A2010008540051046D61696C",
             "7605080000000"
             "5",
             0x9000);
  EXPECT_EQ(calculate(key, check_calc({0, "hotp", "mail", "0102", std::nullopt}), at).repr(),
            "{'SW': '9000', 'INFO': '3030303030303035'}");
  // TOTP: the time step, 8 bytes; 1111111109 / 30 = 37037036 = 0x23523EC.
  key.answer("00A2010110540800000000023523EC51046D61696C",
             "760506"
             "4C93CF18",
             0x9000);
  EXPECT_EQ(calculate(key, check_calc({1, "TOTP", "mail", std::nullopt, std::nullopt}), at).repr(),
            "{'SW': '9000', 'INFO': '373535323234'}");
  // 1111111109 / 60 = 18518518 = 0x11A91F6.
  key.answer("00A2010110540800000000011A91F651046D61696C",
             "760506"
             "00000001",
             0x9000);
  EXPECT_EQ(calculate(key, check_calc({1, "totp", "mail", std::nullopt, 60}), at).repr(),
            "{'SW': '9000', 'INFO': '303030303031'}");
  // Static password and challenge-response: P1 0, the answer from index 3 on.
  key.answer("00A200F008540051046D61696C", "550400414243", 0x9000);
  EXPECT_EQ(calculate(key, check_calc({240, "static_password", "mail", "99", std::nullopt}), at).repr(),
            "{'SW': '9000', 'INFO': '414243'}");
  key.answer("00A200000A5402CAFE51046D61696C", "550601A1B2C3D4E5", 0x9000);
  EXPECT_EQ(calculate(key, check_calc({0, "CHALLENGE_RESPONSE", "mail", "ca fe", std::nullopt}), at).repr(),
            "{'SW': '9000', 'INFO': 'A1B2C3D4E5'}");
  // Refusals pass through with their status.
  EXPECT_EQ(calculate(key, check_calc({0, "hotp", "none", std::nullopt, std::nullopt}), at).repr(),
            "{'SW': '6D00', 'INFO': 'Invalid instruction.'}");
}

TEST(OtpCalc, AnswersTooShortOrWithTooManyDigitsFail) {
  ScriptedApplet key;
  const CalcRequest hotp = check_calc({0, "hotp", "mail", std::nullopt, std::nullopt});
  const CalcRequest password = check_calc({0, "static_password", "mail", std::nullopt, std::nullopt});
  // All three come with status 9000, so the failure is raised by decoding: no data, six bytes
  // where seven are needed, and a digit count of 9.
  for (const std::string& answer : {std::string(""), std::string("760508000000"), std::string("76050900000005")}) {
    key.answer("00A2010008540051046D61696C", answer, 0x9000);
    EXPECT_THROW(calculate(key, hotp), Failure) << answer;
  }
  // Two bytes end before index 3, the start of the password, so this is an error. The three-byte
  // answer below reaches it exactly and gives an empty password.
  key.answer("00A2000008540051046D61696C", "5501", 0x9000);
  EXPECT_THROW(calculate(key, password), Failure);
  key.answer("00A2000008540051046D61696C", "550100", 0x9000);  // an empty password
  EXPECT_EQ(calculate(key, password).repr(), "{'SW': '9000', 'INFO': ''}");
}

TEST(OtpCommands, ResetDefaultsAndLanguage) {
  ScriptedApplet key;
  key.answer("0007000000", "", 0x6700);  // an older key wants no answer length
  key.answer("00070000", "", 0x9000);
  // The status returned is that of the repeated command, so the first 6700 does not reach the
  // caller.
  EXPECT_EQ(reset(key).repr(), "{'SW': '9000'}");
  EXPECT_EQ(key.sent, (std::vector<std::string>{"0007000000", "00070000"}));

  key.answer("00E6000100",
             "510500"
             "6D61696C",
             0x9000);
  EXPECT_EQ(get_default(key, 1).repr(), "{'SW': '9000', 'DATA': 'mail'}");
  key.answer("00E6000100", "", 0x9000);
  // Success without data leaves DATA out altogether instead of giving an empty name.
  EXPECT_EQ(get_default(key, 1).repr(), "{'SW': '9000'}");
  key.answer("00E6000100",
             "510500"
             "6D61696C",
             0x6A82);
  // The body is the same as in the successful case, but a refusal status wins and the name in it
  // is not reported.
  EXPECT_EQ(get_default(key, 1).repr(), "{'SW': '6A82', 'INFO': 'Application not found.'}");

  key.answer("00A700000131", "", 0x9000);
  EXPECT_EQ(get_language(key).repr(), "{'SW': '9000', 'INFO': 'EN'}");
  key.answer("00A700000131", "02", 0x9000);
  EXPECT_EQ(get_language(key).repr(), "{'SW': '9000', 'INFO': 'FR'}");
  key.answer("00A700000131", "02", 0x6985);
  // Here a refusal does not pass through with the key's own status: 6985 is reported as 80900000
  // with an empty INFO.
  EXPECT_EQ(get_language(key).repr(), "{'SW': '80900000', 'INFO': ''}");
}

// Puts a secret, reads a stored password back, with the debug log on: the log shows the
// exchanges but neither the secret nor the password.
class SecretLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is set before debug goes on, so the debug lines land in this test's own directory.
    // The logger's settings are static and outlive the test, which is why TearDown undoes both.
    VQ_Logger::setPath(dir.file("log.txt"));
    VQ_Logger::setDebug(true);
  }
  void TearDown() override {
    VQ_Logger::setDebug(false);
    VQ_Logger::setPath(LOG_PATH);
  }
  // The key's side: a password stored by put, answered by calc.
  ByteVec answer(const ByteVec& apdu) {
    if (apdu.size() > 1 && apdu[1] == INS::OTP_PUT) return {0x90, 0x00};
    if (apdu.size() > 1 && apdu[1] == INS::OTP_CALCULATE) {
      // The length byte counts the 00 behind it as well: 15 password bytes give 0x10. calculate
      // skips these three bytes.
      ByteVec r = {0x55, static_cast<std::uint8_t>(password.size() + 1), 0x00};
      r.insert(r.end(), password.begin(), password.end());
      r.insert(r.end(), {0x90, 0x00});
      return r;
    }
    return {0x90, 0x00};
  }
  void use(ApduDevice& dev) {
    // The secret travels in the command here and in the answer of the calculation below, so the
    // log is tested in both directions.
    const PutRequest put_request =
        check_put({0, to_hex_compact(password), "SHA1", "STATIC_PASSWORD", std::nullopt, "mail", 0});
    EXPECT_EQ(put(dev, put_request).repr(), "{'SW': '9000'}");
    const CalcRequest calc = check_calc({0, "STATIC_PASSWORD", "mail", std::nullopt, std::nullopt});
    EXPECT_EQ(calculate(dev, calc).repr(), "{'SW': '9000', 'INFO': '" + to_hex_compact(password) + "'}");
    // Outside the calculation answers are logged again.
    dev.sendApdu(ByteVec{0x00, 0xA4, 0x04, 0x00});
  }
  std::string log() const {
    std::ifstream in(dir.file("log.txt"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void check_log() {
    const std::string text = log();
    // The search is for the compact upper-case hex form of the password. The two checks after it
    // prove that the log was really written, as an empty file would pass this one alone.
    EXPECT_EQ(text.find(to_hex_compact(password)), std::string::npos) << text;
    EXPECT_NE(text.find("<------: <secret> 9000"), std::string::npos) << text;
    EXPECT_NE(text.find("<------:  9000"), std::string::npos) << text;
    // The marker must be off again after the exchange, or later answers would be hidden from the
    // log too.
    EXPECT_FALSE(SecretExchange::active());
  }

  test::TempDir dir{"otp-log"};
  const ByteVec password = from_hex("5365637265742050617373776F7264");  // "Secret Password"
};

TEST_F(SecretLog, OverCcid) {
  test::FakeBackends be;
  be.pcsc_api.polls = {{"VQ DaZaz CCID 00 00"}};
  be.pcsc_api.card->on_apdu = [this](const ByteVec& apdu, platform::PcscResult&) { return answer(apdu); };
  test::FakeClock clock;
  VQ_CCID ccid(&be, clock.sleeper());
  ASSERT_EQ(ccid.find().size(), 1u);
  // ASSERT rather than EXPECT, since use() would otherwise go on with a device that never opened.
  ASSERT_TRUE(ccid.open());
  use(ccid);
  check_log();
}

TEST_F(SecretLog, OverHid) {
  test::FakeBackends be;
  be.hid_api.polls = {{test::fido_record()}};
  test::KeyScript ks;
  // The same answer() serves both transports, so both must give the same results and keep the same
  // things out of the log.
  ks.apdu_handler = [this](const ByteVec& apdu) { return answer(apdu); };
  be.hid_api.keys["/dev/hidraw0"] = test::make_key(ks);
  test::FakeClock clock;
  VQ_HID hid(&be, clock.sleeper());
  ASSERT_EQ(hid.find().size(), 1u);
  ASSERT_TRUE(hid.open());
  use(hid);
  check_log();
}

}  // namespace
}  // namespace varkel::otp
