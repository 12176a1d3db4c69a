// What the debug log keeps of an exchange: a command's header with its data length, its answer's
// data and status word, and neither of the latter two where they would give a secret away.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/logger.hpp"
#include "channel/apdu.hpp"
#include "channel/vq_ccid.hpp"
#include "channel/vq_hid.hpp"
#include "support/temp_dir.hpp"
#include "unit/channel/fake_key.hpp"

namespace varkel {
namespace {

// The request line and the answer line for one command and the answer 01 02 / 9000.
std::pair<std::string, std::string> lines(const std::string& apdu_hex) {
  // Secrecy is worked out once from the command and passed to both lines, because the answer 0102
  // itself does not show whether it is secret.
  const ByteVec apdu = from_hex(apdu_hex);
  const LogSecrecy s = log_secrecy(apdu);
  return {log_request(apdu, s), log_answer(ApduResponse{{0x01, 0x02}, 0x9000}, s)};
}

TEST(ExchangeLog, CommandsThatCarrySecrets) {
  const std::string shown = "<------: 0102 9000";
  const std::string hidden = "<------: <secret> 9000";
  // The count in a request line is all that follows the first four bytes, Lc and Le included:
  // SELECT has 10 bytes, so +6. Request and answer are judged apart. For instruction 87 the slot
  // and the tags decide: 9B hides the request, 9A shows the answer with tag 81 but hides it with
  // 85, and 9D hides it even with 81. 00E3 and 80E3 share the instruction, so the class byte
  // counts too.
  const struct {
    const char* what;
    std::string apdu;
    std::string request;
    std::string answer;
  } cases[] = {
      {"SELECT", "00A4040005A000000308", "------>: 00A40400 (+6 bytes)", shown},
      {"GET DATA", "00CB3FFF055C035FC105", "------>: 00CB3FFF (+6 bytes)", shown},
      {"VERIFY", "002000800631323334FFFF", "------>: 00200080 <secret>", shown},
      {"VERIFY, bare", "0020008000", "------>: 00200080 <secret>", shown},
      {"CHANGE REFERENCE DATA", "00240081103132333435363738FFFFFFFFFFFFFFFF", "------>: 00240081 <secret>", shown},
      {"RESET RETRY COUNTER", "002C00801031323334353637383132333435FFFFFF", "------>: 002C0080 <secret>", shown},
      {"management key, witness", "00E98CC8899598F7DE", "------>: 0087039B <secret>", shown},
      {"signature on 9A", "0087119A267C2482008120" + std::string(64, 'A'), "------>: 0087119A (+39 bytes)", shown},
      {"signature on 9C, chained part", "1087079CFF7C820106820081820100" + std::string(490, 'F'),
       "------>: 1087079C (+256 bytes)", shown},
      {"decryption on 9D", "0087079D0A7C0882008104" + std::string(8, '5'), "------>: 0087079D (+11 bytes)", hidden},
      {"decryption on a retired slot", "00870782057C03820000", "------>: 00870782 (+6 bytes)", hidden},
      {"key agreement on 9A", "0087119A077C058200850104", "------>: 0087119A (+8 bytes)", hidden},
      {"key agreement, extended length", "0087119A000007" "7C058200850104", "------>: 0087119A (+10 bytes)", hidden},
      {"SET MANAGEMENT KEY", "0017A5FB57A5FE42" + std::string(48, '1'), "------>: 00CFFFFF <secret>", shown},
      {"IMPORT KEY", "00E3119A220620" + std::string(64, '7'), "------>: 00E3119A <secret>", shown},
      {"maker's query that shares IMPORT KEY's instruction", "80E3000003", "------>: 80E30000 (+1 bytes)", shown},
      {"GET MANAGEMENT KEY", "00FF000000", "------>: 00FF0000 (+1 bytes)", hidden},
      {"OTP put", "0009000006510474657374", "------>: 00090000 <secret>", shown},
      {"OTP set code", "000200000473656372", "------>: 00020000 <secret>", shown},
      {"OTP validate", "0019000004750201FF", "------>: 00190000 <secret>", hidden},
      {"OTP calculate", "00A2010006510474657374", "------>: 00A20100 (+7 bytes)", hidden},
      {"OTP calculate all", "001A000000", "------>: 001A0000 (+1 bytes)", hidden},
      {"OTP send remaining", "001B000000", "------>: 001B0000 (+1 bytes)", hidden},
      {"three bytes", "00A404", "------>: 00A404 (+0 bytes)", shown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [request, answer] = lines(c.apdu);
    EXPECT_EQ(request, c.request);
    EXPECT_EQ(answer, c.answer);
  }
  // An empty answer has nothing to hide; a secret scope hides every answer.
  const ByteVec calc = from_hex("00A2010000");
  // With no data the field stays empty, hence the two blanks before 6A82, and no <secret> mark
  // appears although calc is a command whose answers are hidden.
  EXPECT_EQ(log_answer(ApduResponse{{}, 0x6A82}, log_secrecy(calc)), "<------:  6A82");
  // Lasts to the end of the test, so it has to come after the table: under it even the SELECT
  // shown above has its answer hidden.
  const SecretExchange scope;
  EXPECT_EQ(lines("00A4040005A000000308").second, "<------: <secret> 9000");
}

// The logger's path and debug switch are static settings that outlast a test, so SetUp points them
// at a temporary file and TearDown goes back to LOG_PATH with debug off. gtest calls TearDown
// before it destroys the fixture, so the logger has left the directory before dir goes.
class ChannelLog : public ::testing::Test {
 protected:
  void SetUp() override {
    VQ_Logger::setPath(dir.file("log.txt"));
    VQ_Logger::setDebug(true);
  }
  void TearDown() override {
    VQ_Logger::setDebug(false);
    VQ_Logger::setPath(LOG_PATH);
  }
  std::string log() const {
    std::ifstream in(dir.file("log.txt"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  test::TempDir dir{"channel-log"};
};

// A secret answer that comes in rounds (61xx) is secret in each of them, and the command's data
// length shows in none of the channels' lines.
TEST_F(ChannelLog, SecretsStayOutOverRoundsOnBothChannels) {
  const ByteVec password = from_hex("5077643A207365637265742121");  // "Pwd: secret!!"
  // Plays the key for both channels and holds no state: A2 gives the first 6 of the 13 password
  // bytes and 61 07, C0 gives the other 7 and 9000, and other commands get a bare 9000. The size
  // checks keep apdu[1] in range.
  auto key = [&](const ByteVec& apdu) -> ByteVec {
    if (apdu.size() > 1 && apdu[1] == 0xA2) {
      ByteVec r(password.begin(), password.begin() + 6);
      r.insert(r.end(), {0x61, static_cast<std::uint8_t>(password.size() - 6)});
      return r;
    }
    if (apdu.size() > 1 && apdu[1] == 0xC0) {
      ByteVec r(password.begin() + 6, password.end());
      r.insert(r.end(), {0x90, 0x00});
      return r;
    }
    return {0x90, 0x00};
  };
  const ByteVec calculate = from_hex("00A2010006510477696669");
  const ByteVec verify = from_hex("0020008008313233343536FFFF");

  test::FakeBackends be;
  be.pcsc_api.polls = {{"VQ DaZaz CCID 00 00"}};
  // on_apdu refers to key, and key to password, so both locals must live for as long as the
  // channels are in use.
  be.pcsc_api.card->on_apdu = [&](const ByteVec& apdu, platform::PcscResult&) { return key(apdu); };
  be.hid_api.polls = {{test::fido_record()}};
  test::KeyScript ks;
  ks.apdu_handler = key;
  // The path must be the default one of fido_record, or the fake's open_path finds no state and
  // returns nullptr.
  be.hid_api.keys["/dev/hidraw0"] = test::make_key(ks);
  test::FakeClock clock;
  VQ_CCID ccid(&be, clock.sleeper());
  VQ_HID hid(&be, clock.sleeper());
  ASSERT_EQ(ccid.find().size(), 1u);
  ASSERT_TRUE(ccid.open());
  ASSERT_EQ(hid.find().size(), 1u);
  ASSERT_TRUE(hid.open());
  for (ApduDevice* dev : {static_cast<ApduDevice*>(&ccid), static_cast<ApduDevice*>(&hid)}) {
    // The caller must get the password whole, with both rounds joined and only the last status
    // kept, while the log gets none of it.
    EXPECT_EQ(dev->sendApdu(calculate), (ApduResponse{password, 0x9000}));
    EXPECT_EQ(dev->sendApdu(verify).sw, 0x9000u);
  }

  const std::string text = log();
  // The halves are looked for one by one, since each travels in a round of its own and a search
  // for the whole password would miss a logged half.
  EXPECT_EQ(text.find(to_hex_compact(std::span(password).first(6))), std::string::npos) << text;
  EXPECT_EQ(text.find(to_hex_compact(std::span(password).subspan(6))), std::string::npos) << text;
  EXPECT_NE(text.find("VQ_CCID sendApdu\n<------: <secret> 9000"), std::string::npos) << text;
  EXPECT_NE(text.find("VQ_HID sendApdu\n<------: <secret> 6107"), std::string::npos) << text;
  // C0 fetches the second round: its header and a count of one more byte are logged, but the
  // answer to it is hidden like the answer to A2.
  EXPECT_NE(text.find("VQ_HID sendApdu\n------>: 00C00000 (+1 bytes)"), std::string::npos) << text;
  EXPECT_NE(text.find("VQ_HID sendApdu\n<------: <secret> 9000"), std::string::npos) << text;
  EXPECT_NE(text.find("VQ_CCID sendApdu\n------>: 00200080 <secret>"), std::string::npos) << text;
  EXPECT_NE(text.find("VQ_HID sendApdu\n------>: 00200080 <secret>"), std::string::npos) << text;
}

}  // namespace
}  // namespace varkel
