// The `piv` group against the virtual key's PIV applet, line by line as a front-end drives it:
// whole records; keys, certificates and requests that the openssl tool accepts; files written
// only when a command succeeds; the PIN, PUK and management key life; the maker's fingerprint
// instructions.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "support/records.hpp"
#include "support/temp_dir.hpp"
#include "support/vkey_shell.hpp"

namespace varkel::test {
namespace {

std::string answer(const std::string& record) { return record + "\n\n"; }

const std::string OK = "{'SW': '9000'}";
const std::string KEY = "010203040506070801020304050607080102030405060708";
const std::string OTHER_KEY = "0F0E0D0C0B0A09080706050403020100F0E0D0C0B0A09080";
const std::string ADMIN = " -p 123456 -k " + KEY + " ";

// What the device resolution sends for a piv line: SELECT and the rest of its answer.
const std::string SELECTED = "00 A4 04 00 +6\n00 C0 00 00 +1\n";

std::string custom(const std::string& info) { return "{'SW': '80900000', 'INFO': '" + info + "'}"; }

// Standard output and error of a shell command, without the last line end.
std::string shell_output(const std::string& command) {
  std::string out = run_shell_line(command).output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a tool that must succeed; its chatter (key generation progress) is dropped.
bool ran(const std::string& command) { return run_shell_line(command).status == 0; }

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// "2026.12.15-2027.12.15": a certificate valid for `days` from now, as read-object shows it.
std::string validity(int days) {
  auto date = [](std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d.%02d.%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return std::string(buf);
  };
  const std::time_t now = std::time(nullptr);
  return date(now) + "-" + date(now + static_cast<std::time_t>(days) * 86400);
}

std::string summary(const std::string& issuer, const std::string& subject, const std::string& valid) {
  return "{'SW': '9000', 'DATA': [{'ISSUER': '" + issuer + "', 'SBJECT': '" + subject + "', 'VALIDITY': '" + valid +
         "'}]}";
}

class PivGroup : public VkeyShellTest {
 protected:
  void SetUp() override {
    VkeyShellTest::SetUp();
    if (IsSkipped()) return;
    start({"full"});
  }
  std::string apdus() { return vkey_->control("apdus k1"); }
  void clear_apdus() { vkey_->control("apdus clear k1"); }
  std::string f(const std::string& name) const { return dir_.file(name); }
  // The public key of a key, certificate or request file, as PEM.
  std::string public_key(const std::string& kind, const std::string& path) {
    if (kind == "key") return shell_output("openssl pkey -pubout -in " + path);
    if (kind == "pub") return shell_output("openssl pkey -pubin -pubout -in " + path);
    if (kind == "cert") return shell_output("openssl x509 -noout -pubkey -in " + path);
    return shell_output("openssl req -noout -pubkey -in " + path);
  }

  TempDir dir_{"piv-e2e"};
};

// Generation on the key, a self-signed certificate and a request signed there, for every
// algorithm the issue of certificates allows; each accepted by openssl.
TEST_F(PivGroup, GeneratedKeysGiveCertificatesAndRequestsOpensslAccepts) {
  const struct {
    std::string algorithm;
    std::string slot;
  } cases[] = {{"eccp256", "9a"}, {"ECCP384", "9c"}, {"RSA2048", "9d"}, {"rsa3072", "9e"}, {"RSA4096", "82"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algorithm);
    const std::string pub = f(c.algorithm + ".pub"), cert = f(c.algorithm + ".crt"), csr = f(c.algorithm + ".csr");
    ASSERT_EQ(run("piv generate-key " + c.slot + ADMIN + "-a " + c.algorithm + " " + pub), answer(OK));
    ASSERT_NE(slurp(pub).find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
    EXPECT_EQ(run("piv generate-certificate " + c.slot + ADMIN + "-s \"Varkel " + c.algorithm + "\" -d 30 " + pub),
              answer(OK));
    EXPECT_EQ(run("piv read-object " + c.slot),
              answer(summary("Varkel " + c.algorithm, "Varkel " + c.algorithm, validity(30))));
    EXPECT_EQ(run("piv export-certificate " + c.slot + " " + cert), answer(OK));
    EXPECT_EQ(shell_output("openssl verify -CAfile " + cert + " " + cert), cert + ": OK");
    EXPECT_EQ(public_key("cert", cert), public_key("pub", pub));
    EXPECT_EQ(run("piv generate-csr " + c.slot + " -p 123456 -s \"Request " + c.algorithm + "\" " + pub + " " + csr),
              answer(OK));
    EXPECT_NE(shell_output("openssl req -verify -noout -in " + csr).find("verify OK"), std::string::npos);
    EXPECT_EQ(public_key("req", csr), public_key("pub", pub));
    EXPECT_EQ(shell_output("openssl req -noout -subject -in " + csr), "subject=CN = Request " + c.algorithm);
  }
  EXPECT_EQ(run("piv export-certificate -f der 9a " + f("9a.der")), answer(OK));
  EXPECT_EQ(shell_output("openssl x509 -inform der -noout -subject -in " + f("9a.der")), "subject=CN = Varkel eccp256");
}

// What goes to "-" opens the answer, byte for byte what a file gets, and the record follows on a
// line of its own.
TEST_F(PivGroup, DataWrittenToTheOutputPrecedesTheRecord) {
  const std::string printed = run("piv generate-key 9a" + ADMIN + "-a ECCP256 -");
  const std::string end = "-----END PUBLIC KEY-----\n" + answer(OK);
  ASSERT_EQ(printed.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u) << printed;
  ASSERT_TRUE(printed.ends_with(end)) << printed;
  // The key printed is the one generated in the slot.
  const std::string pub = f("printed.pub");
  std::ofstream(pub, std::ios::binary) << printed.substr(0, printed.size() - answer(OK).size());
  ASSERT_EQ(run("piv generate-certificate 9a" + ADMIN + "-s Printed " + pub), answer(OK));
  ASSERT_EQ(run("piv export-certificate 9a " + f("9a.pem")), answer(OK));
  EXPECT_EQ(public_key("cert", f("9a.pem")), public_key("pub", pub));
  EXPECT_EQ(run("piv export-certificate 9a -"), slurp(f("9a.pem")) + answer(OK));

  // DER data may hold a "{" and ends without a line end: the record is still the one after it.
  // (Only in the dictionary notation: the harness reads every output line that starts with "{"
  // as a JSON record, and DER bytes may by chance hold a line end followed by that byte.)
  ASSERT_EQ(run("piv generate-certificate 9a" + ADMIN + "-s \"{'SW': 'x'}\" " + pub), answer(OK));
  ASSERT_EQ(run("piv export-certificate -f DER 9a " + f("9a.der")), answer(OK));
  if (!e2e_json_records()) {
    EXPECT_EQ(run("piv export-certificate -f DER 9a -"), slurp(f("9a.der")) + "\n" + answer(OK));
  }
}

TEST_F(PivGroup, ImportedKeysAndCertificatesReadBackIdentical) {
  const std::string key = f("rsa.key"), cert = f("rsa.crt");
  ASSERT_TRUE(ran("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key));
  ASSERT_TRUE(ran("openssl req -new -x509 -key " + key + " -subj /CN=Imported -days 10 -out " + cert));
  EXPECT_EQ(run("piv import-key 9c" + ADMIN + key), answer(OK));
  EXPECT_EQ(run("piv import-certificate 9c" + ADMIN + cert), answer(OK));
  EXPECT_EQ(run("piv export-certificate 9c -f DER " + f("out.der")), answer(OK));
  // DER is binary: openssl writes it to a file, so that no line-end trimming touches its last byte.
  ASSERT_TRUE(ran("openssl x509 -outform der -in " + cert + " -out " + f("openssl.der")));
  EXPECT_EQ(slurp(f("out.der")), slurp(f("openssl.der")));
  // The imported key signs: a request for its public key verifies.
  ASSERT_TRUE(ran("openssl pkey -pubout -in " + key + " -out " + f("rsa.pub")));
  EXPECT_EQ(run("piv generate-csr 9c -p 123456 -s Imported " + f("rsa.pub") + " " + f("rsa.csr")), answer(OK));
  EXPECT_NE(shell_output("openssl req -verify -noout -in " + f("rsa.csr")).find("verify OK"), std::string::npos);

  // An encrypted P-256 key: the wrong password and the right one.
  const std::string ec = f("ec.key");
  ASSERT_TRUE(
      ran("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:right -out " + ec));
  EXPECT_EQ(run("piv import-key 9d" + ADMIN + ec), answer("{'SW': '6982', 'INFO': 'Wrong password.'}"));
  EXPECT_EQ(run("piv import-key 9d" + ADMIN + "-w wrong " + ec), answer("{'SW': '6982', 'INFO': 'Wrong password.'}"));
  EXPECT_EQ(run("piv import-key 9d" + ADMIN + "-w right --pin-policy always --bio-policy never " + ec), answer(OK));
  EXPECT_NE(vkey_->control("piv k1").find("9D:alg=ECCP256,pin=ALWAYS,bio=NEVER,cert=no"), std::string::npos);

  // A chain of three in one PEM file: the leaf is stored, whatever the order.
  for (const char* name : {"root", "mid", "leaf"}) {
    ASSERT_TRUE(
        ran(std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ") + f(name) + ".key"));
  }
  ASSERT_TRUE(ran("openssl req -new -x509 -key " + f("root.key") + " -subj /CN=Root -days 5 -out " + f("root.crt")));
  ASSERT_EQ(shell_output("openssl req -new -key " + f("mid.key") + " -subj /CN=Mid | openssl x509 -req -CA " +
                         f("root.crt") + " -CAkey " + f("root.key") + " -days 5 -out " + f("mid.crt")),
            "Certificate request self-signature ok\nsubject=CN = Mid");
  ASSERT_EQ(shell_output("openssl req -new -key " + f("leaf.key") + " -subj /CN=Leaf | openssl x509 -req -CA " +
                         f("mid.crt") + " -CAkey " + f("mid.key") + " -days 5 -out " + f("leaf.crt")),
            "Certificate request self-signature ok\nsubject=CN = Leaf");
  std::ofstream(f("chain.pem")) << slurp(f("mid.crt")) << slurp(f("root.crt")) << slurp(f("leaf.crt"));
  EXPECT_EQ(run("piv import-certificate 9e" + ADMIN + f("chain.pem")), answer(OK));
  EXPECT_EQ(run("piv read-object 9e"), answer(summary("Mid", "Leaf", validity(5))));
  // A PKCS#12 archive with a password.
  ASSERT_TRUE(ran("openssl pkcs12 -export -inkey " + f("leaf.key") + " -in " + f("leaf.crt") + " -certfile " +
                  f("mid.crt") + " -passout pass:p12 -out " + f("leaf.p12")));
  EXPECT_EQ(run("piv import-certificate 9a" + ADMIN + "-w p12 " + f("leaf.p12")), answer(OK));
  EXPECT_EQ(run("piv import-key 9a" + ADMIN + "-w p12 " + f("leaf.p12")), answer(OK));
  EXPECT_EQ(run("piv export-certificate 9a " + f("9a.pem")), answer(OK));
  EXPECT_EQ(slurp(f("9a.pem")), slurp(f("leaf.crt")));
  EXPECT_EQ(run("piv import-certificate 9a" + ADMIN + "-w nope " + f("leaf.p12")), answer(custom("Wrong password.")));
  EXPECT_EQ(run("piv import-certificate 9a" + ADMIN + "-"), answer(custom("Wrong password.")));
}

// Every container openssl writes for a key and its certificate imports; the key then signs a
// request that verifies with its own public half, and the certificate reads back identical.
TEST_F(PivGroup, EveryFileFormatOpensslWritesImports) {
  const std::string rsa = f("rsa.key"), ec = f("ec.key");
  ASSERT_TRUE(ran("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + rsa));
  ASSERT_TRUE(ran("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + ec));
  const struct {
    std::string name;
    std::string key;       // the source key
    std::string make;      // makes f(name) from the key (KEY) and its certificate (CRT)
    std::string password;  // -w, when any
  } cases[] = {
      {"rsa-traditional.pem", rsa, "openssl rsa -traditional -in KEY -out OUT", ""},
      {"rsa-pkcs8.der", rsa, "openssl pkcs8 -topk8 -nocrypt -outform DER -in KEY -out OUT", ""},
      {"rsa-pkcs8-enc.pem", rsa, "openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:s3cret -in KEY -out OUT",
       "s3cret"},
      {"ec-pkcs8-enc.der", ec,
       "openssl pkcs8 -topk8 -v2 aes-128-cbc -passout pass:s3cret -outform DER -in KEY -out OUT", "s3cret"},
      {"ec-sec1.pem", ec, "openssl ec -in KEY -out OUT", ""},
      {"ec-nopass.p12", ec,
       "openssl pkcs12 -export -keypbe NONE -certpbe NONE -nomac -inkey KEY -in CRT -passout pass: -out OUT", ""},
      {"rsa-pass.p12", rsa, "openssl pkcs12 -export -inkey KEY -in CRT -passout pass:p12pass -out OUT", "p12pass"},
      // What OpenSSL 1.x writes: RC2-40 certificates, a 3DES key, a SHA-1 MAC.
      {"rsa-legacy.p12", rsa, "openssl pkcs12 -export -legacy -inkey KEY -in CRT -passout pass:p12pass -out OUT",
       "p12pass"},
      {"ec-legacy.p12", ec, "openssl pkcs12 -export -legacy -inkey KEY -in CRT -passout pass:p12pass -out OUT",
       "p12pass"},
  };
  auto fill = [](std::string cmd, const std::string& name, const std::string& value) {
    for (std::size_t at; (at = cmd.find(name)) != std::string::npos;) cmd.replace(at, name.size(), value);
    return cmd;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string crt = c.key + ".crt";
    if (!exists(crt)) {
      ASSERT_TRUE(ran("openssl req -new -x509 -key " + c.key + " -subj /CN=Format -days 3 -out " + crt));
    }
    ASSERT_TRUE(ran(fill(fill(fill(c.make, "KEY", c.key), "CRT", crt), "OUT", f(c.name))));
    const std::string w = c.password.empty() ? "" : "-w " + c.password + " ";
    EXPECT_EQ(run("piv import-key 9d" + ADMIN + w + f(c.name)), answer(OK));
    ASSERT_TRUE(ran("openssl pkey -pubout -in " + c.key + " -out " + f("import.pub")));
    EXPECT_EQ(run("piv generate-csr 9d -p 123456 -s Format " + f("import.pub") + " " + f("import.csr")), answer(OK));
    EXPECT_NE(shell_output("openssl req -verify -noout -in " + f("import.csr")).find("verify OK"), std::string::npos);
    EXPECT_EQ(public_key("req", f("import.csr")), public_key("key", c.key));
    if (c.name.find(".p12") != std::string::npos) {
      EXPECT_EQ(run("piv import-certificate 9d" + ADMIN + w + f(c.name)), answer(OK));
      EXPECT_EQ(run("piv export-certificate 9d " + f("back.pem")), answer(OK));
      EXPECT_EQ(slurp(f("back.pem")), slurp(crt));
    }
  }
  // A wrong password stays a wrong password for the legacy archive too.
  EXPECT_EQ(run("piv import-key 9d" + ADMIN + "-w nope " + f("rsa-legacy.p12")),
            answer("{'SW': '6982', 'INFO': 'Wrong password.'}"));
  EXPECT_EQ(run("piv import-certificate 9d" + ADMIN + f("rsa-legacy.p12")), answer(custom("Wrong password.")));
  // A certificate in DER.
  ASSERT_TRUE(ran("openssl x509 -outform DER -in " + rsa + ".crt -out " + f("rsa.der")));
  EXPECT_EQ(run("piv import-certificate 9d" + ADMIN + f("rsa.der")), answer(OK));
  EXPECT_EQ(run("piv export-certificate 9d -f der " + f("back.der")), answer(OK));
  EXPECT_EQ(slurp(f("back.der")), slurp(f("rsa.der")));
}

// A PKCS#12 archive whose MAC, key bag or certificate safe asks for 2^31-1 iterations is refused
// at once, before anything is sent to the key, whatever the password; the key then imports as
// before. openssl writes each archive with 2^23 iterations (00 80 00 00), patched to 7F FF FF FF
// afterwards: a MAC no longer covers a patched key bag or safe, so those are written without one.
TEST_F(PivGroup, Pkcs12IterationCountsAreBoundedBeforeTheKeyIsAsked) {
  const std::string key = f("ec.key"), cert = f("ec.crt");
  ASSERT_TRUE(ran("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key));
  ASSERT_TRUE(ran("openssl req -new -x509 -key " + key + " -subj /CN=Counted -days 3 -out " + cert));
  const std::string export_p12 =
      "openssl pkcs12 -export -iter 8388608 -inkey " + key + " -in " + cert + " -passout pass:pw ";
  const std::string refused =
      custom("The PKCS#12 file asks for 2147483647 iterations of key derivation; more than 1000000 are refused.");
  // An archive without a MAC is read only without a password (as OpenSSL does), and then its
  // bags are decrypted with none.
  const struct {
    const char* name;
    const char* options;
    const char* password;
  } cases[] = {
      {"mac.p12", "-keypbe NONE -certpbe NONE", "-w pw "},
      {"mac-wrong.p12", "-keypbe NONE -certpbe NONE", "-w wrong "},
      {"key.p12", "-nomac -certpbe NONE", ""},
      {"certificates.p12", "-nomac -keypbe NONE -certpbe AES-256-CBC", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p12 = f(c.name);
    ASSERT_TRUE(ran(export_p12 + c.options + " -out " + p12));
    std::string data = slurp(p12);
    const std::string count("\x02\x04\x00\x80\x00\x00", 6);
    const std::size_t at = data.find(count);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(data.find(count, at + 1), std::string::npos);
    data.replace(at, count.size(), std::string("\x02\x04\x7F\xFF\xFF\xFF", 6));
    std::ofstream(p12, std::ios::binary | std::ios::trunc) << data;

    clear_apdus();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(shell_->run("piv import-key 9a" + ADMIN + c.password + p12, std::chrono::seconds(20)), answer(refused));
    EXPECT_EQ(shell_->run("piv import-certificate 9a" + ADMIN + c.password + p12, std::chrono::seconds(20)),
              answer(refused));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(apdus(), "");
  }
  ASSERT_TRUE(ran("openssl pkcs12 -export -inkey " + key + " -in " + cert + " -passout pass:pw -out " + f("ok.p12")));
  EXPECT_EQ(run("piv import-key 9a" + ADMIN + "-w pw " + f("ok.p12")), answer(OK));
  EXPECT_EQ(run("piv import-certificate 9a" + ADMIN + "-w pw " + f("ok.p12")), answer(OK));
}

// Ctrl-C while an archive's key derivations run (three of 10^6 rounds, the most one may ask for:
// about 0.4 s here) ends the line as soon as they are done, before anything is sent to the key.
TEST_F(PivGroup, InterruptWhileAnArchiveIsDecryptedEndsTheLineBeforeTheKey) {
  const std::string key = f("ec.key"), cert = f("ec.crt"), p12 = f("slow.p12");
  ASSERT_TRUE(ran("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key));
  ASSERT_TRUE(ran("openssl req -new -x509 -key " + key + " -subj /CN=Slow -days 3 -out " + cert));
  ASSERT_TRUE(
      ran("openssl pkcs12 -export -iter 1000000 -inkey " + key + " -in " + cert + " -passout pass:pw -out " + p12));
  EXPECT_EQ(run("piv import-key 9a" + ADMIN + key), answer(OK));  // the key is found and opened at once now
  clear_apdus();
  shell_->write_raw("piv import-key 9a" + ADMIN + "-w pw " + p12 + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_EQ(kill(shell_->pid(), SIGINT), 0);
  EXPECT_EQ(shell_->read_answer(std::chrono::seconds(10)), answer(custom("The operation was interrupted (Ctrl-C).")));
  EXPECT_EQ(apdus(), "");
  EXPECT_EQ(run("piv import-key 9a" + ADMIN + "-w pw " + p12), answer(OK));
}

TEST_F(PivGroup, FilesAreWrittenOnlyWhenTheCommandSucceeds) {
  const std::string pub = f("pub.pem");
  EXPECT_EQ(run("piv generate-key 9a -p 123456 -k " + OTHER_KEY + " -a ECCP256 " + pub),
            answer(custom("Authenticate management key failed")));
  EXPECT_EQ(run("piv generate-key 9a -p 000000 -k " + KEY + " -a ECCP256 " + pub),
            answer(custom("PIV PIN verification failed")));
  EXPECT_EQ(run("piv export-certificate 9a " + f("cert.pem")), answer(custom("Failed to export certificate data!")));
  EXPECT_FALSE(exists(pub));
  EXPECT_FALSE(exists(f("cert.pem")));

  // A certificate deleted is gone; a file that was there before a failure stays as it was.
  ASSERT_EQ(run("piv generate-key 9a" + ADMIN + "-a ECCP256 " + pub), answer(OK));
  ASSERT_EQ(run("piv generate-certificate 9a" + ADMIN + "-s Gone " + pub), answer(OK));
  ASSERT_EQ(run("piv export-certificate 9a " + f("cert.pem")), answer(OK));
  const std::string before = slurp(f("cert.pem"));
  EXPECT_EQ(run("piv delete-certificate 9a" + ADMIN), answer(OK));
  EXPECT_EQ(run("piv export-certificate 9a " + f("cert.pem")), answer(custom("Failed to export certificate data!")));
  EXPECT_EQ(slurp(f("cert.pem")), before);
  EXPECT_EQ(run("piv generate-csr 9a -p 123456 -s X " + f("missing.pem") + " " + f("csr.pem")),
            "Usage: varkel piv generate-csr [OPTIONS] SLOT PUBLIC-KEY CSR\nTry 'varkel piv generate-csr -h' for "
            "help.\n\nError: Invalid value for \"public_key\": '" +
                f("missing.pem") + "': No such file or directory\n\n");
  EXPECT_FALSE(exists(f("csr.pem")));
}

// An output path that is not a regular file is written as it is: a FIFO with a reader takes
// the data and stays a FIFO, one without a reader is refused at once, and a link to the shell's
// own standard output puts the data there, ahead of the record. A file replaced keeps its mode.
TEST_F(PivGroup, OutputPathsThatAreNoRegularFile) {
  const std::string pub = f("pub.pem"), cert = f("cert.pem");
  ASSERT_EQ(run("piv generate-key 9a" + ADMIN + "-a ECCP256 " + pub), answer(OK));
  ASSERT_EQ(run("piv generate-certificate 9a" + ADMIN + "-s Paths " + pub), answer(OK));
  ASSERT_EQ(run("piv export-certificate 9a " + cert), answer(OK));
  const std::string pem = slurp(cert);

  const std::string fifo = f("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(run("piv export-certificate 9a " + fifo), answer(custom(fifo + ": no process is reading from this FIFO")));
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(run("piv export-certificate 9a " + fifo), answer(OK));
  std::string through;
  char buf[4096];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) through.append(buf, static_cast<std::size_t>(n));
  ::close(reader);
  EXPECT_EQ(through, pem);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A reader that takes nothing more: the write waits, until Ctrl-C ends the line.
  const int stalled = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(filler, 0);
  while (::write(filler, buf, sizeof buf) > 0) {
  }
  shell_->write_raw("piv export-certificate 9a " + fifo + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(shell_->pid(), SIGINT);
  EXPECT_EQ(shell_->read_answer(std::chrono::seconds(20)),
            answer("{'SW': '80900000', 'INFO': 'The operation was interrupted (Ctrl-C).'}"));
  ::close(filler);
  ::close(stalled);

  const std::string out = f("stdout");
  ASSERT_EQ(::symlink("/proc/self/fd/1", out.c_str()), 0);
  EXPECT_EQ(run("piv export-certificate 9a " + out), pem + answer(OK));
  ASSERT_EQ(::lstat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  ASSERT_EQ(::chmod(cert.c_str(), 0600), 0);
  EXPECT_EQ(run("piv export-certificate 9a " + cert), answer(OK));
  ASSERT_EQ(::stat(cert.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(PivGroup, PinPukAndManagementKeyLife) {
  clear_apdus();
  EXPECT_EQ(run("piv change-pin -p 12345 -n 654321"),
            answer(custom("Current PIN must be between 6 and 8 characters long.")));
  EXPECT_EQ(run("piv change-pin -p 123456 -n 123456789"),
            answer(custom("New PIN must be between 6 and 8 characters long.")));
  // Missing values are asked for; inside the shell the answer is empty.
  EXPECT_EQ(run("piv change-pin"), answer(custom("Current PIN must be between 6 and 8 characters long.")));
  EXPECT_EQ(run("piv change-puk -p 12345678 -n 123456789"),
            answer("{'SW': '6700', 'INFO': 'New PUK must be between 6 and 8 characters long.'}"));
  EXPECT_EQ(run("piv change-puk -n 12345678"),
            answer("{'SW': '6700', 'INFO': 'Current PUK must be between 6 and 8 characters long.'}"));
  EXPECT_EQ(apdus(), "");

  EXPECT_EQ(run("piv change-pin -p 000000 -n 654321"),
            answer("{'SW': '63C2', 'INFO': 'Verify failed. Wrong current PIN,2 tries left.'}"));
  EXPECT_EQ(run("piv change-pin -p 123456 -n 654321"), answer(OK));
  EXPECT_EQ(run("piv change-puk -p 12345678 -n 87654321"), answer(OK));

  const std::string auth = " -p 654321 -k " + KEY;
  EXPECT_EQ(run("piv change-management-key -p 654321 -k " + OTHER_KEY + " -n " + KEY),
            answer(custom("Authenticate management key failed")));
  EXPECT_EQ(run("piv change-management-key" + auth + " -n \"\""),
            answer("{'SW': '6700', 'INFO': 'Management key must be exactly 24 bytes long, was: 0'}"));
  EXPECT_EQ(run("piv change-management-key" + auth + " -n " + OTHER_KEY), answer(OK));
  EXPECT_EQ(run("piv delete-certificate 9a" + auth), answer(custom("Authenticate management key failed")));
  EXPECT_EQ(run("piv delete-certificate 9a -p 654321 -k " + OTHER_KEY), answer(OK));
  EXPECT_EQ(run("piv delete-certificate 9a -p 654321 -k \"\""),
            answer(custom("Management key must be exactly 24 bytes long, was: 0")));

  // Reset blocks PIN and PUK with three wrong tries each, then brings the factory state back.
  clear_apdus();
  EXPECT_EQ(run("piv reset"), answer(OK));
  std::string expected = SELECTED;
  for (int i = 0; i < 3; ++i) expected += "00 20 00 80 +9\n";
  for (int i = 0; i < 3; ++i) expected += "00 20 00 81 +9\n";
  expected += "00 FC 00 00 +1\n";
  EXPECT_EQ(apdus(), expected);
  EXPECT_EQ(run("piv delete-certificate 9a" + ADMIN), answer(OK));
  EXPECT_EQ(run("piv change-puk -p 12345678 -n 12345678"), answer(OK));
}

TEST_F(PivGroup, FingerprintAndMakerInstructions) {
  EXPECT_EQ(run("piv select"),
            "result [97, 17, 79, 6, 0, 0, 16, 0, 1, 0, 121, 7, 79, 5, 160, 0, 0, 3, 8], "
            "sw...36864\n\n");
  EXPECT_EQ(run("piv has_fingerprint"), answer("{'SW': '9000', 'INFO': '0'}"));
  clear_apdus();
  EXPECT_EQ(run("piv set_biopolicy 9A --bio-policy cached"), answer(OK));
  EXPECT_EQ(run("piv set_cachedtime -t 30"), answer(OK));
  EXPECT_EQ(apdus(), SELECTED + "00 ED 00 9A +4\n" + SELECTED + "00 EB 00 1E +1\n");
  EXPECT_NE(vkey_->control("piv k1").find("cache=30 9A:alg=-,pin=ONCE,bio=CACHED,cert=no"), std::string::npos);
  clear_apdus();
  EXPECT_EQ(run("piv set_cachedtime -t 256"), answer(custom("Bio cached time must be between 0 and 255.")));
  EXPECT_EQ(run("piv set_cachedtime"), answer(custom("Bio cached time must be between 0 and 255.")));
  EXPECT_EQ(apdus(), "");
  EXPECT_EQ(run("piv read-object 9b"), answer(custom("Slot 9b has no certificate object.")));
  EXPECT_EQ(run("piv read-object 9f"),
            "Usage: varkel piv read-object [OPTIONS] SLOT\nTry 'varkel piv read-object -h' for help.\n\nError: "
            "Invalid value for \"slot\": 9f\n\n");
}

// The PIV application reports the fingerprints the key's authenticator holds.
TEST_F(PivGroup, HasFingerprintFollowsTheEnrolledFingers) {
  start({"bio"});
  EXPECT_EQ(run("piv has_fingerprint"), answer("{'SW': '9000', 'INFO': '0'}"));
  ASSERT_EQ(run("fido set-pin -p 1234"), answer(OK));
  ASSERT_EQ(run("fido enrollment-add -p 1234").rfind("{'SW': '9000'", 0), 0u);
  EXPECT_EQ(run("piv has_fingerprint"), answer("{'SW': '9000', 'INFO': '1'}"));
}

// A key that answers garbage or cut-off answers: one record that is not a success, no file, and
// the next line after the key recovers works.
TEST_F(PivGroup, BrokenAnswersGiveOneRecordAndNoFile) {
  const std::string pub = f("pub.pem");
  ASSERT_EQ(run("piv generate-key 9a" + ADMIN + "-a ECCP256 " + pub), answer(OK));
  ASSERT_EQ(run("piv generate-certificate 9a" + ADMIN + "-s Faults " + pub), answer(OK));
  for (const char* fault : {"truncated", "garbage", "len1"}) {
    SCOPED_TRACE(fault);
    vkey_->control(std::string("fault ") + fault + " k1");
    const std::string out = f(std::string(fault) + ".pem");
    for (const std::string& line :
         {"piv export-certificate 9a " + out, "piv generate-csr 9a -p 123456 -s F " + pub + " " + out}) {
      const std::string a = run(line);
      EXPECT_EQ(a.rfind("{'SW': '", 0), 0u) << a;
      EXPECT_EQ(a.find("{'SW': '", 1), std::string::npos) << a;
      EXPECT_NE(a, answer(OK));
      EXPECT_FALSE(exists(out));
    }
    vkey_->control("fault off k1");
    vkey_->control("power-cycle k1");
    new_shell();
    EXPECT_EQ(run("piv read-object 9a"), answer(summary("Faults", "Faults", validity(365))));
  }
  // Keys the application does not take.
  ASSERT_TRUE(ran("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1536 -out " + f("rsa1536.key")));
  ASSERT_TRUE(ran("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out " + f("p521.key")));
  ASSERT_TRUE(ran("openssl genpkey -algorithm ED25519 -out " + f("ed.key")));
  EXPECT_EQ(run("piv import-key 9a" + ADMIN + f("rsa1536.key")),
            answer(custom("Certificate key length is not supported!")));
  EXPECT_EQ(run("piv import-key 9a" + ADMIN + f("p521.key")),
            answer(custom("Certificate key length is not supported!")));
  EXPECT_EQ(run("piv import-key 9a" + ADMIN + f("ed.key")), answer(custom("Certificate key type is not supported!")));
}

}  // namespace
}  // namespace varkel::test
