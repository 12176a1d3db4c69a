// The identity queries against a scripted key, and the model catalogue's lookup.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "channel/apdu.hpp"
#include "channel/definition.hpp"
#include "channel/device_infos.hpp"
#include "channel/identity.hpp"
#include "channel/maker.hpp"
#include "channel/probes.hpp"

namespace varkel::test {
namespace {

using namespace identity;

// A key that answers each APDU (as hex text) from a queue of scripted answers; the last one of a
// queue repeats, an APDU without a script gets 6D00.
class ScriptedKey : public ApduDevice {
 public:
  // Keys are upper-case hex without spaces, as to_hex_compact writes it. The lookup is an exact
  // match, so a script registered as "00 a4" would never be found and its APDU would get 6D00.
  std::map<std::string, std::deque<ApduResponse>> script;
  // Holds each APDU sent, in order, with or without a script; retries show up here as repeated
  // entries.
  std::vector<std::string> sent;

  // Replaces the queue an APDU already has, so a test can change an answer halfway. The log in
  // `sent` is kept, so counts go on from before.
  void on(const std::string& apdu, std::vector<ApduResponse> answers) {
    script[apdu] = std::deque<ApduResponse>(answers.begin(), answers.end());
  }
  ApduResponse sendApdu(const std::vector<std::uint8_t>& apdu) override {
    const std::string hex = to_hex_compact(apdu);
    sent.push_back(hex);
    auto it = script.find(hex);
    if (it == script.end() || it->second.empty()) return {{}, 0x6D00};
    ApduResponse r = it->second.front();
    // The last answer stays in the queue, so {NO_ANSWER} keeps failing however often it is asked.
    // One send too many therefore still gets a normal answer and shows only in count().
    if (it->second.size() > 1) it->second.pop_front();
    return r;
  }
  // Goes through bytes and back to hex, so both overloads look up and log the same spelling of a
  // command.
  ApduResponse sendApdu(const std::string& text) override { return sendApdu(from_hex(text)); }
  void close() override {}
  int count(const std::string& apdu) const { return static_cast<int>(std::count(sent.begin(), sent.end(), apdu)); }
};

// A key that never answers.
class SilentKey : public ApduDevice {
 public:
  ApduResponse sendApdu(const std::vector<std::uint8_t>&) override { return {}; }
  ApduResponse sendApdu(const std::string&) override { return {}; }
  void close() override {}
};

// Stands for a lost answer, as opposed to an error status, which is an answer. The retry tests
// rest on this difference.
const ApduResponse NO_ANSWER{{}, SW_NO_ANSWER};
ApduResponse ok(ByteVec data = {}) { return {std::move(data), 0x9000}; }
ApduResponse status(std::uint32_t sw) { return {{}, sw}; }

// Builds the script key with the same select_apdu the probes use, so the key in the script follows
// any change in how a SELECT is encoded.
std::string select_hex(const std::string& aid) { return to_hex_compact(probes::select_apdu(aid)); }

// 42 bytes of CPLC: fabricator, type, OS ID as the first 6, the OS release level at 8-9,
// bytes 10-11 and the IC serial number at 12-15; the rest zero unless given.
ByteVec cplc_data(std::uint8_t level_hi, std::uint8_t level_lo, ByteVec tail = {}) {
  ByteVec c(42, 0);
  // Sixteen bytes for offsets 0 to 15. The last four, 08 58 A0 01, are the IC serial that the
  // version test expects back as "0858A001".
  const ByteVec head = {0x47,     0x90,     0x50, 0x58, 0xD0, 0x01, 0x52, 0x31,
                        level_hi, level_lo, 0x52, 0x40, 0x08, 0x58, 0xA0, 0x01};
  std::copy(head.begin(), head.end(), c.begin());
  // The tail is aligned to the end: nine bytes land at offsets 33 to 41. More than 26 bytes would
  // overwrite the head, and more than 42 would write before the buffer.
  std::copy(tail.begin(), tail.end(), c.end() - static_cast<long>(tail.size()));
  return c;
}

TEST(IdentityRetry, OnlyAMissingAnswerIsAskedAgain) {
  struct Case {
    std::vector<ApduResponse> answers;
    int sends;
    std::optional<std::string> serial;  // nullopt: the query raises NoAnswer
  };
  const ByteVec serial = {0x00, 0x00, 0x08, 0x58, 0x20, 0x26, 0x00, 0x01};
  const Case cases[] = {
      {{ok(serial)}, 1, "0000085820260001"},
      {{NO_ANSWER, NO_ANSWER, ok(serial)}, 3, "0000085820260001"},
      {{NO_ANSWER}, 3, std::nullopt},  // three attempts, then no answer: unknown, not empty
      {{status(0x6D00)}, 1, ""},       // an error is an answer
      {{NO_ANSWER, status(0x6A86), ok(serial)}, 2, ""},
      // What no key answers counts as no answer: an error carrying data, a status word that is
      // none (random bytes from a broken transfer).
      {{{{0x01, 0x02}, 0x6A82}, {{}, 0x1234}, ok(serial)}, 3, "0000085820260001"},
      {{{{0x31, 0x32}, 0x0000}, {{}, 0x9001}, {{}, 0xA39C}}, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedKey key;
    key.on(APDU_SERIAL, c.answers);
    if (c.serial) {
      EXPECT_EQ(get_serial_number(key), *c.serial);
    } else {
      EXPECT_THROW(get_serial_number(key), NoAnswer);
    }
    EXPECT_EQ(key.count(APDU_SERIAL), c.sends);
  }
}

// Every query that goes unanswered raises rather than report nothing found: an empty CPLC or
// application list would name another model.
TEST(IdentityRetry, EveryQueryLeftUnansweredRaises) {
  const std::function<void(ApduDevice&)> queries[] = {
      [](ApduDevice& k) {
        std::string serial;
        get_cos_version(k, serial);
      },
      [](ApduDevice& k) {
        std::string serial;
        get_cplc(k, serial);
      },
      [](ApduDevice& k) { get_hid_application(k, [](std::chrono::milliseconds) {}); },
      [](ApduDevice& k) { get_ccid_application(k); },
      [](ApduDevice& k) { answers_as_r21(k, false); },
  };
  for (const auto& query : queries) {
    SilentKey silent;
    EXPECT_THROW(query(silent), NoAnswer);
  }
  // A key that refuses them all (6D00) is answered: nothing found, nothing raised.
  for (const auto& query : queries) {
    ScriptedKey refusing;
    EXPECT_NO_THROW(query(refusing));
  }
  // The version falls back on the CPLC only when the version query was refused, not lost.
  ScriptedKey key;
  key.on(APDU_VERSION, {NO_ANSWER, NO_ANSWER, NO_ANSWER});
  key.on(APDU_SELECT_ISD, {ok()});
  key.on(APDU_GET_CPLC, {ok(cplc_data(0x01, 0x03))});
  std::string serial;
  EXPECT_THROW(get_cos_version(key, serial), NoAnswer);
  EXPECT_EQ(key.count(APDU_GET_CPLC), 0);
}

// The retry rule seen through a whole application scan: SELECT and state queries are both repeated
// after a missing answer, while PIV drops out of the result after a single 6A82.
TEST(IdentityRetry, ApplicationProbesFollowTheSameRule) {
  ScriptedKey key;
  key.on(select_hex(AID_OTP), {NO_ANSWER, NO_ANSWER, ok()});
  key.on(select_hex(AID_PIV), {status(0x6A82)});  // absent: asked once
  key.on(select_hex(AID_NDEF), {ok()});
  key.on("00E103CB00", {status(0x6A88)});  // unknown query: the selected applet's state instead
  // The first state answer is lost, so the byte 01 arrives only on a second send. This shows that
  // state queries are retried as well as SELECTs.
  key.on("00E100CB00", {NO_ANSWER, ok({0x01})});
  key.on(select_hex(AID_OPENPGP), {ok()});
  key.on("00E102CB00", {ok()});  // no state byte: on
  EXPECT_EQ(get_ccid_application(key), (std::vector<std::string>{"OTP", "NDEF", "OPENPGP"}));
  EXPECT_EQ(key.count(select_hex(AID_OTP)), 3);
  EXPECT_EQ(key.count(select_hex(AID_PIV)), 1);
  // The first SELECT already succeeded, so the second is not a retry: NDEF is really selected
  // twice in one scan.
  EXPECT_EQ(key.count(select_hex(AID_NDEF)), 2);
}

// Unlike the other probes, an error such as 6985 does not end this one; it is asked up to three
// times. The exceptions are 6D00 and 6A86, which settle the matter at once as both protocols.
TEST(IdentityRetry, TheFidoProbeAsksAgainAfterAnyUnexpectedStatusAndPausesFirst) {
  struct Case {
    std::vector<ApduResponse> state;
    std::vector<std::string> apps;
    int attempts;
  };
  // The state byte works as two flags: 1 is U2F, 2 is FIDO2, 3 is both and 0 is neither. An empty
  // answer with 9000 counts as both, but three times 6985 yields no application at all.
  const Case cases[] = {
      {{ok({0x01})}, {"U2F"}, 1},
      {{ok({0x02})}, {"FIDO2"}, 1},
      {{ok({0x03})}, {"FIDO2U2F"}, 1},
      {{ok()}, {"FIDO2U2F"}, 1},
      {{ok({0x00})}, {}, 1},
      {{status(0x6D00)}, {"FIDO2U2F"}, 1},  // no state instruction: both protocols
      {{status(0x6A86)}, {"FIDO2U2F"}, 1},
      {{status(0x6985), status(0x6985), ok({0x02})}, {"FIDO2"}, 3},
      {{status(0x6985)}, {}, 3},
  };
  for (const Case& c : cases) {
    ScriptedKey key;
    key.on(select_hex(AID_FIDO2), {ok()});
    key.on("80E100CB00", c.state);
    std::vector<long> pauses;
    // The sleeper only records the requested time, so the test does not wait and can compare the
    // pauses afterwards.
    const auto apps = get_hid_application(key, [&](std::chrono::milliseconds d) { pauses.push_back(d.count()); });
    EXPECT_EQ(apps, c.apps);
    EXPECT_EQ(key.count("80E100CB00"), c.attempts);
#ifndef _WIN32
    // One pause of 100 ms for each attempt, the first included: three attempts give {100, 100,
    // 100}, a single one gives {100}. The pauses are not compared on Windows.
    EXPECT_EQ(pauses, std::vector<long>(static_cast<std::size_t>(c.attempts), 100L));
#endif
  }
}

TEST(IdentityDecoding, SerialNumbers) {
  // Exactly eight bytes are written as hex even where most of them are printable: 31 30 becomes
  // "3130", not "10".
  EXPECT_EQ(serial_from_answer({0x31, 0x30, 0x38, 0x35, 0x33, 0x30, 0x30, 0x01}), "3130383533303001");
  // Nine bytes are read as text. 01 and FF are dropped, and the seven characters left are enough
  // for a serial number, while the five in the next case are not.
  EXPECT_EQ(serial_from_answer({'S', 'N', 0x01, '1', '2', 0xFF, '3', '4', '5'}), "SN12345");  // not 8 bytes
  EXPECT_EQ(serial_from_answer({'A', 'B', 'C', 'D', 'E', 0x00}), "");                         // 5 characters
  EXPECT_EQ(serial_from_answer({}), "");
}

TEST(IdentityDecoding, Versions) {
  // The first two bytes give one digit each and the third gives two: 1, 2, 03.
  EXPECT_EQ(version_from_answer({0x01, 0x02, 0x03}), "1203");
  // Here the first two bytes take two digits each and fill the four places, so the 56 does not
  // appear.
  EXPECT_EQ(version_from_answer({0x12, 0x34, 0x56}), "1234");
  EXPECT_EQ(version_from_answer({0x0A, 0x1B, 0xC5}), "abC5");  // digits of b0 and b1 in lower case
  // With 01 as its first byte the release level is simply written as four digits, 01 57. A level
  // of 02 06, below, fits no known form and gives an empty version.
  EXPECT_EQ(version_from_cplc(cplc_data(0x01, 0x57)), "0157");
  EXPECT_EQ(version_from_cplc(cplc_data(0x00, 0x06)), "65240");  // 06, 52 without leading zeros, then 40
  EXPECT_EQ(version_from_cplc(cplc_data(0x02, 0x06)), "");
}

// The serial is passed by reference and may be changed by the version query. First the version
// instruction gets 6D00 and the CPLC has to supply the version; then the instruction is scripted
// and answers itself.
TEST(IdentityQueries, AVersionFromTheCplcWhenTheKeyHasNoVersionInstruction) {
  ScriptedKey key;  // INS E3 unknown (6D00)
  key.on(APDU_SELECT_ISD, {ok()});
  key.on(APDU_GET_CPLC, {NO_ANSWER, ok(cplc_data(0x01, 0x03))});
  std::string serial = "1234567";  // fewer than 8 characters: the CPLC's IC serial replaces it
  EXPECT_EQ(get_cos_version(key, serial), "0103");
  // Taken from CPLC offsets 12 to 15, because the seven characters passed in were too short to
  // keep.
  EXPECT_EQ(serial, "0858A001");
  EXPECT_EQ(key.count(APDU_GET_CPLC), 2);

  // Sixteen characters are long enough, so this serial has to come back unchanged.
  serial = "0000085820260001";
  key.on(APDU_VERSION, {ok({0x05, 0x07, 0x12})});
  EXPECT_EQ(get_cos_version(key, serial), "5712");
  EXPECT_EQ(serial, "0000085820260001");
}

TEST(IdentityQueries, CplcAndThePrintableSerialAtItsEnd) {
  ScriptedKey key;
  key.on(APDU_SELECT_ISD, {ok()});
  key.on(APDU_GET_CPLC, {ok(cplc_data(0x01, 0x57, {'a', 'b', 'c', 'd', 0x00, '1', '2', '3', '4'}))});
  std::string serial;
  // The result is the first six CPLC bytes as twelve hex digits, the same form the catalogue's
  // CPLC column uses.
  EXPECT_EQ(get_cplc(key, serial), "47905058D001");
  // The zero between the letters and the digits is dropped and the letters are upper-cased, which
  // leaves eight characters.
  EXPECT_EQ(serial, "ABCD1234");
  // A serial that already has eight characters wins over the printable one in the CPLC.
  serial = "12345678";
  EXPECT_EQ(get_cplc(key, serial), "47905058D001");
  EXPECT_EQ(serial, "12345678");

  // An answer of eleven bytes is read whole as the tail, and nothing before it.
  ScriptedKey short_cplc;
  short_cplc.on(APDU_SELECT_ISD, {ok()});
  short_cplc.on(APDU_GET_CPLC, {ok({0x47, 0x90, 0x50, 0x58, 0xD0, 0x01, 'w', 'x', 'y', 'z', '9'})});
  serial.clear();
  EXPECT_EQ(get_cplc(short_cplc, serial), "47905058D001");
  // All eleven bytes count as tail, so the identifier bytes take part too: 47, 50 and 58 are the
  // letters G, P and X, while 90, D0 and 01 are not printable and drop out. With WXYZ9 that makes
  // eight characters.
  EXPECT_EQ(serial, "GPXWXYZ9");
  ScriptedKey none;  // no CPLC: asked once
  none.on(APDU_SELECT_ISD, {ok()});
  none.on(APDU_GET_CPLC, {status(0x6A88)});
  EXPECT_EQ(get_cplc(none, serial), "");
  EXPECT_EQ(none.count(APDU_GET_CPLC), 1);
}

TEST(IdentityQueries, TheSecureChannelAnswerTellsTheR21) {
  for (const auto& [answer, r21] : std::vector<std::pair<ApduResponse, bool>>{
           {ok({0x00, 0x00, 0x00, 0x02, 0x08, 0x56}), true},
           {ok({0x00, 0x00, 0x00, 0x01, 0x08, 0x56}), false},
           {status(0x6985), false},
           {ok({0x00, 0x00}), false},
       }) {
    ScriptedKey key;
    key.on(APDU_INITIALIZE_UPDATE, {answer});
    EXPECT_EQ(answers_as_r21(key, true), r21);
    EXPECT_EQ(key.sent, (std::vector<std::string>{"00A40400", APDU_INITIALIZE_UPDATE, select_hex(AID_FIDO2)}));
  }
  // Unanswered (or answered as no key does): the R21 cannot be told from the R20. The FIDO
  // applet is selected again all the same.
  for (const ApduResponse& answer : {NO_ANSWER, ApduResponse{{0x00, 0x00, 0x00, 0x02}, 0x6985}}) {
    ScriptedKey key;
    key.on(APDU_INITIALIZE_UPDATE, {answer});
    EXPECT_THROW(answers_as_r21(key, true), NoAnswer);
    EXPECT_EQ(key.sent.back(), select_hex(AID_FIDO2));
  }
}

TEST(IdentityQueries, FidoVersionWords) {
  EXPECT_EQ(fido_versions_word({"U2F_V2", "FIDO_2_0", "FIDO_2_1"}), "FIDO2U2F");
  EXPECT_EQ(fido_versions_word({"FIDO_2_0"}), "FIDO2");
  EXPECT_EQ(fido_versions_word({"U2F_V2"}), "U2F");
  // An unknown version gives no value at all, so a caller can tell it from a recognised word.
  EXPECT_EQ(fido_versions_word({"CTAP3"}), std::nullopt);
}

// Lists with duplicates and in mixed order go in; joined, sorted words without duplicates come
// out. PIV on the D20 adds "Plus" to the name, and a missing version becomes 1.0.00.
TEST(IdentityRecord, WordsAreSortedOnceAndTheDefaultsFillIn) {
  Findings f;
  f.pid = 0x0858;
  f.vid = 0x3D1A;
  f.serial_number = "abcdef";
  f.transports = {"OTP", "FIDO", "CCID", "OTP"};
  f.applications = {"PIV", "FIDO2U2F", "OTP", "NDEF", "OTP", "FIDO2U2F"};
  EXPECT_EQ(describe("Dactra FIDO2", "D20", f)->repr(),
            "{'SW': '9000', 'DATA': {'NAME': 'Dactra FIDO2 Plus', 'MODULE': 'D20', 'TRANSPORT': 'CCID+FIDO+OTP', "
            "'APPLICATION': 'FIDO2U2F+NDEF+OTP+PIV', 'PID': '0858&3D1A', 'SERIAL_NUMBER': 'ABCDEF', "
            "'COS_VERSION': '1.0.00'}}");

  // Starting afresh puts both IDs back to 0, hence "0000&0000" below. The short serial is replaced
  // by eight zeros, and NDEF is left out because the module is R20.
  f = Findings{};
  f.serial_number = "12345";  // 5 characters: none
  f.cos_version = "0430";
  f.transports = {"FIDO"};
  f.applications = {"NDEF", "OTP"};
  EXPECT_EQ(describe("Arvo FIDO-NFC", "R20", f)->repr(),
            "{'SW': '9000', 'DATA': {'NAME': 'Arvo FIDO-NFC', 'MODULE': 'R20', 'TRANSPORT': 'FIDO', 'APPLICATION': "
            "'OTP', 'PID': '0000&0000', 'SERIAL_NUMBER': '00000000', 'COS_VERSION': '0430'}}");
  // Without PIV the Dactra keeps its name; the R21 keeps NDEF.
  EXPECT_EQ(describe("Dactra FIDO2", "D20", f)->at("DATA").as_record().at("NAME").as_text(), "Dactra FIDO2");
  EXPECT_EQ(describe("Arvo FIDO-NFC Plus", "R21", f)->at("DATA").as_record().at("APPLICATION").as_text(), "NDEF+OTP");

  // Nothing reachable: no record. An R20 whose only application was NDEF counts as none.
  f.transports.clear();
  EXPECT_FALSE(describe("Arvo FIDO-NFC", "R20", Findings{0, 0, "", "", {}, {"NDEF"}}));
  EXPECT_FALSE(describe("NORVANE Security FIDO", "", Findings{}));
}

// A value the key does not supply (0 or an empty string) is not compared; one it does supply must
// match the row. The first row that fits wins, so the order of the rows matters.
TEST(DeviceCatalogue, LookupRules) {
  const std::vector<DeviceInfo> rows = {
      {"generic", "", 0x3D1A, {0x0853, 0x0854}, "", ""},
      {"cplc only", "C", 0x3D1A, {0x0854}, "47905054D005", ""},
      {"card", "K", 0x3D1A, {0x0858}, "47905058D001", "3b88aa"},  // compared upper-cased
      {"other vendor", "V", 0x1234, {0x0858}, "47905058D001", "3B88AA"},
  };
  struct Case {
    std::string atr;
    std::uint16_t pid, vid;
    std::string cplc;
    const char* row;  // nullptr: none
  };
  const Case cases[] = {
      {"", 0, 0, "", "generic"},                          // nothing known: the first row
      {"", 0x0854, 0x3D1A, "", "generic"},                // a HID-only key without CPLC
      {"", 0x0854, 0x3D1A, "47905054D005", "cplc only"},  // the generic row has no CPLC
      {"3B88AA", 0, 0, "", "card"},                       // a row without ATR fails a key with one
      {"3B88AA", 0x0858, 0x1234, "47905058D001", "other vendor"},
      {"3B88AA", 0x0858, 0x3D1A, "47905058D002", nullptr},  // no row fits
      {"", 0x0859, 0x3D1A, "", nullptr},
  };
  for (const Case& c : cases) {
    const DeviceInfo* row = find_device_info(c.atr, c.pid, c.vid, c.cplc, rows);
    // Both sides turn nullptr into "none", so an unexpected missing row fails as a text comparison
    // instead of being dereferenced.
    EXPECT_EQ(row ? row->name : "none", c.row ? c.row : "none") << c.atr << " " << c.pid << " " << c.cplc;
  }
}

TEST(DeviceCatalogue, TheShippedTable) {
  const auto& rows = DEVICE_INFOS();
  // Fatal on purpose: rows[0] below must not be read from an empty table. Adding or removing a row
  // means updating this number and perhaps the totals at the end.
  ASSERT_EQ(rows.size(), 26u);
  EXPECT_EQ(rows[0].name, "NORVANE Security FIDO");
  EXPECT_EQ(rows[0].pids, (std::vector<std::uint16_t>{0x0853, 0x0854, 0x0855, 0x0856, 0x0857, 0x0858, 0x0859}));
  // With these columns empty, the first row can only match a key that reports neither CPLC nor
  // ATR, by the lookup rules tested above.
  EXPECT_TRUE(rows[0].module.empty() && rows[0].cplc.empty() && rows[0].atr.empty());
  int r20 = 0, r21 = 0, dactra = 0;
  for (const auto& r : rows) {
    EXPECT_EQ(r.vid, maker::VENDOR_ID) << r.name;
    for (std::uint16_t pid : r.pids) EXPECT_TRUE(is_supported(r.vid, pid)) << r.name << " " << pid;
    // Each comparison adds 1 or 0. The R21 total also requires the name, so an R21 row under
    // another name would not be counted.
    r20 += r.module == "R20";
    r21 += r.module == "R21" && r.name == "Arvo FIDO-NFC Plus";
    dactra += r.name == "Dactra FIDO2";
  }
  EXPECT_EQ(r20, 5);
  EXPECT_EQ(r21, 1);
  EXPECT_EQ(dactra, 5);
}

}  // namespace
}  // namespace varkel::test
