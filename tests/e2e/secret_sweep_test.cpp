// With the debug log switched on, every command that carries a secret runs against the virtual
// key through the real binary; then the log must hold the exchanges but none of the secrets: not
// as text, not as hexadecimal in either case, not as UTF-16 in either byte order, and not in the
// padded forms the PIN protocols send.
//
// varkel reads /tmp/Config.ini and writes /tmp/VQ_Log.txt. So that the user's own files there
// are never touched (and other varkel processes of the machine do not start logging), the
// binary runs in a mount namespace of its own in which a private directory stands at /tmp;
// the virtual key's socket lives in that directory too. Where no mount namespace can be made,
// the test is skipped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vkey_process.hpp"

namespace varkel::test {
namespace {

using Bytes = std::string;  // secrets and their encodings, byte for byte

std::string answer(const std::string& record) { return record + "\n\n"; }
const std::string OK = "{'SW': '9000'}";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string hex(const Bytes& b, bool upper) {
  static const char* const up = "0123456789ABCDEF";
  static const char* const low = "0123456789abcdef";
  const char* digits = upper ? up : low;
  std::string out;
  for (unsigned char c : b) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

Bytes unhex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Each byte as a UTF-16 code unit (the secrets here are ASCII or taken byte by byte).
Bytes utf16(const Bytes& b, bool little_endian) {
  Bytes out;
  for (char c : b) out += little_endian ? Bytes{c, '\0'} : Bytes{'\0', c};
  return out;
}

// Every form of a secret the log must not hold.
std::vector<std::pair<std::string, Bytes>> forms(const Bytes& secret) {
  std::vector<std::pair<std::string, Bytes>> out = {{"text", secret},
                                                    {"HEX", hex(secret, true)},
                                                    {"hex", hex(secret, false)}};
  for (const auto& [name, b] : std::vector<std::pair<std::string, Bytes>>(out)) {
    out.emplace_back(name + " UTF-16LE", utf16(b, true));
    out.emplace_back(name + " UTF-16BE", utf16(b, false));
  }
  return out;
}

// The virtual key with its socket in a directory of our choosing.
class KeyIn : public VkeyProcess {
 public:
  KeyIn(const std::vector<std::string>& profiles, const std::string& dir, const std::string& log)
      : VkeyProcess(profiles, 100, dir, {}, log) {}
};

// The unshare options that give a child its own mount namespace here ("" when none works).
std::string unshare_options() {
  for (const char* options : {"--mount", "--user --map-root-user --mount"}) {
    if (run_shell_line(std::string("unshare ") + options + " sh -c 'mount -t tmpfs none /mnt' 2>&1").status == 0)
      return options;
  }
  return "";
}

class SecretSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HAVE_VKEY) GTEST_SKIP() << "varkel-vkey is not built";
    const std::string options = unshare_options();
    if (options.empty()) GTEST_SKIP() << "no mount namespace can be made for a private /tmp";
    ASSERT_EQ(::mkdir(dir_.file("vk").c_str(), 0700), 0);
    key_ = std::make_unique<KeyIn>(std::vector<std::string>{"bio"}, dir_.file("vk"), dir_.file("vkey.errors"));
    write_file(dir_.file("Config.ini"), "[system]\ndebug=TRUE\n");
    ::chmod(dir_.file("Config.ini").c_str(), 0600);
    // The shell sees the test's directory at /tmp, and the key's socket in it. The program is
    // opened before the mount and run through its descriptor: the build may itself lie under
    // /tmp, which the mount hides.
    const std::string script = dir_.file("varkel.sh");
    write_file(script, "#!/bin/sh\nexec unshare " + options +
                           " sh -c 'exec 3<\"$1\" && mount --bind \"$0\" /tmp && exec /proc/self/fd/3' '" +
                           dir_.path() + "' '" + VARKEL_PROGRAM + "'\n");
    ::chmod(script.c_str(), 0700);
    shell_ = std::make_unique<ShellProcess>(std::map<std::string, std::string>{{"VARKEL_VKEY", "/tmp/vk/vkey.sock"}},
                                            script);
    shell_->read_answer();
  }
  std::string run(const std::string& line) { return shell_->run(line); }
  std::string log() const { return slurp(dir_.file("VQ_Log.txt")); }
  std::string f(const std::string& name) const { return dir_.file(name); }
  // The same file as the shell sees it.
  static std::string seen(const std::string& name) { return "/tmp/" + name; }

  TempDir dir_{"sweep"};
  std::unique_ptr<KeyIn> key_;
  std::unique_ptr<ShellProcess> shell_;
};

TEST_F(SecretSweep, TheLogHoldsTheExchangesButNoSecret) {
  // Distinctive values: none is a piece of anything else the log could hold.
  const Bytes fido_pin = "Fido-Sweep-7Qx", fido_new_pin = "Fido-Sweep-9Zk";
  const Bytes piv_pin = "Pv7#qZ", piv_wrong_pin = "Wq3$nB", piv_puk = "Pk8%wY2";
  const std::string mgm_key = "7C1E5A93D24B08F6E1A7359C2D84B06F13E95A7C8B2D40F6";
  const std::string hotp_key = "9F3A61C4E07B2D58A1F6C3E9047BD2581A6E3F90";
  const std::string cr_key = "C4E07B2D589F3A61A1F63E9047BD2581A6E3F90C";
  const std::string challenge = "5A17C0DE9E11B0A7F00D";
  const Bytes password = "Sweep Password 42!";
  const Bytes key_password = "Key-Pass-Sw33p";
  const Bytes raw_pin = "Rw4@Pn9!";

  // FIDO: PIN set and change, and the commands that take one.
  EXPECT_EQ(run("fido set-pin -p " + fido_pin), answer(OK));
  EXPECT_EQ(run("fido change-pin -p " + fido_pin + " -n " + fido_new_pin), answer(OK));
  EXPECT_EQ(run("fido get-resident-credentials -p " + fido_new_pin), answer(OK));
  EXPECT_EQ(run("fido delete-resident-credential -p " + fido_new_pin + " -i 00112233 -t public-key"), answer(OK));
  EXPECT_EQ(run("fido enumerate -p " + fido_new_pin), answer(OK));

  // PIV: a refused PIN, then PIN, PUK and management key changes, and a private key import.
  EXPECT_EQ(run("piv change-pin -p " + piv_wrong_pin + " -n " + piv_pin),
            answer("{'SW': '63C2', 'INFO': 'Verify failed. Wrong current PIN,2 tries left.'}"));
  EXPECT_EQ(run("piv change-pin -p 123456 -n \"" + piv_pin + "\""), answer(OK));
  EXPECT_EQ(run("piv change-puk -p 12345678 -n \"" + piv_puk + "\""), answer(OK));
  EXPECT_EQ(run("piv change-management-key -p \"" + piv_pin + "\" -k 010203040506070801020304050607080102030405060708 -n " +
                mgm_key),
            answer(OK));
  ASSERT_EQ(run_shell_line("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + f("plain.pem") +
                           " && openssl pkey -in " + f("plain.pem") + " -aes256 -passout pass:" + key_password +
                           " -out " + f("key.pem"))
                .status,
            0);
  const std::string text = run_shell_line("openssl pkey -in " + f("plain.pem") + " -noout -text").output;
  std::string priv;
  for (std::size_t at = text.find("priv:") + 5; at < text.find("pub:"); ++at)
    if (std::isxdigit(static_cast<unsigned char>(text[at]))) priv += text[at];
  if (priv.size() == 66) priv.erase(0, 2);  // a leading 00 for the sign
  ASSERT_EQ(priv.size(), 64u) << text;
  EXPECT_EQ(run("piv import-key 9c -p \"" + piv_pin + "\" -k " + mgm_key + " -w " + key_password + " " + seen("key.pem")),
            answer(OK));
  EXPECT_EQ(run("piv delete-certificate 9a -p \"" + piv_pin + "\" -k " + mgm_key), answer(OK));

  // OTP: a secret programmed into each kind of slot, a stored password read back, a challenge.
  EXPECT_EQ(run("otp put -s 0 -k " + hotp_key + " -a SHA1 -t HOTP -n sweep-hotp"), answer(OK));
  EXPECT_EQ(run("otp put -s 1 -k " + cr_key + " -a SHA1 -t CHALLENGE_RESPONSE -n sweep-cr"), answer(OK));
  EXPECT_EQ(run("otp put -s 1 -k " + hex(password, true) + " -a SHA1 -t STATIC_PASSWORD -n sweep-pw"), answer(OK));
  EXPECT_EQ(run("otp calc -s 1 -t STATIC_PASSWORD -n sweep-pw"),
            answer("{'SW': '9000', 'INFO': '" + hex(password, true) + "'}"));
  EXPECT_EQ(run("otp calc -s 1 -t CHALLENGE_RESPONSE -n sweep-cr -c " + challenge).rfind("{'SW': '9000', 'INFO': '", 0),
            0u);

  // A raw VERIFY typed by hand (each line connects anew, so no applet is selected to take it).
  EXPECT_EQ(run("device send_apdu -c 0020008008" + hex(raw_pin, true)),
            answer("{'SW': '6D00', 'INFO': 'Invalid instruction.'}"));

  const std::string logged = log();
  // The exchanges are there: commands with their headers, secret ones without their length.
  for (const std::string& line :
       {std::string("VQ_CCID ATR\n"), std::string("VQ_CCID sendApdu\n------>: 00A40400 (+"),
        std::string("VQ_CCID sendApdu\n------>: 00200080 <secret>\n"),
        std::string("VQ_CCID sendApdu\n------>: 00240080 <secret>\n"),
        std::string("VQ_CCID sendApdu\n------>: 00240081 <secret>\n"),
        std::string("VQ_CCID sendApdu\n------>: 0087039B <secret>\n"),
        std::string("VQ_CCID sendApdu\n------>: 00CFFFFF <secret>\n"),
        std::string("VQ_CCID sendApdu\n------>: 00E3119C <secret>\n"),
        std::string("VQ_CCID sendApdu\n------>: 00090000 <secret>\n"),
        std::string("VQ_CCID sendApdu\n------>: 00090001 <secret>\n"),
        std::string("VQ_CCID sendApdu\n<------: <secret> 9000\n"), std::string("<------:  63C2\n"),
        std::string("VQ_CCID sendApdu\n<------:  6D00\n")})
    EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;

  std::vector<std::pair<std::string, Bytes>> secrets = {
      {"FIDO PIN", fido_pin},
      {"new FIDO PIN", fido_new_pin},
      {"padded FIDO PIN", fido_pin + Bytes(64 - fido_pin.size(), '\0')},
      {"padded new FIDO PIN", fido_new_pin + Bytes(64 - fido_new_pin.size(), '\0')},
      {"PIV PIN", piv_pin},
      {"packed PIV PIN", piv_pin + "\xFF\xFF"},
      {"wrong PIV PIN", piv_wrong_pin},
      {"packed wrong PIV PIN", piv_wrong_pin + "\xFF\xFF"},
      {"PUK", piv_puk},
      {"packed PUK", piv_puk + "\xFF"},
      {"management key", unhex(mgm_key)},
      {"private key", unhex(priv)},
      {"key file password", key_password},
      {"HOTP secret", unhex(hotp_key)},
      {"challenge-response secret", unhex(cr_key)},
      {"challenge", unhex(challenge)},
      {"static password", password},
      {"PIN in a raw APDU", raw_pin},
  };
  for (const auto& [what, secret] : secrets) {
    for (const auto& [form, bytes] : forms(secret))
      EXPECT_EQ(logged.find(bytes), std::string::npos) << what << " as " << form;
  }
}

}  // namespace
}  // namespace varkel::test
