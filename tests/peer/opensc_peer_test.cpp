// OpenSC (Debian's piv-tool, pkcs15-tool and pkcs11-tool, an independent PIV host) against the
// virtual key's PIV applet, through a private pcscd with the vpcd reader: a key pair generated in
// slot 9A with the factory management key, a certificate for it loaded, the certificate listed and
// read back, the objects listed through PKCS#11, a signature made with the PIN, and that signature
// checked by the openssl tool with the public key the card gave out.
//
// piv-tool 0.23 generates with -G but then fails to build the public key it got on its own side
// (its RSA and EC key building with OpenSSL 3; it exits with an error after the card answered),
// so the card's answer is read from the tool's debug output (-v -v -v), which dumps every APDU
// exchanged: the GENERATE ASYMMETRIC KEY PAIR answer, fetched in 61xx pieces, is joined again.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/ossl.hpp"
#include "support/pcscd_process.hpp"
#include "support/process.hpp"

namespace varkel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

const char* const PKCS11_MODULE = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";

struct ToolRun {
  int status = -1;
  std::string output;  // stdout and stderr
};

ToolRun run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  SpawnOptions o;
  o.env = env;
  o.pipe_output = true;
  o.errors_to_output = true;
  Child c = spawn(argv, o);
  ToolRun r;
  char buf[4096];
  for (;;) {
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(c.out);
  int st = 0;
  if (::waitpid(c.pid, &st, 0) == c.pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The hex dump lines that follow `at` in OpenSC's debug output, 16 bytes a line before the text.
Bytes dump_after(const std::string& out, std::size_t at) {
  Bytes b;
  std::istringstream lines(out.substr(at));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream words(line.substr(0, 48));
    std::string w;
    int n = 0;
    while (words >> w && w.size() == 2 && std::isxdigit(w[0]) && std::isxdigit(w[1])) {
      b.push_back(static_cast<std::uint8_t>(std::stoul(w, nullptr, 16)));
      ++n;
    }
    if (n == 0) break;
  }
  return b;
}

// The answer to the first command with `ins`, as the debug output shows it: every incoming APDU
// after that command joined without its status word, up to the one with 9000.
Bytes answer_to(const std::string& out, const std::string& ins) {
  Bytes all;
  std::size_t at = out.find("INS:" + ins + ",");
  while (at != std::string::npos) {
    at = out.find("Incoming APDU (", at);
    if (at == std::string::npos) break;
    Bytes piece = dump_after(out, at);
    if (piece.size() < 2) break;
    const bool last = piece[piece.size() - 2] == 0x90 && piece.back() == 0x00;
    const bool more = piece[piece.size() - 2] == 0x61;
    all.insert(all.end(), piece.begin(), piece.end() - 2);
    if (last || !more) break;
    ++at;
  }
  return all;
}

// Value of the first element with `tag` (one or two bytes) in BER-TLV data, searched at the top level.
std::optional<Bytes> element(const Bytes& d, unsigned tag) {
  std::size_t p = 0;
  while (p < d.size()) {
    unsigned t = d[p++];
    if ((t & 0x1F) == 0x1F && p < d.size()) t = t << 8 | d[p++];
    if (p >= d.size()) return std::nullopt;
    std::size_t len = d[p++];
    if (len > 0x80) {
      const std::size_t k = len - 0x80;
      len = 0;
      for (std::size_t i = 0; i < k && p < d.size(); ++i) len = len << 8 | d[p++];
    }
    if (len > d.size() - p) return std::nullopt;
    if (t == tag)
      return Bytes(d.begin() + static_cast<std::ptrdiff_t>(p), d.begin() + static_cast<std::ptrdiff_t>(p + len));
    p += len;
  }
  return std::nullopt;
}

// The public key of the card's 7F49 answer.
ossl::Pkey public_key(const Bytes& answer, bool rsa) {
  auto tmpl = element(answer, 0x7F49);
  if (!tmpl) return nullptr;
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  ossl::Bn n, e;
  std::optional<Bytes> point;  // the builder keeps a pointer to it until the parameters are made
  if (rsa) {
    auto mod = element(*tmpl, 0x81), exp = element(*tmpl, 0x82);
    if (!mod || !exp) return nullptr;
    n.reset(BN_bin2bn(mod->data(), static_cast<int>(mod->size()), nullptr));
    e.reset(BN_bin2bn(exp->data(), static_cast<int>(exp->size()), nullptr));
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  } else {
    if (!(point = element(*tmpl, 0x86))) return nullptr;
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size());
  }
  ossl::Param params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return ossl::Pkey(raw);
}

// A certificate for the card's public key, issued by a throw-away key: DER.
std::string certificate_for(EVP_PKEY* subject_key, const std::string& cn) {
  ossl::Pkey issuer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ossl::X509Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4711);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), subject_key);
  X509_sign(cert.get(), issuer.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  ossl::Bio mem(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(mem.get(), key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

class OpenscPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HAVE_VKEY) GTEST_SKIP() << "varkel-vkey is not built";
    if (auto why = PcscdProcess::unavailable()) GTEST_SKIP() << *why;
    for (const char* tool : {"/usr/bin/piv-tool", "/usr/bin/pkcs15-tool", "/usr/bin/pkcs11-tool", "/usr/bin/openssl"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    if (::access(PKCS11_MODULE, R_OK) != 0) GTEST_SKIP() << PKCS11_MODULE << " is not installed";
    pcscd_ = std::make_unique<PcscdProcess>(1);
    vkey_ = std::make_unique<VkeyOnPcscd>(*pcscd_, std::vector<std::string>{"full"});
    ASSERT_TRUE(pcscd_->wait_for_cards(1)) << "pcscd log: " << pcscd_->log();
    dir_ = pcscd_->dir();
    write_file(dir_ + "/mgm", "01:02:03:04:05:06:07:08:01:02:03:04:05:06:07:08:01:02:03:04:05:06:07:08\n");
    env_ = {{"PCSCLITE_CSOCK_NAME", pcscd_->csock()}, {"PIV_EXT_AUTH_KEY", dir_ + "/mgm"}};
  }
  ToolRun tool(std::vector<std::string> argv) { return run(argv, env_); }

  // The whole round for one algorithm: generate in 9A, load a certificate, list and read it,
  // sign through PKCS#11 with the PIN, verify with openssl.
  void round(bool rsa) {
    const std::string alg = rsa ? "07" : "11", cn = rsa ? "vkey rsa peer" : "vkey ec peer";
    ToolRun gen = tool({"piv-tool", "-v", "-v", "-v", "-A", "M:9B:03", "-G", "9A:" + alg, "-o", dir_ + "/gen.out"});
    auto pub = public_key(answer_to(gen.output, "47"), rsa);
    ASSERT_TRUE(pub) << gen.output;
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), rsa ? 2048 : 256);
    write_file(dir_ + "/pub.pem", pem_of(pub.get()));
    const std::string cert = certificate_for(pub.get(), cn);
    write_file(dir_ + "/cert.der", cert);
    ToolRun pem = tool({"openssl", "x509", "-inform", "DER", "-in", dir_ + "/cert.der", "-out", dir_ + "/cert.pem"});
    ASSERT_EQ(pem.status, 0) << pem.output;

    // piv-tool 0.23's exit status after -C is not meaningful (it varies from run to run): what
    // counts is that the object is there and reads back whole below.
    ToolRun load = tool({"piv-tool", "-A", "M:9B:03", "-C", "9A", "-i", dir_ + "/cert.pem"});
    EXPECT_EQ(load.output.find("rror"), std::string::npos) << load.output;
    EXPECT_NE(vkey_->control("piv").find("9A:alg=" + std::string(rsa ? "RSA2048" : "ECCP256") +
                                         ",pin=ONCE,bio=DEFAULT,cert=yes"),
              std::string::npos)
        << vkey_->control("piv");

    ToolRun list = tool({"pkcs15-tool", "--list-certificates"});
    ASSERT_EQ(list.status, 0) << list.output;
    EXPECT_NE(list.output.find("[Certificate for PIV Authentication]"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("Encoded serial : 02 02 1267"), std::string::npos) << list.output;  // 4711
    ToolRun read = tool({"pkcs15-tool", "--read-certificate", "01", "--output", dir_ + "/read.pem"});
    ASSERT_EQ(read.status, 0) << read.output;
    ToolRun der = tool({"openssl", "x509", "-in", dir_ + "/read.pem", "-outform", "DER", "-out", dir_ + "/read.der"});
    ASSERT_EQ(der.status, 0) << der.output;
    EXPECT_EQ(read_file(dir_ + "/read.der"), cert);

    ToolRun objects = tool({"pkcs11-tool", "--module", PKCS11_MODULE, "--list-objects"});
    ASSERT_EQ(objects.status, 0) << objects.output;
    EXPECT_NE(objects.output.find("Certificate Object"), std::string::npos) << objects.output;
    EXPECT_NE(objects.output.find(cn), std::string::npos) << objects.output;
    EXPECT_NE(objects.output.find(rsa ? "Public Key Object; RSA 2048" : "Public Key Object; EC"), std::string::npos)
        << objects.output;

    write_file(dir_ + "/data", "signed through OpenSC's PKCS#11 module\n");
    std::vector<std::string> sign = {
        "pkcs11-tool", "--module",     PKCS11_MODULE, "--sign",      "--id",
        "01",          "--pin",        "123456",      "--mechanism", rsa ? "SHA256-RSA-PKCS" : "ECDSA-SHA256",
        "-i",          dir_ + "/data", "-o",          dir_ + "/sig"};
    if (!rsa) {
      sign.push_back("--signature-format");
      sign.push_back("openssl");
    }
    ToolRun s = tool(sign);
    ASSERT_EQ(s.status, 0) << s.output;
    ToolRun check =
        tool({"openssl", "dgst", "-sha256", "-verify", dir_ + "/pub.pem", "-signature", dir_ + "/sig", dir_ + "/data"});
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("Verified OK"), std::string::npos) << check.output;

    // A wrong PIN is refused, and counted.
    sign[7] = "999999";
    EXPECT_NE(tool(sign).status, 0);
    EXPECT_NE(vkey_->control("piv").find("pin=2 "), std::string::npos) << vkey_->control("piv");
  }

  std::unique_ptr<PcscdProcess> pcscd_;
  std::unique_ptr<VkeyOnPcscd> vkey_;
  std::string dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(OpenscPeer, Rsa2048KeyCertificateAndSignature) { round(true); }

TEST_F(OpenscPeer, P256KeyCertificateAndSignature) { round(false); }

TEST_F(OpenscPeer, WrongManagementKeyIsRefused) {
  write_file(dir_ + "/mgm", "11:02:03:04:05:06:07:08:01:02:03:04:05:06:07:08:01:02:03:04:05:06:07:08\n");
  ToolRun gen = tool({"piv-tool", "-v", "-v", "-v", "-A", "M:9B:03", "-G", "9A:11"});
  EXPECT_NE(gen.status, 0);
  EXPECT_EQ(gen.output.find("INS:47,"), std::string::npos) << gen.output;  // never got as far
  EXPECT_EQ(vkey_->control("piv"), "pin=3 puk=3 cache=0\n");
}

// Keys and certificates varkel put on the key, seen and used by OpenSC: a key generated with a
// self-signed certificate from `piv generate-certificate`, and a key and certificate imported from
// openssl's files. OpenSC lists and reads the certificates, signs with both keys through PKCS#11
// with the PIN, and openssl verifies each signature with the public key varkel wrote.
class OpenscSeesVarkel : public OpenscPeer {
 protected:
  // One varkel line against the same virtual key, through varkel's own seam to it.
  std::string varkel(const std::string& line) {
    if (!shell_) {
      shell_ = std::make_unique<ShellProcess>(vkey_->env());
      shell_->read_answer();
    }
    return shell_->run(line);
  }
  std::unique_ptr<ShellProcess> shell_;
};

TEST_F(OpenscSeesVarkel, GeneratedAndImportedKeysSignThroughPkcs11) {
  const std::string admin = " -p 123456 -k 010203040506070801020304050607080102030405060708 ";
  const std::string ok = "{'SW': '9000'}\n\n";
  for (const bool rsa : {true, false}) {
    SCOPED_TRACE(rsa ? "RSA" : "EC");
    const std::string alg = rsa ? "RSA2048" : "ECCP256";
    // 9A: generated on the key, with a self-signed certificate.
    ASSERT_EQ(varkel("piv generate-key 9a" + admin + "-a " + alg + " " + dir_ + "/gen.pub"), ok);
    ASSERT_EQ(varkel("piv generate-certificate 9a" + admin + "-s \"varkel generated\" " + dir_ + "/gen.pub"), ok);
    ASSERT_EQ(varkel("piv export-certificate 9a -f DER " + dir_ + "/gen.der"), ok);
    // 9C: imported from files openssl wrote.
    const std::string keygen = rsa ? "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "
                                   : "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
    ASSERT_EQ(tool({"sh", "-c", keygen + dir_ + "/imp.key"}).status, 0);
    ASSERT_EQ(tool({"openssl", "req", "-new", "-x509", "-key", dir_ + "/imp.key", "-subj", "/CN=varkel imported",
                    "-days", "5", "-out", dir_ + "/imp.crt"})
                  .status,
              0);
    ASSERT_EQ(tool({"openssl", "pkey", "-pubout", "-in", dir_ + "/imp.key", "-out", dir_ + "/imp.pub"}).status, 0);
    ASSERT_EQ(varkel("piv import-key 9c" + admin + dir_ + "/imp.key"), ok);
    ASSERT_EQ(varkel("piv import-certificate 9c" + admin + dir_ + "/imp.crt"), ok);

    ToolRun list = tool({"pkcs15-tool", "--list-certificates"});
    ASSERT_EQ(list.status, 0) << list.output;
    EXPECT_NE(list.output.find("[Certificate for PIV Authentication]"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("[Certificate for Digital Signature]"), std::string::npos) << list.output;
    ToolRun read = tool({"pkcs15-tool", "--read-certificate", "01", "--output", dir_ + "/read.pem"});
    ASSERT_EQ(read.status, 0) << read.output;
    ASSERT_EQ(tool({"openssl", "x509", "-in", dir_ + "/read.pem", "-outform", "DER", "-out", dir_ + "/read.der"}).status,
              0);
    EXPECT_EQ(read_file(dir_ + "/read.der"), read_file(dir_ + "/gen.der"));
    ToolRun objects = tool({"pkcs11-tool", "--module", PKCS11_MODULE, "--list-objects"});
    ASSERT_EQ(objects.status, 0) << objects.output;
    EXPECT_NE(objects.output.find("varkel generated"), std::string::npos) << objects.output;
    EXPECT_NE(objects.output.find("varkel imported"), std::string::npos) << objects.output;

    write_file(dir_ + "/data", "signed with a key varkel put there\n");
    for (const auto& [id, pub] : {std::pair<std::string, std::string>{"01", "/gen.pub"}, {"02", "/imp.pub"}}) {
      SCOPED_TRACE(id);
      std::vector<std::string> sign = {"pkcs11-tool", "--module", PKCS11_MODULE, "--sign", "--id", id, "--pin", "123456",
                                       "--mechanism", rsa ? "SHA256-RSA-PKCS" : "ECDSA-SHA256", "-i", dir_ + "/data",
                                       "-o", dir_ + "/sig"};
      if (!rsa) sign.insert(sign.end(), {"--signature-format", "openssl"});
      ToolRun s = tool(sign);
      ASSERT_EQ(s.status, 0) << s.output;
      ToolRun check = tool(
          {"openssl", "dgst", "-sha256", "-verify", dir_ + pub, "-signature", dir_ + "/sig", dir_ + "/data"});
      EXPECT_NE(check.output.find("Verified OK"), std::string::npos) << check.output;
    }
  }
}

}  // namespace
}  // namespace varkel::test
