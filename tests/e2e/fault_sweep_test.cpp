// Every way the virtual key can misbehave, against one command of every group: the line ends
// with exactly one record, never a success made up from a broken answer; the device lock is free
// afterwards; a file the command writes is either untouched or whole; and once the key behaves
// again the same shell gives the same answer as before the fault.
//
// The identification (`monitor deviceinfo`) is held to the same rule: a key it cannot question
// is never named after the model that fits what little it learned (its ATR, which no fault
// touches, fits another model's row), and it gives up within seconds.
//
// A second block puts two keys on the bus: every line that needs one key says there are several.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/lock.hpp"
#include "support/temp_dir.hpp"
#include "support/vkey_shell.hpp"

namespace varkel::test {
namespace {

using namespace std::chrono_literals;

struct Command {
  const char* name;
  // The key's model, and the interfaces it presents (hex mask of the `transport` verb; empty:
  // all it has). A group that may use either channel is given one, so that each fault meets the
  // channel under test and not the other channel's much longer give-up time as well.
  const char* profile;
  const char* interfaces;
  // The line to run; "{OUT}" stands for a file in the test's directory.
  const char* line;
  // Lines that set the key up before the first run (no fault yet).
  std::vector<std::string> setup = {};
  // The longest a faulty key (other than a slow one) may hold the line, in seconds; 0: no bound.
  int give_up_seconds = 0;
};

const Command COMMANDS[] = {
    {"device_reader", "full", "", "device send_apdu -c 80E3030000"},
    {"device_hid", "fido", "", "device send_apdu -c 80E3030000"},
    {"ndef", "ccid", "", "ndef get_application"},
    {"fido", "fido", "", "fido info"},
    {"otp", "full", "40", "otp list"},
    {"piv",
     "ccid",
     "",
     "piv export-certificate 9a {OUT}",
     {"piv generate-key 9a -p 123456 -k 010203040506070801020304050607080102030405060708 -a ECCP256 {PUB}",
      "piv generate-certificate 9a -p 123456 -k 010203040506070801020304050607080102030405060708 -s sweep {PUB}"}},
    {"monitor", "ccid", "", "monitor deviceinfo", {}, 20},
    // Keys whose ATR fits another model's row: only the CPLC and the applets tell them apart.
    {"monitor_full", "full", "", "monitor deviceinfo", {}, 20},
    {"monitor_bio", "bio", "", "monitor deviceinfo", {}, 20},
};

void PrintTo(const Command& c, std::ostream* os) { *os << c.line; }

// "slow" answers correctly, only late: the line must give the very answer it gives without it.
const char* const FAULTS[] = {"silent", "slow", "unplug-mid-exchange", "truncated", "garbage", "len0", "len1"};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The record lines of an answer (lines that begin with "{").
int records_in(const std::string& answer) {
  int n = 0;
  std::istringstream lines(answer);
  for (std::string line; std::getline(lines, line);) n += line.rfind('{', 0) == 0 ? 1 : 0;
  return n;
}

class FaultSweep : public VkeyShellTest, public ::testing::WithParamInterface<std::tuple<Command, const char*>> {
 protected:
  bool lock_free() const {
    VQ_LOCK lock(VQ_LOCK::AtPath{VQ_LOCK::path_for_virtual_key(vkey_->socket())});
    return !lock.read_shared_memory();
  }
  std::string expand(const std::string& line) const {
    return replace_all(replace_all(line, "{OUT}", dir_.file("out.pem")), "{PUB}", dir_.file("pub.pem"));
  }

  TempDir dir_;
};

TEST_P(FaultSweep, OneRecordThenTheKeyWorksAgain) {
  const auto& [command, fault] = GetParam();
  start({command.profile});
  if (*command.interfaces) {
    vkey_->control(std::string("transport k1 ") + command.interfaces);
    new_shell();
  }
  for (const auto& s : command.setup) ASSERT_EQ(run(expand(s)).rfind("{'SW': '9000'", 0), 0u) << s;
  const std::string line = expand(command.line);
  const std::filesystem::path out = dir_.file("out.pem");

  const std::string before = run(line);
  ASSERT_EQ(before.rfind("{'SW': '9000'", 0), 0u) << before;
  ASSERT_EQ(records_in(before), 1) << before;
  // A file from an earlier run is there; a failed run must leave it as it is.
  const std::string kept = "an earlier export\n";
  const bool writes_file = std::string(command.line).find("{OUT}") != std::string::npos;
  if (writes_file) std::ofstream(out, std::ios::binary | std::ios::trunc) << kept;

  vkey_->control(std::string("fault ") + fault);
  const auto fault_began = std::chrono::steady_clock::now();
  const std::string during = shell_->run(line, 180s);
  const auto held = std::chrono::steady_clock::now() - fault_began;
  const bool slow = std::string(fault) == "slow";
  EXPECT_EQ(records_in(during), 1) << during;
  EXPECT_EQ(during.rfind("{", 0), 0u) << during;
  if (slow) {
    EXPECT_EQ(during, before);
  } else {
    EXPECT_EQ(during.rfind("{'SW': '9000'", 0), std::string::npos) << during;
    if (command.give_up_seconds > 0) {
      EXPECT_LT(held, std::chrono::seconds(command.give_up_seconds)) << during;
    }
  }
  EXPECT_TRUE(lock_free());
  if (writes_file) {
    EXPECT_EQ(read_file(out).rfind(slow ? "-----BEGIN CERTIFICATE-----" : kept, 0), 0u);
    if (!slow) {
      EXPECT_EQ(read_file(out), kept);
    }
    // Nothing half written beside it either.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
    EXPECT_EQ(entries, 2);  // pub.pem and out.pem
  }

  // The key behaves again. One that left the bus comes back as a new device, which the same
  // shell finds again (the reader channel and the FIDO listing look afresh; the vendor HID
  // channel keeps the interface it found until the plug monitor tells it otherwise, so its
  // shell is started anew).
  vkey_->control("fault off");
  if (std::string(fault) == "unplug-mid-exchange") {
    vkey_->control("power-cycle");
    if (std::string(command.name) == "device_hid") new_shell();
  }
  EXPECT_EQ(run(line), before);
  EXPECT_TRUE(lock_free());
}

std::string name_of(const ::testing::TestParamInfo<FaultSweep::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + "_" +
         std::regex_replace(std::get<1>(info.param), std::regex("-"), "_");
}

INSTANTIATE_TEST_SUITE_P(EveryGroup, FaultSweep,
                         ::testing::Combine(::testing::ValuesIn(COMMANDS), ::testing::ValuesIn(FAULTS)), name_of);

}  // namespace
}  // namespace varkel::test

namespace varkel::test {
namespace {

// Two keys on the bus. Where both reach every channel (two Dactras), every group says so, each
// with its own record (the device and monitor groups with theirs, the others with the device
// resolution's). Where each key has channels the other lacks, the groups that use one
// channel reach the one key there; the identification and the listing, which put together what
// both channels say of one key, say there are several rather than describe a key that does not
// exist.
const std::string SEVERAL = "{'SW': '80900000', 'INFO': 'Multiple security keys on external readers detected.'}";
const std::string SEVERAL_DEVICE = "{'SW': '80900003', 'INFO': 'Multiple VqKeys on external readers detected.'}";

struct TwoKeyCase {
  const char* name;
  std::vector<std::string> profiles;
  const char* line;
  const std::string& record;
};

void PrintTo(const TwoKeyCase& c, std::ostream* os) { *os << c.name; }

const TwoKeyCase TWO_KEY_CASES[] = {
    {"dactras_device_send_apdu", {"full", "full"}, "device send_apdu -c 80E3030000", SEVERAL_DEVICE},
    {"dactras_ndef", {"full", "full"}, "ndef get_application", SEVERAL},
    {"dactras_fido", {"full", "full"}, "fido info", SEVERAL},
    {"dactras_otp", {"full", "full"}, "otp list", SEVERAL},
    {"dactras_piv", {"full", "full"}, "piv export-certificate 9a {OUT}", SEVERAL},
    {"dactras_monitor", {"full", "full"}, "monitor deviceinfo", SEVERAL_DEVICE},
    {"dactras_device_list", {"full", "full"}, "device list", SEVERAL_DEVICE},
    // The FIDO key answers over HID, the token over the reader.
    {"fido_token_monitor", {"fido", "ccid"}, "monitor deviceinfo", SEVERAL_DEVICE},
    {"fido_token_device_list", {"fido", "ccid"}, "device list", SEVERAL_DEVICE},
    // Three HID interfaces: the HID channel finds no one key, the reader finds the Dactra's.
    {"dactra_fido_monitor", {"full", "fido"}, "monitor deviceinfo", SEVERAL_DEVICE},
    {"dactra_fido_device_list", {"full", "fido"}, "device list", SEVERAL_DEVICE},
    // Two HID interfaces, as one key with a keyboard would show.
    {"two_fido_monitor", {"fido", "fido"}, "monitor deviceinfo", SEVERAL_DEVICE},
    {"two_fido_device_list", {"fido", "fido"}, "device list", SEVERAL_DEVICE},
};

class TwoKeys : public VkeyShellTest, public ::testing::WithParamInterface<TwoKeyCase> {};

TEST_P(TwoKeys, SayThereAreSeveral) {
  const TwoKeyCase& c = GetParam();
  TempDir dir;
  start(c.profiles);
  const std::string line = replace_all(c.line, "{OUT}", dir.file("out.pem"));
  EXPECT_EQ(run(line), c.record + "\n\n");
  VQ_LOCK lock(VQ_LOCK::AtPath{VQ_LOCK::path_for_virtual_key(vkey_->socket())});
  EXPECT_FALSE(lock.read_shared_memory());
  // With one of them gone, the line is about the one key left.
  vkey_->control("unplug k2");
  new_shell();
  EXPECT_NE(run(line), c.record + "\n\n");
}

INSTANTIATE_TEST_SUITE_P(EveryGroup, TwoKeys, ::testing::ValuesIn(TWO_KEY_CASES),
                         [](const ::testing::TestParamInfo<TwoKeyCase>& info) { return std::string(info.param.name); });

// ---- Mid-line reconnect ----
//
// The key takes a command, carries it out and leaves the bus before it answers; it comes back
// a moment later with what it stores kept (`fault lost-answer`). A command that changed the key
// (or a part of a chained one) must reach it once and give the one no-answer record that says it
// may have been carried out; the key's state shows it was, once. A read-only command is sent
// again, after the line's applet is selected again, and the line gives the answer it gives
// without the fault.

const std::string ADMIN = " -p 123456 -k 010203040506070801020304050607080102030405060708 ";
const std::vector<std::string> PIV_SETUP = {"piv generate-key 9a" + ADMIN + "-a ECCP256 {PUB}",
                                            "piv generate-certificate 9a" + ADMIN + "-s sweep {PUB}",
                                            "piv export-certificate 9a {CERT}"};
const std::vector<std::string> OTP_SETUP = {"otp put -s 0 -k 3132333435 -a SHA1 -t HOTP -n mail"};

struct LostAnswer {
  const char* name;
  const char* profile;
  const char* interfaces;  // as in Command
  std::vector<std::string> setup;
  std::string line;
  const char* lost;  // the first bytes (hex) of the command whose answer is lost
  // What the key's state (the `otp` or `piv` verb) shows afterwards: a part that must be there,
  // or must not be when it starts with "!".
  const char* state_verb;
  std::vector<std::string> state;
};

void PrintTo(const LostAnswer& c, std::ostream* os) { *os << c.name; }

const LostAnswer LOST_ANSWERS[] = {
    {"otp_put",
     "full",
     "40",
     {},
     "otp put -s 0 -k 3132333435 -a SHA1 -t HOTP -n mail",
     "0009",
     "otp",
     {"counter=0 name=mail"}},
    {"otp_put_hid",
     "full",
     "30",
     {},
     "otp put -s 0 -k 3132333435 -a SHA1 -t HOTP -n mail",
     "0009",
     "otp",
     {"counter=0 name=mail"}},
    // A raw command over HID: with no applet selected, a swap of the OTP slots is taken for one.
    {"device_send_apdu_hid", "full", "30", {}, "device send_apdu -c 00E7000000", "00E7", "otp", {}},
    {"otp_calc_hotp", "full", "40", OTP_SETUP, "otp calc -s 0 -t HOTP -n mail", "00A2", "otp", {"counter=1 name=mail"}},
    {"otp_delete", "full", "40", OTP_SETUP, "otp delete -s 0 -n mail", "0008", "otp", {"!name=mail"}},
    {"piv_set_cachedtime", "ccid", "", {}, "piv set_cachedtime -t 30", "00EB", "piv", {"cache=30"}},
    {"piv_generate_key",
     "ccid",
     "",
     {},
     "piv generate-key 9c" + ADMIN + "-a ECCP256 {OUT}",
     "0047",
     "piv",
     {"9C:alg=ECCP256"}},
    {"piv_import_certificate_last_part",
     "ccid",
     "",
     PIV_SETUP,
     "piv import-certificate 9d" + ADMIN + "{CERT}",
     "00DB",
     "piv",
     {"9D:alg=-,pin=ONCE,bio=DEFAULT,cert=yes"}},
    {"piv_import_certificate_first_part",
     "ccid",
     "",
     PIV_SETUP,
     "piv import-certificate 9d" + ADMIN + "{CERT}",
     "10DB",
     "piv",
     {"!9D:"}},
    {"piv_delete_certificate",
     "ccid",
     "",
     PIV_SETUP,
     "piv delete-certificate 9a" + ADMIN,
     "00DB",
     "piv",
     {"9A:alg=ECCP256,pin=ONCE,bio=DEFAULT,cert=no"}},
};

// "0009" -> "00 09"
std::string spaced(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? " " : "") + hex.substr(i, 2);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class MidLineReconnect : public VkeyShellTest {
 protected:
  void start_key(const char* profile, const char* interfaces) {
    start({profile});
    if (*interfaces) {
      vkey_->control(std::string("transport k1 ") + interfaces);
      new_shell();
    }
  }
  std::string expand(const std::string& line) const {
    return replace_all(replace_all(replace_all(line, "{OUT}", dir_.file("out.pem")), "{PUB}", dir_.file("pub.pem")),
                       "{CERT}", dir_.file("cert.pem"));
  }
  bool lock_free() const {
    VQ_LOCK lock(VQ_LOCK::AtPath{VQ_LOCK::path_for_virtual_key(vkey_->socket())});
    return !lock.read_shared_memory();
  }
  TempDir dir_;
};

class LostAnswerOfAChange : public MidLineReconnect, public ::testing::WithParamInterface<LostAnswer> {};

TEST_P(LostAnswerOfAChange, CarriedOutOnceAndReportedOnce) {
  const LostAnswer& c = GetParam();
  start_key(c.profile, c.interfaces);
  for (const auto& s : c.setup) ASSERT_EQ(run(expand(s)).rfind("{'SW': '9000'", 0), 0u) << s;
  vkey_->control("apdus clear k1");
  vkey_->control(std::string("fault lost-answer k1 300 ") + c.lost);

  EXPECT_EQ(run(expand(c.line)),
            "{'SW': 'FFFF', 'INFO': 'The key did not answer and may have carried the command out; it was not "
            "sent again.'}\n\n");
  EXPECT_TRUE(lock_free());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("out.pem")));

  // The key took the command once, and nothing of the line went to it after that.
  const std::vector<std::string> received = lines_of(vkey_->control("apdus k1"));
  const std::string lost = spaced(c.lost);
  const auto first =
      std::find_if(received.begin(), received.end(), [&](const std::string& l) { return l.rfind(lost, 0) == 0; });
  ASSERT_NE(first, received.end()) << vkey_->control("apdus k1");
  EXPECT_EQ(std::distance(first, received.end()), 1) << vkey_->control("apdus k1");

  // ... and carried it out.
  const std::string state = vkey_->control(std::string(c.state_verb) + " k1");
  for (const std::string& part : c.state) {
    if (part[0] == '!') {
      EXPECT_EQ(state.find(part.substr(1)), std::string::npos) << state;
    } else {
      EXPECT_NE(state.find(part), std::string::npos) << state;
    }
  }

  // The key is back: the next line finds it, and the change is not made a second time. (The
  // vendor HID channel keeps the interface it found, which the key's return replaced, until the
  // plug monitor tells it otherwise: there a new shell finds the key.)
  if (std::string(c.interfaces) == "30") new_shell();
  const std::string next = run(std::string(c.state_verb) == "otp" ? "otp list" : "piv has_fingerprint");
  EXPECT_EQ(next.rfind("{'SW': '9000'", 0), 0u) << next;
  EXPECT_EQ(vkey_->control(std::string(c.state_verb) + " k1"), state);
}

INSTANTIATE_TEST_SUITE_P(EveryChange, LostAnswerOfAChange, ::testing::ValuesIn(LOST_ANSWERS),
                         [](const auto& info) { return std::string(info.param.name); });

// A read-only command whose answer is lost goes again on the new connection, right after the
// SELECT of the line's applet, and the line answers as it does without the fault.
TEST_F(MidLineReconnect, ReadOnlyCommandIsSentAgainAfterSelectingTheApplet) {
  start_key("ccid", "");
  for (const auto& s : PIV_SETUP) ASSERT_EQ(run(expand(s)).rfind("{'SW': '9000'", 0), 0u) << s;
  const std::string line = expand("piv export-certificate 9a {OUT}");
  vkey_->control("apdus clear k1");
  const std::string before = run(line);
  ASSERT_EQ(before.rfind("{'SW': '9000'", 0), 0u) << before;
  const std::string exported = read_file(dir_.file("out.pem"));
  std::filesystem::remove(dir_.file("out.pem"));
  std::vector<std::string> expected = lines_of(vkey_->control("apdus k1"));
  ASSERT_GE(expected.size(), 2u);
  ASSERT_EQ(expected[1].rfind("00 CB 3F FF", 0), 0u);
  // The same exchanges, with the lost GET DATA and the SELECT again before the one answered.
  expected.insert(expected.begin() + 1, {expected[1], expected[0]});

  vkey_->control("apdus clear k1");
  vkey_->control("fault lost-answer k1 300 00CB");
  EXPECT_EQ(run(line), before);
  EXPECT_EQ(read_file(dir_.file("out.pem")), exported);
  EXPECT_EQ(lines_of(vkey_->control("apdus k1")), expected);
  EXPECT_TRUE(lock_free());
}

}  // namespace
}  // namespace varkel::test
