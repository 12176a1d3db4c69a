// Key and certificate files as the import commands get them: PEM (traditional, PKCS#8,
// encrypted), PKCS#12 and DER, made by the openssl tool for each run, read back DER-identical
// to the originals or refused with the exact message.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "piv/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace varkel::piv {
namespace {

using Data = std::vector<std::uint8_t>;

const std::string PASSWORD = "s3cr\xC3\xA9t pw";  // UTF-8, with a space
const std::string MAC_FAILURE = "error:11800071:PKCS12 routines::mac verify failure";

Data read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Data(std::istreambuf_iterator<char>(in), {});
}

Data bytes(const std::string& text) { return Data(text.begin(), text.end()); }

Data concat(std::initializer_list<Data> parts) {
  Data out;
  for (const Data& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Runs a shell command line; true when it exited with status 0. Its output is kept for failures.
bool shell(const std::string& line, std::string* output = nullptr) {
  const test::ShellRun r = test::run_shell_line(line);
  if (output) *output = r.output;
  return r.status == 0;
}

Data der_of_private(const EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int n = i2d_PrivateKey(key, &out);
  if (n <= 0) return {};
  Data der(out, out + n);
  OPENSSL_free(out);
  return der;
}

Data der_of_certificate(const X509* certificate) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(certificate, &out);
  if (n <= 0) return {};
  Data der(out, out + n);
  OPENSSL_free(out);
  return der;
}

ossl::Pkey plain_key(const Data& pem) {
  ossl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return ossl::Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The files of one run, made once for the whole suite.
class PivFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>("pivfiles");
    const std::string pw = "'pass:" + PASSWORD + "'";
    const std::vector<std::string> steps = {
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem",
        "openssl pkey -in rsa.pem -traditional -out rsa_trad.pem",
        "openssl pkey -in ec.pem -traditional -out ec_trad.pem",
        "openssl pkcs8 -topk8 -in rsa.pem -passout " + pw + " -out rsa_enc.pem",
        "openssl pkey -in ec.pem -traditional -aes256 -passout " + pw + " -out ec_enc_trad.pem",
        "openssl pkcs8 -topk8 -in ec.pem -passout " + pw + " -outform DER -out ec_enc.der",
        "openssl pkey -in rsa.pem -outform DER -out rsa.der",
        "openssl pkey -in rsa.pem -pubout -outform DER -out rsa_pub.der",
        "openssl pkey -in ec.pem -traditional -outform DER -out ec_trad.der",
        // root -> intermediate -> leaf, the leaf's key being ec.pem
        "openssl req -x509 -new -key rsa.pem -subj /CN=Root -days 30 -out root.pem",
        "openssl req -new -key rsa.pem -subj '/O=Org/CN=Intermediate' -out inter.csr",
        "openssl x509 -req -in inter.csr -CA root.pem -CAkey rsa.pem -set_serial 2 -days 30 -out inter.pem",
        "openssl req -new -key ec.pem -subj /CN=Leaf -out leaf.csr",
        "openssl x509 -req -in leaf.csr -CA inter.pem -CAkey rsa.pem -set_serial 3 -days 30 -out leaf.pem",
        "openssl x509 -in leaf.pem -outform DER -out leaf.der",
        "openssl pkcs12 -export -inkey ec.pem -in leaf.pem -certfile root.pem -passout " + pw + " -out pw.p12",
        "openssl pkcs12 -export -inkey ec.pem -in leaf.pem -passout pass: -out empty.p12",
        "openssl pkcs12 -export -inkey ec.pem -in leaf.pem -keypbe NONE -certpbe NONE -nomac -passout pass: "
        "-out open.p12",
        // What OpenSSL 1.x writes: RC2-40 certificates, a 3DES key, a SHA-1 MAC.
        "openssl pkcs12 -export -legacy -inkey ec.pem -in leaf.pem -certfile root.pem -passout " + pw +
            " -out legacy.p12",
        // Only the MAC derives a key: as many rounds as are allowed, and one more.
        "openssl pkcs12 -export -iter 1000000 -keypbe NONE -certpbe NONE -inkey ec.pem -in leaf.pem -passout " + pw +
            " -out mac_at_limit.p12",
        "openssl pkcs12 -export -iter 1000001 -keypbe NONE -certpbe NONE -inkey ec.pem -in leaf.pem -passout " + pw +
            " -out mac_over_limit.p12",
    };
    for (const std::string& step : steps) {
      std::string output;
      ASSERT_TRUE(shell("cd " + dir_->path() + " && " + step, &output)) << step << "\n" << output;
    }
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static Data file(const std::string& name) { return read_file(dir_->file(name)); }

  static std::string key_message(const Data& data, const std::optional<std::string>& password) {
    try {
      parse_private_key(data, password);
    } catch (const Failure& e) {
      return e.what();
    }
    return "(parsed)";
  }
  static std::string certificate_message(const Data& data, const std::optional<std::string>& password) {
    try {
      parse_certificates(data, password);
    } catch (const Failure& e) {
      return e.what();
    }
    return "(parsed)";
  }

  static std::unique_ptr<test::TempDir> dir_;
};
std::unique_ptr<test::TempDir> PivFiles::dir_;

TEST(PivFileKinds, PemAndPkcs12Recognition) {
  struct Case {
    Data data;
    bool pem;
    bool pkcs12;
  };
  const std::vector<Case> cases = {
      {{}, false, false},
      {bytes("-----BEGIN"), true, false},
      {bytes("junk before\n-----BEGIN CERTIFICATE-----"), true, false},
      {bytes("-----BEGI"), false, false},
      {{0x30, 0x03, 0x02, 0x01, 0x03}, false, true},
      {{0x30, 0x82, 0x00, 0x05, 0x02, 0x01, 0x03, 0xAA, 0xBB}, false, true},
      {{0x30, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x03}, false, true},  // length past the end
      {{0x30, 0x03, 0x02, 0x01, 0x02}, false, false},                        // version 2
      {{0x30, 0x04, 0x02, 0x02, 0x00, 0x03}, false, false},                  // two value bytes
      {{0x31, 0x03, 0x02, 0x01, 0x03}, false, false},
      {{0x30, 0x03, 0x04, 0x01, 0x03}, false, false},
      {{0x30, 0x02, 0x02, 0x01, 0x03}, false, false},  // the version byte lies outside the SEQUENCE
      {{0x30}, false, false},
      {{0x30, 0x03, 0x02}, false, false},
      {{0x30, 0x00}, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(is_pem(cases[i].data), cases[i].pem) << "case " << i;
    EXPECT_EQ(is_pkcs12(cases[i].data), cases[i].pkcs12) << "case " << i;
  }
}

TEST_F(PivFiles, RealFilesAreRecognised) {
  EXPECT_TRUE(is_pkcs12(file("pw.p12")));
  EXPECT_TRUE(is_pkcs12(file("open.p12")));
  EXPECT_FALSE(is_pkcs12(file("rsa.der")));
  EXPECT_FALSE(is_pkcs12(file("leaf.der")));
  EXPECT_TRUE(is_pem(file("rsa.pem")));
  EXPECT_FALSE(is_pem(file("rsa.der")));
}

TEST_F(PivFiles, PrivateKeysFromEveryContainer) {
  const Data rsa = der_of_private(plain_key(file("rsa.pem")).get());
  const Data ec = der_of_private(plain_key(file("ec.pem")).get());
  ASSERT_FALSE(rsa.empty());
  ASSERT_FALSE(ec.empty());
  struct Case {
    std::string name;
    Data data;
    std::optional<std::string> password;
    const Data& expected;
  };
  const std::vector<Case> cases = {
      {"rsa pkcs8 pem", file("rsa.pem"), std::nullopt, rsa},
      {"rsa traditional pem", file("rsa_trad.pem"), std::nullopt, rsa},
      {"ec pkcs8 pem", file("ec.pem"), std::nullopt, ec},
      {"ec traditional pem", file("ec_trad.pem"), std::nullopt, ec},
      {"rsa encrypted pkcs8 pem", file("rsa_enc.pem"), PASSWORD, rsa},
      {"ec encrypted traditional pem", file("ec_enc_trad.pem"), PASSWORD, ec},
      {"ec encrypted pkcs8 der", file("ec_enc.der"), PASSWORD, ec},
      {"rsa pkcs8 der", file("rsa.der"), std::nullopt, rsa},
      {"ec traditional der", file("ec_trad.der"), std::nullopt, ec},
      {"pkcs12 with password", file("pw.p12"), PASSWORD, ec},
      {"pkcs12 with the empty password, none given", file("empty.p12"), std::nullopt, ec},
      {"pkcs12 with the empty password, given", file("empty.p12"), std::string(), ec},
      {"pkcs12 without protection", file("open.p12"), std::nullopt, ec},
      {"chain and key in one pem", concat({file("leaf.pem"), file("inter.pem"), file("rsa.pem")}), std::nullopt, rsa},
  };
  for (const Case& c : cases) {
    try {
      const ossl::Pkey key = parse_private_key(c.data, c.password);
      EXPECT_EQ(der_of_private(key.get()), c.expected) << c.name;
    } catch (const Failure& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name << " left an error queued";
  }
}

TEST_F(PivFiles, PrivateKeyRefusals) {
  const Data der = file("rsa.der");
  const Data pem = file("rsa.pem");
  Data damaged_pem = pem;
  damaged_pem[200] = '*';  // not base64
  const std::string parse = "Could not parse private key.";
  struct Case {
    std::string name;
    Data data;
    std::optional<std::string> password;
    std::string message;  // "error:" stands for any OpenSSL error text
  };
  const std::vector<Case> cases = {
      {"encrypted pem, no password", file("rsa_enc.pem"), std::nullopt, "No password provided for encrypted key."},
      {"encrypted traditional pem, no password", file("ec_enc_trad.pem"), std::nullopt,
       "No password provided for encrypted key."},
      {"encrypted pem, wrong password", file("rsa_enc.pem"), "wrong", "error:"},
      {"plain pem, a password given", pem, PASSWORD, parse},
      {"damaged pem", damaged_pem, std::nullopt, "error:"},
      {"certificate pem", file("leaf.pem"), std::nullopt, "error:"},
      {"pkcs12, wrong password", file("pw.p12"), "wrong", MAC_FAILURE},
      {"pkcs12, no password", file("pw.p12"), std::nullopt, MAC_FAILURE},
      {"not a pfx though it looks like one", {0x30, 0x05, 0x02, 0x01, 0x03, 0x05, 0x00}, std::nullopt, "error:"},
      {"encrypted der, wrong password", file("ec_enc.der"), "wrong", parse},
      {"encrypted der, no password", file("ec_enc.der"), std::nullopt, parse},
      {"plain der, a password given", der, PASSWORD, parse},
      {"truncated der", Data(der.begin(), der.begin() + 600), std::nullopt, parse},
      {"public key der", file("rsa_pub.der"), std::nullopt, parse},
      {"empty file", {}, std::nullopt, parse},
      {"text", bytes("hello"), std::nullopt, parse},
  };
  for (const Case& c : cases) {
    const std::string message = key_message(c.data, c.password);
    if (c.message == "error:") {
      EXPECT_EQ(message.rfind("error:", 0), 0u) << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.name;
    }
    EXPECT_EQ(message.find(PASSWORD), std::string::npos) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name << " left an error queued";
  }
}

TEST_F(PivFiles, CertificatesFromEveryContainer) {
  const Data leaf = file("leaf.der");
  const Data inter = der_of_certificate(parse_certificates(file("inter.pem"), std::nullopt).at(0).get());
  const Data root = der_of_certificate(parse_certificates(file("root.pem"), std::nullopt).at(0).get());

  // A chain with text around it, a damaged block and a key block: the good certificates in file order.
  Data broken = file("root.pem");
  broken[100] = '*';
  const Data chain = concat({bytes("Bag Attributes\n"), file("leaf.pem"), broken, file("inter.pem"), file("ec.pem"),
                             file("root.pem"), bytes("trailing text\n")});
  const auto found = parse_certificates(chain, PASSWORD);  // the password plays no part for PEM
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(der_of_certificate(found[0].get()), leaf);
  EXPECT_EQ(der_of_certificate(found[1].get()), inter);
  EXPECT_EQ(der_of_certificate(found[2].get()), root);

  // The archive's own certificate only, though it also holds the root.
  const auto own = parse_certificates(file("pw.p12"), PASSWORD);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(der_of_certificate(own[0].get()), leaf);
  EXPECT_EQ(der_of_certificate(parse_certificates(file("open.p12"), std::nullopt).at(0).get()), leaf);

  const auto one = parse_certificates(leaf, PASSWORD);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(der_of_certificate(one[0].get()), leaf);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(PivFiles, CertificateRefusals) {
  const Data leaf = file("leaf.der");
  const std::string parse = "Could not parse certificate.";
  struct Case {
    std::string name;
    Data data;
    std::optional<std::string> password;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty file", {}, std::nullopt, parse},
      {"key pem only", file("ec.pem"), std::nullopt, parse},
      {"truncated der", Data(leaf.begin(), leaf.end() - 1), std::nullopt, parse},
      {"der with a byte after it", concat({leaf, {0x00}}), std::nullopt, parse},
      {"der key", file("rsa.der"), std::nullopt, parse},
      {"pkcs12, wrong password", file("pw.p12"), "wrong", MAC_FAILURE},
      {"not a pfx though it looks like one", {0x30, 0x05, 0x02, 0x01, 0x03, 0x05, 0x00}, std::nullopt, "error:"},
  };
  for (const Case& c : cases) {
    const std::string message = certificate_message(c.data, c.password);
    if (c.message == "error:") {
      EXPECT_EQ(message.rfind("error:", 0), 0u) << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.name;
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name << " left an error queued";
  }
}

// An archive in OpenSSL's legacy algorithms reads with the right password and only with it, and
// reading it leaves the default library context without the legacy provider.
TEST_F(PivFiles, LegacyArchives) {
  const Data legacy = file("legacy.p12");
  EXPECT_EQ(der_of_private(parse_private_key(legacy, PASSWORD).get()), der_of_private(plain_key(file("ec.pem")).get()));
  const auto own = parse_certificates(legacy, PASSWORD);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(der_of_certificate(own[0].get()), file("leaf.der"));
  EXPECT_EQ(key_message(legacy, "wrong"), MAC_FAILURE);
  EXPECT_EQ(certificate_message(legacy, std::nullopt), MAC_FAILURE);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), 0);
  EVP_CIPHER* rc2 = EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr);
  EXPECT_EQ(rc2, nullptr);
  EVP_CIPHER_free(rc2);
  ERR_clear_error();
}

// The key derivations an archive asks for are counted before they run: 10^6 rounds each at most,
// 4*10^6 in all; past either the file is refused, whatever the password.
TEST_F(PivFiles, Pkcs12DerivationBounds) {
  EXPECT_EQ(key_message(file("mac_at_limit.p12"), PASSWORD), "(parsed)");
  const std::string one =
      "The PKCS#12 file asks for 1000001 iterations of key derivation; more than 1000000 are refused.";
  EXPECT_EQ(key_message(file("mac_over_limit.p12"), PASSWORD), one);
  EXPECT_EQ(certificate_message(file("mac_over_limit.p12"), "wrong"), one);
  EXPECT_THROW(parse_private_key(file("mac_over_limit.p12"), std::nullopt), FileRefused);

  // Four certificate safes of 10^6 rounds each after a MAC of as many: the fourth is refused.
  const auto leaf = parse_certificates(file("leaf.der"), std::nullopt);
  STACK_OF(PKCS7)* safes = nullptr;
  for (int i = 0; i < 4; ++i) {
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    ASSERT_NE(PKCS12_add_cert(&bags, leaf.at(0).get()), nullptr);
    ASSERT_EQ(PKCS12_add_safe(&safes, bags, NID_aes_128_cbc, 1000000, "pw"), 1);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  PKCS12* archive = PKCS12_add_safes(safes, 0);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(PKCS12_set_mac(archive, "pw", -1, nullptr, 0, 1000000, nullptr), 1);
  unsigned char* der = nullptr;
  const int n = i2d_PKCS12(archive, &der);
  PKCS12_free(archive);
  ASSERT_GT(n, 0);
  const Data many(der, der + n);
  OPENSSL_free(der);
  EXPECT_EQ(certificate_message(many, "pw"),
            "The PKCS#12 file asks for 5000000 iterations of key derivation in all; more than 4000000 are refused.");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(PivFiles, LeafOfAChain) {
  // Any order: the leaf is the one that issued nothing.
  const auto chain = parse_certificates(concat({file("root.pem"), file("leaf.pem"), file("inter.pem")}), std::nullopt);
  ASSERT_EQ(chain.size(), 3u);
  const auto leaves = get_leaf_certificates(chain);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0], chain[1].get());

  // A self-signed certificate is its own issuer.
  const auto root = parse_certificates(file("root.pem"), std::nullopt);
  EXPECT_TRUE(get_leaf_certificates(root).empty());

  // Without the intermediate, the leaf and the root: only the leaf still issued nothing here,
  // and two unrelated leaves are both leaves, in input order.
  const auto pair = parse_certificates(concat({file("root.pem"), file("leaf.pem")}), std::nullopt);
  ASSERT_EQ(get_leaf_certificates(pair), std::vector<X509*>{pair[1].get()});
  const auto apart = parse_certificates(concat({file("leaf.pem"), file("inter.pem")}), std::nullopt);
  EXPECT_EQ(get_leaf_certificates(apart), std::vector<X509*>{apart[0].get()});

  // Only commonName counts: certificates without one have equal (empty) lists.
  ASSERT_TRUE(shell("cd " + dir_->path() +
                    " && openssl req -x509 -new -key ec.pem -subj /O=First -days 1 -out o1.pem"
                    " && openssl req -x509 -new -key ec.pem -subj /O=Second -days 1 -out o2.pem"));
  const auto nameless = parse_certificates(concat({file("o1.pem"), file("o2.pem")}), std::nullopt);
  ASSERT_EQ(nameless.size(), 2u);
  EXPECT_TRUE(get_leaf_certificates(nameless).empty());
}

TEST_F(PivFiles, Encodings) {
  ASSERT_TRUE(shell("cd " + dir_->path() +
                    " && openssl pkey -in ec.pem -pubout -out ec_pub.pem"
                    " && openssl pkey -in ec.pem -pubout -outform DER -out ec_pub.der"));
  const ossl::Pkey key = read_pem_public_key(file("ec_pub.pem"));
  EXPECT_EQ(encode_public_key(key.get(), Format::PEM), file("ec_pub.pem"));
  EXPECT_EQ(encode_public_key(key.get(), Format::DER), file("ec_pub.der"));
  const ossl::Pkey private_key = parse_private_key(file("ec.pem"), std::nullopt);
  EXPECT_EQ(encode_public_key(private_key.get(), Format::DER), file("ec_pub.der"));

  const auto certificate = parse_certificates(file("leaf.pem"), std::nullopt);
  EXPECT_EQ(encode_certificate(certificate[0].get(), Format::PEM), file("leaf.pem"));
  EXPECT_EQ(encode_certificate(certificate[0].get(), Format::DER), file("leaf.der"));

  const Data csr = file("leaf.csr");
  ossl::Bio bio(BIO_new_mem_buf(csr.data(), static_cast<int>(csr.size())));
  const ossl::X509Req request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(encode_request_pem(request.get()), csr);

  for (const Data& bad : {Data{}, bytes("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"), file("ec.pem")}) {
    try {
      read_pem_public_key(bad);
      ADD_FAILURE() << "a public key was read";
    } catch (const Failure& e) {
      EXPECT_STREQ(e.what(), "Could not parse public key.");
    }
  }
}

}  // namespace
}  // namespace varkel::piv
