// The `otp` group against the virtual key's OTP applet: whole records, over the reader and over
// HID alone; refused lines send nothing; a key that answers garbage; and the codes and
// responses the key computes checked against oathtool and openssl.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/vkey_shell.hpp"

namespace varkel::test {
namespace {

std::string answer(const std::string& record) { return record + "\n\n"; }

const std::string OK = "{'SW': '9000'}";

std::string entry(int slot, const std::string& type, const std::string& hash, const std::string& name) {
  return "{'slot': " + std::to_string(slot) + ", 'type': '" + type + "', 'hash': '" + hash + "', 'name': '" + name +
         "'}";
}

std::string listing(const std::vector<std::string>& entries, const std::string& info = "slot_1slot_2slot_default") {
  std::string out = "{'SW': '9000', 'INFO': '" + info + "', 'DATA': [";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? ", " : "") + entries[i];
  return out + "]}";
}

std::string hex_of(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string code_record(const std::string& code) { return "{'SW': '9000', 'INFO': '" + hex_of(code) + "'}"; }

// Standard output of a shell command, without its line end.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class OtpGroup : public VkeyShellTest {
 protected:
  std::string apdus() { return vkey_->control("apdus k1"); }
  void clear_apdus() { vkey_->control("apdus clear k1"); }
  std::string state() { return vkey_->control("otp k1"); }
};

TEST_F(OtpGroup, RefusedLinesSendNothing) {
  start({"full"});
  const std::string put = "otp put -s 0 -k 3132333435 -a SHA1 -t HOTP -n mail ";
  const std::string types = "['HOTP', 'TOTP', 'STATIC_PASSWORD', 'CHALLENGE_RESPONSE']";
  const struct {
    std::string line;
    std::string info;
  } cases[] = {
      {"otp put -s 2 -k 31 -a x -t y -n z", "slot must be in [0, 1, 240]."},
      {"otp put -s 0 -k 313 -a x -t y -n z", "key error."},
      {"otp put -s 0 -k 31x2 -a SHA1 -t HOTP -n mail", "key error."},
      {"otp put -s 0 -k " + std::string(250, 'A') + " -a SHA1 -t HOTP -n mail",
       "key too long: 125 bytes, at most 124."},
      {"otp put -s 0 -k 31 -a MD5 -t y -n z", "hash_algorithm must be in ['SHA1', 'SHA256']."},
      {"otp put -s 0 -k 31 -a sha256 -t OCRA -n z", "type must be in " + types + "."},
      {put + "-d 7", "digits must be in [6, 8]."},
      {"otp put -s 0 -k 31 -a sha1 -t hotp -d 8 -n abc", "name error."},
      {"otp put -s 0 -k 31 -a sha1 -t hotp -n " + std::string(65, 'n'), "name error."},
      {put + "-o 256", "onkeydown must be in 0..255 (1: wait for a touch, 0: do not)."},
      {"otp delete -s 240 -n \"a b c\"", "name error."},
      {"otp delete -s -1 -n mail", "slot must be in [0, 1, 240]."},
      {"otp calc -s 0 -t HOTP -n abc", "name error."},
      {"otp calc -s 0 -t PASSWORD -n mail", "type must be in " + types + "."},
      {"otp calc -s 0 -t challenge_response -n mail", "challenge error."},
      {"otp calc -s 0 -t challenge_response -n mail -c 0g", "challenge error."},
      {"otp calc -s 0 -t TOTP -n mail -p 0",
       "the period must be a positive number of seconds...challenage must like this 2020-02-02 00:02:00"},
      {"otp set_default -s 3 -n mail", "slot must be in [0, 1, 240]."},
      {"otp set_default -s 1 -n mai", "name error."},
      {"otp get_default -s 2", "slot must be in [0, 1, 240]."},
      {"otp set_language -c de", "country error."},
  };
  for (const auto& c : cases) {
    clear_apdus();
    // A message with a quote in it is written in double quotes.
    const std::string quoted = c.info.find('\'') == std::string::npos ? "'" + c.info + "'" : "\"" + c.info + "\"";
    EXPECT_EQ(run(c.line), answer("{'SW': '80900000', 'INFO': " + quoted + "}")) << c.line;
    EXPECT_EQ(apdus(), "") << c.line;
  }
}

// The same life of a key's credentials through the reader and through HID alone.
class OtpLife : public OtpGroup, public ::testing::WithParamInterface<const char*> {};

TEST_P(OtpLife, PutListCalcDefaultsSwapDeleteLanguageReset) {
  start({"full"});
  if (std::string(GetParam()) == "hid") {
    vkey_->control("transport k1 30");
    ASSERT_TRUE(vkey_->wait_for_list("attached=yes interfaces=30"));
    new_shell();
  }
  EXPECT_EQ(run("otp list"), answer(listing({})));
  EXPECT_EQ(run("otp get_language"), answer("{'SW': '9000', 'INFO': 'EN'}"));

  // RFC 4226's secret; a TOTP with SHA256 and 8 digits; a password given with blanks; the
  // challenge-response key of RFC 2202's second case.
  EXPECT_EQ(run("otp put -s 0 -k 3132333435363738393031323334353637383930 -a SHA1 -t HOTP -n hotp-rfc"), answer(OK));
  EXPECT_EQ(run("otp put --slot 0 --key 3132333435363738393031323334353637383930 --hash_algorithm sha256 --type totp "
                "--digits 8 --name totp-mail"),
            answer(OK));
  EXPECT_EQ(run("otp put -s 1 -k \"53 65 63 72 65 74\" -a SHA1 -t static_password -d 0 -n \"wifi pass\""), answer(OK));
  EXPECT_EQ(run("otp put -s 1 -k 4A656665 -a SHA1 -t CHALLENGE_RESPONSE -n vault -o 0"), answer(OK));
  EXPECT_EQ(run("otp put -s 1 -k 4A656665 -a SHA1 -t CHALLENGE_RESPONSE -n vault"),
            answer("{'SW': '6A89', 'INFO': 'Unknown error.'}"));
  const std::string hotp = entry(0, "HOTP", "SHA1", "hotp-rfc");
  const std::string totp = entry(0, "TOTP", "SHA256", "totp-mail");
  const std::string wifi = entry(1, "STATIC_PASSWORD", "SHA1", "wifi pass");
  const std::string vault = entry(1, "CHALLENGE_RESPONSE", "SHA1", "vault");
  EXPECT_EQ(run("otp list"), answer(listing({hotp, totp, wifi, vault})));
  EXPECT_NE(state().find("credential slot=0 type=TOTP hash=SHA256 digits=8 keydown=0 counter=0 name=totp-mail"),
            std::string::npos);

  // HOTP counts up; its challenge option is ignored.
  EXPECT_EQ(run("otp calc -s 0 -t HOTP -n hotp-rfc -c zz"), answer(code_record("755224")));
  EXPECT_EQ(run("otp calc -s 0 -t hotp -n hotp-rfc"), answer(code_record("287082")));
  EXPECT_EQ(run("otp calc -s 1 -t STATIC_PASSWORD -n \"wifi pass\""),
            answer("{'SW': '9000', 'INFO': '" + hex_of("Secret") + "'}"));
  EXPECT_EQ(run("otp calc -s 1 -t CHALLENGE_RESPONSE -n vault -c \"" + hex_of("what do ya want ") + " " +
                hex_of("for nothing?") + "\""),
            answer("{'SW': '9000', 'INFO': 'EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79'}"));
  const std::string totp_code = run("otp calc -s 0 -t TOTP -n totp-mail");
  EXPECT_TRUE(std::regex_match(totp_code, std::regex("\\{'SW': '9000', 'INFO': '(3[0-9]){8}'\\}\n\n"))) << totp_code;
  EXPECT_EQ(run("otp calc -s 0 -t HOTP -n missing"), answer("{'SW': '6A82', 'INFO': 'Application not found.'}"));

  // The active credential of slot 0 stands for the slot's others in the listing.
  EXPECT_EQ(run("otp get_default -s 0"), answer(OK));
  EXPECT_EQ(run("otp set_default -s 0 -n totp-mail"), answer(OK));
  EXPECT_EQ(run("otp get_default -s 0"), answer("{'SW': '9000', 'DATA': 'totp-mail'}"));
  EXPECT_EQ(run("otp list"), answer(listing({totp, wifi, vault})));

  // Swap exchanges the credentials and the active ones.
  EXPECT_EQ(run("otp swap"), answer(OK));
  EXPECT_EQ(run("otp get_default -s 1"), answer("{'SW': '9000', 'DATA': 'totp-mail'}"));
  EXPECT_EQ(
      run("otp list"),
      answer(listing({entry(0, "STATIC_PASSWORD", "SHA1", "wifi pass"), entry(0, "CHALLENGE_RESPONSE", "SHA1", "vault"),
                      entry(1, "HOTP", "SHA1", "hotp-rfc"), entry(1, "TOTP", "SHA256", "totp-mail")})));
  EXPECT_EQ(run("otp calc -s 1 -t hotp -n hotp-rfc"), answer(code_record("359152")));

  // Delete takes the blanks out of the name.
  EXPECT_EQ(run("otp delete -s 0 -n \"v a u l t\""), answer(OK));
  EXPECT_EQ(run("otp delete -s 0 -n vault"), answer("{'SW': '6A82', 'INFO': 'Application not found.'}"));

  // A credential that waits for a touch that never comes.
  EXPECT_EQ(run("otp put -s 240 -k 3132 -a SHA1 -t HOTP -n touchy -o 1"), answer(OK));
  vkey_->control("touch never k1");
  EXPECT_EQ(run("otp calc -s 240 -t HOTP -n touchy"),
            answer("{'SW': '6985', 'INFO': 'The service conditions are not satisfied.'}"));
  vkey_->control("touch now k1");

  EXPECT_EQ(run("otp set_language -c fr"), answer(OK));
  EXPECT_EQ(run("otp get_language"), answer("{'SW': '9000', 'INFO': 'FR'}"));
  EXPECT_NE(state().find("layout FR length=282"), std::string::npos);
  EXPECT_EQ(run("otp set_language --country EN"), answer(OK));
  EXPECT_EQ(run("otp get_language"), answer("{'SW': '9000', 'INFO': 'EN'}"));
  EXPECT_NE(state().find("layout EN length=288"), std::string::npos);

  EXPECT_EQ(run("otp reset"), answer(OK));
  EXPECT_EQ(run("otp list"), answer(listing({})));
  EXPECT_EQ(run("otp get_default -s 1"), answer(OK));
}

INSTANTIATE_TEST_SUITE_P(Channels, OtpLife, ::testing::Values("ccid", "hid"));

TEST_F(OtpGroup, GarbageAnswersGiveARecordAndTheNextLineWorks) {
  start({"full"});
  ASSERT_EQ(run("otp put -s 0 -k 3132333435363738393031323334353637383930 -a SHA1 -t HOTP -n hotp-rfc"), answer(OK));
  for (const char* fault : {"garbage"}) {
    vkey_->control(std::string("fault ") + fault + " k1");
    for (const char* line : {"otp list", "otp calc -s 0 -t HOTP -n hotp-rfc", "otp get_language"}) {
      const std::string out = run(line);
      EXPECT_EQ(out.rfind("{'SW': '", 0), 0u) << fault << ": " << out;
      EXPECT_EQ(out.find("'9000'"), std::string::npos) << fault << ": " << out;
    }
    vkey_->control("fault off k1");
    EXPECT_EQ(run("otp list"), answer(listing({entry(0, "HOTP", "SHA1", "hotp-rfc")})));
  }
}

// The key stops answering once the first slot is listed: the line fails instead of passing off
// the one slot it read (or none) as the key's whole list.
TEST_F(OtpGroup, ListingThatFailsMidwayIsAFailure) {
  start({"full"});
  for (const char* put :
       {"otp put -s 0 -k 3132 -a SHA1 -t HOTP -n mail-one", "otp put -s 0 -k 3132 -a SHA1 -t TOTP -n mail-two",
        "otp put -s 1 -k 3132 -a SHA1 -t HOTP -n bank-three", "otp put -s 240 -k 3132 -a SHA1 -t HOTP -n wifi-four"})
    ASSERT_EQ(run(put), answer(OK)) << put;
  const std::string whole = run("otp list");
  ASSERT_EQ(whole.rfind("{'SW': '9000', 'INFO': 'slot_1slot_2slot_default'", 0), 0u) << whole;

  for (const char* fault : {"len0", "unplug-mid-exchange"}) {
    SCOPED_TRACE(fault);
    vkey_->control("fault slow k1 1000");
    clear_apdus();
    shell_->write_raw("otp list\n");
    // The first slot's list command is on its way (answered whole, late): then the key fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (apdus().find("00 17 00 00") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vkey_->control(std::string("fault ") + fault + " k1");
    const std::string out = shell_->read_answer(std::chrono::seconds(120));
    EXPECT_EQ(out.rfind("{'SW': '", 0), 0u) << out;
    EXPECT_EQ(out.find("9000"), std::string::npos) << out;
    EXPECT_EQ(out.find("'DATA'"), std::string::npos) << out;
    vkey_->control("fault off k1");
    vkey_->control("power-cycle k1");
    ASSERT_TRUE(vkey_->wait_for_list("attached=yes"));
    new_shell();
    EXPECT_EQ(run("otp list"), whole);
  }
}

// ---- Peers ----

std::string base32(const std::string& hex) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    buffer = buffer << 8 | static_cast<unsigned>(std::stoul(hex.substr(i, 2), nullptr, 16));
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

// A secret of n bytes, different for every n.
std::string secret(int n) {
  std::string hex;
  for (int i = 0; i < n; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", (i * 37 + n * 11 + 5) & 0xFF);
    hex += b;
  }
  return hex;
}

// The code of a record's INFO (ASCII digits in hex).
std::string code_of(const std::string& out) {
  std::smatch m;
  if (!std::regex_match(out, m, std::regex("\\{'SW': '9000', 'INFO': '((?:3[0-9])+)'\\}\n\n"))) return "bad: " + out;
  std::string code;
  const std::string hex = m[1].str();
  for (std::size_t i = 0; i < hex.size(); i += 2)
    code.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return code;
}

class OtpPeers : public OtpGroup {
 protected:
  void SetUp() override {
    OtpGroup::SetUp();
    if (IsSkipped()) return;
    if (shell_output("command -v oathtool") == "" || shell_output("command -v openssl") == "")
      GTEST_SKIP() << "oathtool or openssl is not installed";
  }
};

TEST_F(OtpPeers, HotpCodesMatchOathtool) {
  start({"full"});
  for (int bytes : {10, 16, 20, 32, 64}) {
    for (int digits : {6, 8}) {
      const std::string key = secret(bytes);
      ASSERT_EQ(run("otp reset"), answer(OK));
      ASSERT_EQ(run("otp put -s 1 -k " + key + " -a SHA1 -t HOTP -n counter -d " + std::to_string(digits)), answer(OK));
      for (int counter = 0; counter < 3; ++counter) {
        const std::string ours = code_of(run("otp calc -s 1 -t HOTP -n counter"));
        const std::string theirs = shell_output("oathtool --hotp -b -d " + std::to_string(digits) + " -c " +
                                                std::to_string(counter) + " " + base32(key));
        EXPECT_EQ(ours, theirs) << bytes << " bytes, " << digits << " digits, counter " << counter;
      }
    }
  }
}

TEST_F(OtpPeers, TotpCodesMatchOathtoolAtTheKeysTimeStep) {
  start({"full"});
  const std::regex step_line("calc slot=0 type=TOTP challenge=[0-9A-F]{16} step=([0-9]+) name=clock");
  for (int bytes : {10, 20, 32, 64}) {
    for (const char* hash : {"SHA1", "SHA256"}) {
      for (int period : {30, 60}) {
        const int digits = period == 30 ? 6 : 8;
        const std::string key = secret(bytes);
        ASSERT_EQ(run("otp reset"), answer(OK));
        ASSERT_EQ(run(std::string("otp put -s 0 -a ") + hash + " -t TOTP -n clock -k " + key + " -d " +
                      std::to_string(digits)),
                  answer(OK));
        const std::string ours = code_of(run("otp calc -s 0 -t TOTP -n clock -p " + std::to_string(period)));
        const long now = static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        std::smatch m;
        const std::string s = state();
        ASSERT_TRUE(std::regex_search(s, m, step_line)) << s;
        const long step = std::stol(m[1]);
        EXPECT_LE(std::labs(step - now / period), 1) << step;  // the key computed on the time now
        const std::string theirs =
            shell_output(std::string("oathtool --totp=") + hash + " -b -d " + std::to_string(digits) + " -s " +
                         std::to_string(period) + " -N @" + std::to_string(step * period) + " " + base32(key));
        EXPECT_EQ(ours, theirs) << bytes << " bytes, " << hash << ", " << period << " s";
      }
    }
  }
}

TEST_F(OtpPeers, ChallengeResponseMatchesOpensslHmac) {
  start({"full"});
  TempDir dir("otp-peer");
  for (const char* hash : {"SHA1", "SHA256"}) {
    for (int key_bytes : {1, 20, 64, 100}) {
      for (int challenge_bytes : {1, 32, 64}) {
        const std::string key = secret(key_bytes);
        const std::string challenge = secret(challenge_bytes + 3).substr(0, 2 * challenge_bytes);
        ASSERT_EQ(run("otp reset"), answer(OK));
        ASSERT_EQ(run(std::string("otp put -s 1 -t CHALLENGE_RESPONSE -n hmac -a ") + hash + " -k " + key), answer(OK));
        const std::string out = run("otp calc -s 1 -t CHALLENGE_RESPONSE -n hmac -c " + challenge);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out, m, std::regex("\\{'SW': '9000', 'INFO': '([0-9A-F]*)'\\}\n\n"))) << out;
        {
          std::ofstream f(dir.file("challenge"), std::ios::binary | std::ios::trunc);
          for (std::size_t i = 0; i < challenge.size(); i += 2)
            f.put(static_cast<char>(std::stoi(challenge.substr(i, 2), nullptr, 16)));
        }
        std::string theirs = shell_output(std::string("openssl mac -digest ") + hash + " -macopt hexkey:" + key +
                                          " -in " + dir.file("challenge") + " HMAC");
        for (char& c : theirs) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(m[1].str(), theirs) << hash << ", key " << key_bytes << ", challenge " << challenge_bytes;
      }
    }
  }
}

}  // namespace
}  // namespace varkel::test
