// The `fido` group's resident-credential and fingerprint commands against the virtual key:
// whole records, the key's refusals, bad input, and enrollment carried across lines.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/records.hpp"
#include "support/vkey_shell.hpp"

namespace varkel::test {
namespace {

// The shell ends a record with a newline and an empty line, and both belong to the comparison, so
// a missing blank line or a second record fails the test.
std::string answer(const std::string& record) { return record + "\n\n"; }

// A bare success also stands for an empty result: the listing commands leave DATA out when there
// is nothing to list.
const std::string OK = "{'SW': '9000'}";
const std::string PIN_INVALID = "{'SW': '31', 'INFO': 'PIN Invalid.'}";
const std::string NO_PIN = "{'SW': '35', 'INFO': 'No PIN has been set.'}";
// The two hex failures are told apart because the tests reach them separately: an odd digit count
// gives this one, a bad digit in text of even length gives the next.
const std::string ODD_HEX = "{'SW': '80900000', 'INFO': 'odd number of digits in hex text'}";
const std::string NOT_HEX = "{'SW': '80900000', 'INFO': 'non-hexadecimal number found in hex text'}";
// A 2.1-PRE key with the credential-management preview passes the fingerprint support check and
// then has no bio-enrollment command.
const std::string NO_BIO = "{'SW': '80900000', 'INFO': 'Authenticator does not support Bio Enroll'}";

// Credentials are planted through the key's control line, so the tests here cover listing and
// deleting without having to register a passkey first.
class FidoManage : public VkeyShellTest {
 protected:
  // A stored passkey made through the key's control line; its credential ID in upper-case hex.
  // (The control line goes through sh: the name is double-quoted for it.)
  std::string resident(const std::string& rp, const std::string& name) {
    std::string id = vkey_->control("resident " + rp + " \"" + name + "\"");
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A malformed ID is
    // reported here and still returned. 64 digits are an ID of 32 bytes.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{64}"))) << id;
    return id;
  }
};

// The name arrives with its quotes already on, because the quoting depends on the content: alice
// is shown as 'alice', while a name holding a single quote, such as b', is shown in double quotes.
std::string entry(const std::string& name_repr, const std::string& rp, const std::string& id) {
  return "{'USER_NAME': " + name_repr + ", 'RP_ID': '" + rp + "', 'CREDENTIAL_ID': '" + id +
         "', 'CREDENTIAL_TYPE': 'public-key'}";
}

// The order of the entries matters, as the text is compared whole. An empty vector would give
// "'DATA': []", which is not what the shell prints for no credentials; use OK for that case.
std::string listing(const std::vector<std::string>& entries) {
  std::string out = "{'SW': '9000', 'DATA': [";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? ", " : "") + entries[i];
  return out + "]}";
}

// The final command (full, CTAP 2.1) and the preview command of a 2.1-PRE key (fido).
class FidoCredentials : public FidoManage, public ::testing::WithParamInterface<const char*> {};

// The steps build on each other: no PIN, a PIN but no credentials, four credentials, deletions
// that match nothing, then two real deletions. Each listing checks the state the previous lines
// left behind.
TEST_P(FidoCredentials, ListInTheKeysOrderAndDeleteOne) {
  start({GetParam()});
  EXPECT_EQ(run("fido get-resident-credentials -p 1234"), answer(NO_PIN));
  ASSERT_EQ(run("fido set-pin -p 1234"), answer(OK));
  // With a PIN set but nothing stored, the answer is the bare success without a DATA member.
  EXPECT_EQ(run("fido get-resident-credentials -p 1234"), answer(OK));

  const std::string alice = resident("example.com", "alice");
  const std::string anonymous = resident("example.com", "-");  // no "name" in the user entity
  const std::string bob = resident("shop.example", "b'bob'");  // a byte string's text form
  const std::string quote = resident("shop.example", "b'");
  // The four names cover the display rules: a plain name, a missing one shown as an empty string,
  // the text form of a byte string reduced to its content (b'bob' becomes 'bob'), and b' without a
  // closing quote, which is kept as it is.
  const std::string all = listing({entry("'alice'", "example.com", alice), entry("''", "example.com", anonymous),
                                   entry("'bob'", "shop.example", bob), entry("\"b'\"", "shop.example", quote)});
  EXPECT_EQ(run("fido get-resident-credentials --pin 1234"), answer(all));
  EXPECT_EQ(run("fido get-resident-credentials -p 9999"), answer(PIN_INVALID));

  // Nothing matches: another type, or an ID no credential has.
  EXPECT_EQ(run("fido delete-resident-credential -p 1234 -i " + bob + " -t other-key"), answer(OK));
  // 00112233 is well-formed hex, so it gets past parsing and simply matches no credential. The
  // answer is still a success, which is why the listing that follows is needed to show that
  // nothing was deleted.
  EXPECT_EQ(run("fido delete-resident-credential -p 1234 -i 00112233 -t public-key"), answer(OK));
  EXPECT_EQ(run("fido get-resident-credentials -p 1234"), answer(all));

  // The ID in either case.
  std::string lower = bob;
  // The cast to unsigned char is required: tolower is undefined for a negative char value.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(run("fido delete-resident-credential -p 1234 -i " + lower + " -t public-key"), answer(OK));
  EXPECT_EQ(run("fido delete-resident-credential -p 1234 -i " + anonymous + " --credential_type public-key"),
            answer(OK));
  // The credentials of bob and the nameless user are gone, one from each relying party, and the
  // two left keep their order.
  EXPECT_EQ(run("fido get-resident-credentials -p 1234"),
            answer(listing({entry("'alice'", "example.com", alice), entry("\"b'\"", "shop.example", quote)})));
}

INSTANTIATE_TEST_SUITE_P(Keys, FidoCredentials, ::testing::Values("full", "fido"));

// Each deletion names a credential that exists, with one thing wrong at a time, so a command that
// ignored the mistake could remove it. The last listing shows that it survived.
TEST_F(FidoManage, BadCredentialIdsAndAWrongPinDeleteNothing) {
  start({"full"});
  ASSERT_EQ(run("fido set-pin -p 1234"), answer(OK));
  const std::string id = resident("example.com", "alice");
  const std::string one = answer(listing({entry("'alice'", "example.com", id)}));
  // Dropping the first character leaves 63 digits, an odd number.
  EXPECT_EQ(run("fido delete-resident-credential -p 1234 -i " + id.substr(1) + " -t public-key"), answer(ODD_HEX));
  // XY takes the place of the first two digits, so the length stays 64 and the failure is about
  // the digits themselves.
  EXPECT_EQ(run("fido delete-resident-credential -p 1234 -i XY" + id.substr(2) + " -t public-key"), answer(NOT_HEX));
  EXPECT_EQ(run("fido delete-resident-credential -p 4321 -i " + id + " -t public-key"), answer(PIN_INVALID));
  EXPECT_EQ(run("fido get-resident-credentials -p 1234"), one);
}

// Five relying parties with three users each give 15 entries, so the listing has to walk on
// through several parties and through several credentials within each.
TEST_F(FidoManage, ManyRelyingPartiesAndCredentials) {
  start({"full"});
  ASSERT_EQ(run("fido set-pin -p 1234"), answer(OK));
  std::vector<std::string> entries;
  for (int rp = 0; rp < 5; ++rp) {
    for (int user = 0; user < 3; ++user) {
      const std::string rp_id = "rp" + std::to_string(rp) + ".example";
      const std::string name = "user" + std::to_string(user);
      // resident() creates the credential while the expected entry is being built, so the loop
      // order is also the order of creation. Credentials of one party are made together;
      // interleaving them would need a fresh look at the expected order.
      entries.push_back(entry("'" + name + "'", rp_id, resident(rp_id, name)));
    }
  }
  EXPECT_EQ(run("fido get-resident-credentials -p 1234"), answer(listing(entries)));
}

// ---- fingerprints --------------------------------------------------------------------

const std::regex ADDED(R"(\{'SW': '9000', 'INFO': "Success, new template id is b'[0-9a-f]{4}'"\}\n\n)");

// The template ID an enrollment-begin answer holds in its first DATA entry (a byte string of hex
// digits), or "" when the answer is no such record.
std::string template_id(const std::string& begun) {
  // The parser and the lookups throw on an unexpected shape. The exception becomes a test failure
  // showing the answer, and the empty ID returned then fails the caller's check of four hex
  // digits.
  try {
    // The answer ends with two newlines, so the text is cut at the first one before parsing. DATA
    // is a list of one-member records, and the template ID is in the first of them.
    const Value record = read_dict_record(begun.substr(0, begun.find('\n')));
    return bytes_of(record.as_record().at(RES_DATA).as_list().at(0).as_record().at("TEMPLATE_ID"));
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << ": " << begun;
    return {};
  }
}

std::string names(const std::vector<std::string>& names) {
  std::string out = "{'SW': '9000', 'DATA': [";
  // The separator goes in front of each entry but the first: two names A and B give [{'TEMP_NAME':
  // 'A'}, {'TEMP_NAME': 'B'}].
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", {'TEMP_NAME': '" : "{'TEMP_NAME': '") + names[i] + "'}";
  return out + "]}";
}

// Covers both ways to enroll: enrollment-add takes all samples within one line, while
// enrollment-begin and enrollment-next take one sample per line. The lines between begin and the
// last next must stay uninterrupted.
TEST_F(FidoManage, EnrollListAndRemoveFingerprints) {
  start({"bio"});
  ASSERT_EQ(run("fido set-pin -p 1234"), answer(OK));
  EXPECT_EQ(run("fido enumerate -p 1234"), answer(OK));
  EXPECT_TRUE(std::regex_match(run("fido enrollment-add -p 1234"), ADDED));
  EXPECT_EQ(run("fido enumerate -p 1234"), answer(names({"Fingerprint 1"})));
  EXPECT_EQ(run("fido enrollment-add -p 4321"), answer(PIN_INVALID));

  // One sample at a time, across lines: the controller and its token stay for enrollment-next.
  const std::string begun = run("fido enrollment-begin -p 1234");
  std::string id = template_id(begun);
  // The lines below are built from this ID, so the test stops here if it is unusable.
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{4}"))) << begun;
  EXPECT_EQ(comparable(begun), comparable(answer("{'SW': '9000', 'DATA': [{'TEMPLATE_ID': b'" + id +
                                                 "'}, {'REMAINING': 3}, {'STATUS': 0}]}")));
  // The ID is reported in lower case and given back in upper case, so this also checks that the
  // commands accept either.
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run("fido enrollment-next -i " + id), answer("{'SW': '9000', 'DATA': [{'REMAINING': 2}, {'STATUS': 0}]}"));
  vkey_->control("finger 0x01");  // a bad sample is reported, not judged
  // REMAINING goes 3 after begin, 2 after the first good sample, stays 2 for the bad one with
  // STATUS 1, then falls to 1 and 0. The record is a success even for the bad sample.
  EXPECT_EQ(run("fido enrollment-next --template_id " + id),
            answer("{'SW': '9000', 'DATA': [{'REMAINING': 2}, {'STATUS': 1}]}"));
  EXPECT_EQ(run("fido enrollment-next -i " + id), answer("{'SW': '9000', 'DATA': [{'REMAINING': 1}, {'STATUS': 0}]}"));
  EXPECT_EQ(run("fido enrollment-next -i " + id), answer("{'SW': '9000', 'DATA': [{'REMAINING': 0}, {'STATUS': 0}]}"));
  // The second template is listed once REMAINING has reached 0, with no separate line to finish
  // the enrollment.
  EXPECT_EQ(run("fido enumerate -p 1234"), answer(names({"Fingerprint 1", "Fingerprint 2"})));

  EXPECT_EQ(run("fido remove-enrollment -p 1234 -i " + id.substr(1)), answer(ODD_HEX));
  EXPECT_EQ(run("fido remove-enrollment -p 1234 -i " + id), answer(OK));
  EXPECT_EQ(run("fido enumerate -p 1234"), answer(names({"Fingerprint 1"})));
  // Removing the same template twice is refused by the key, unlike deleting an unknown credential,
  // which answers with success.
  EXPECT_EQ(run("fido remove-enrollment -p 1234 -i " + id), answer("{'SW': '2C', 'INFO': 'Unsupported option.'}"));
}

TEST_F(FidoManage, EnrollmentNextWithoutItsBeginIsRefusedByTheKey) {
  start({"bio"});
  ASSERT_EQ(run("fido set-pin -p 1234"), answer(OK));
  // 0A1B has the form of a template ID, so the line gets past hex parsing and reaches the key. The
  // whole answer is kept for comparison further down.
  const std::string refused = run("fido enrollment-next -i 0A1B");
  EXPECT_EQ(refused.rfind("{'SW': '36'", 0), 0u) << refused;  // no token: the key wants one
  // Another line in between closes the kept controller, and its token with it.
  const std::string id = template_id(run("fido enrollment-begin -p 1234"));
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{4}"))) << id;
  // Any harmless line would do here; this one also shows that the 8 PIN tries are untouched.
  EXPECT_EQ(comparable(run("fido get_pin_retries")), comparable(answer("{'SW': '9000', 'INFO': (8, False)}")));
  // The ID is a real one from an enrollment that was begun, yet the refusal is the same as for the
  // invented ID: what is missing is the token, not the template.
  EXPECT_EQ(run("fido enrollment-next -i " + id), refused);
  EXPECT_EQ(run("fido enrollment-next -i 0A1"), answer(ODD_HEX));
  EXPECT_EQ(run("fido cancel-enrollment"), answer(OK));
}

// Each case ends the enrollment at its first bad sample, whether that is the first, second or
// third, and each gives its own message.
TEST_F(FidoManage, BadSamplesEndEnrollmentAdd) {
  start({"bio"});
  ASSERT_EQ(run("fido set-pin -p 1234"), answer(OK));
  const struct {
    const char* samples;
    const char* info;
  } cases[] = {
      {"good,0x01", "Error, please close and reenter"},
      {"0x0D", "Error, User did not touch the authenticator"},
      {"good,good,0x0E", "Error, User did not lift the finger off the sensor"},
      {"0x2F", "Error, Timeout waiting for user interaction"},
  };
  for (const auto& c : cases) {
    vkey_->control(std::string("finger ") + c.samples);
    EXPECT_EQ(run("fido enrollment-add -p 1234"), answer(std::string("{'SW': '80900000', 'INFO': '") + c.info + "'}"))
        << c.samples;
    // Cancelled after each case, so that the next one starts without an enrollment in progress.
    EXPECT_EQ(run("fido cancel-enrollment"), answer(OK));
  }
  // The bare success means an empty list: none of the four broken enrollments left a template.
  EXPECT_EQ(run("fido enumerate -p 1234"), answer(OK));
}

TEST_F(FidoManage, VerifyFingerprints) {
  start({"bio"});
  ASSERT_EQ(run("fido set-pin -p 1234"), answer(OK));
  ASSERT_TRUE(std::regex_match(run("fido enrollment-add -p 1234"), ADDED));
  EXPECT_EQ(run("fido verify-enrollment"), answer(OK));
  // The first try fails, the key's own check: the probe's finger matches (the key answers 0x33).
  vkey_->control("finger 0x01");
  EXPECT_EQ(run("fido verify-enrollment"), answer(OK));
  // Two bad samples use up two tries, one per stage, and the last digit of SW is what remains: 4
  // gives 73C2, 5 gives 73C3, and 2 gives 73C0, reported as locked.
  const struct {
    const char* retries;
    const char* record;
  } refused[] = {
      {"4", "{'SW': '73C2', 'INFO': 'Invalid fingerprint, 2 times remaining.'}"},
      {"2", "{'SW': '73C0', 'INFO': 'Fingerprint locked.'}"},
      {"5", "{'SW': '73C3', 'INFO': 'Invalid fingerprint, 3 times remaining.'}"},
  };
  // The counter is set anew for each case, so the case that locks the sensor does not affect the
  // one after it.
  for (const auto& r : refused) {
    vkey_->control(std::string("uv-retries ") + r.retries);
    vkey_->control("finger 0x01,0x01");
    EXPECT_EQ(run("fido verify-enrollment"), answer(r.record)) << r.retries;
  }
  // Locked: both stages are refused at once, whatever the finger.
  vkey_->control("uv-retries 0");
  EXPECT_EQ(run("fido verify-enrollment"), answer("{'SW': '73C0', 'INFO': 'Fingerprint locked.'}"));
}

// The PIN is set first, so a missing PIN cannot be the reason for a refusal.
TEST_F(FidoManage, KeysWithoutFingerprints) {
  start({"full"});
  ASSERT_EQ(run("fido set-pin -p 1234"), answer(OK));
  for (const char* line :
       {"fido cancel-enrollment", "fido verify-enrollment", "fido enumerate -p 1234", "fido enrollment-add -p 1234",
        "fido enrollment-begin -p 1234", "fido remove-enrollment -p 1234 -i 0A1B", "fido enrollment-next -i 0A1B"}) {
    // The support check comes before the need for a token: enrollment-next without a begin answers
    // 36 on a fingerprint key, but here it gives the same record as the other lines.
    EXPECT_EQ(run(line), answer(NO_BIO)) << line;
  }
}

// Losing the key in the middle must end in a failure record and leave the shell usable. The PIN is
// not set again afterwards, so the final enrollment also relies on it surviving the power cycle.
TEST_F(FidoManage, TheKeyPulledOutDuringAnEnrollment) {
  start({"bio"});
  ASSERT_EQ(run("fido set-pin -p 1234"), answer(OK));
  vkey_->control("fault unplug-mid-exchange");
  const std::string out = run("fido enrollment-add -p 1234");
  // The prefix alone is compared, which leaves the wording of the failure open.
  EXPECT_EQ(out.rfind("{'SW': '80900000', 'INFO': '", 0), 0u) << out;
  vkey_->control("power-cycle");
  vkey_->control("fault off");
  EXPECT_TRUE(std::regex_match(run("fido enrollment-add -p 1234"), ADDED));
}

// The controller an enrollment keeps across lines is dropped once its key has left, never
// reused: the first line after that answers as for a missing key (the enrollment went with the
// key), in the opener's words rather than the system's name for the device, and the lines after
// it open the key that is there now.
TEST_F(FidoManage, AKeyReplacedDuringAnEnrollmentIsOpenedAfresh) {
  const std::string no_key = answer("{'SW': '80900000', 'INFO': 'No security key found on external reader.'}");
  start({"bio"});
  const std::string unpinned = run("fido info");
  ASSERT_EQ(run("fido set-pin -p 1234"), answer(OK));
  const std::string pinned = run("fido info");
  ASSERT_NE(pinned, unpinned);

  // Another key of the same model takes the first one's place: it has no PIN.
  ASSERT_FALSE(template_id(run("fido enrollment-begin -p 1234")).empty());
  vkey_->control("unplug k1");
  vkey_->control("plug bio");
  // The line opens the new key, which has no enrollment going on and refuses the next step.
  const std::string unbegun = run("fido enrollment-next -i 0A1B");
  EXPECT_EQ(unbegun.rfind("{'SW': '36'", 0), 0u) << unbegun;
  EXPECT_EQ(run("fido info"), unpinned);
  EXPECT_EQ(run("fido get_pin_retries"), answer("{'SW': '35', 'INFO': 'No PIN has been set.'}"));

  // The same key off the bus and back: the info is read anew, not answered from the kept
  // controller's, and the next step gets the key's own refusal (no enrollment is going on).
  ASSERT_EQ(run("fido set-pin -p 1234"), answer(OK));
  const std::string id = template_id(run("fido enrollment-begin -p 1234"));
  ASSERT_FALSE(id.empty());
  vkey_->control("power-cycle");
  EXPECT_EQ(run("fido info"), pinned);
  const std::string refused = run("fido enrollment-next -i " + id);
  EXPECT_EQ(refused.rfind("{'SW': '36'", 0), 0u) << refused;
  EXPECT_EQ(run("fido info"), pinned);

  // The key leaving as the line starts to talk to it.
  ASSERT_FALSE(template_id(run("fido enrollment-begin -p 1234")).empty());
  vkey_->control("fault unplug-mid-exchange");
  EXPECT_EQ(run("fido enrollment-next -i " + id), no_key);
  vkey_->control("fault off");
  vkey_->control("power-cycle");
  EXPECT_EQ(comparable(run("fido get_pin_retries")), comparable(answer("{'SW': '9000', 'INFO': (8, False)}")));
}

}  // namespace
}  // namespace varkel::test
