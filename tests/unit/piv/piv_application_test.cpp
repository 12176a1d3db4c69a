// The piv command flows against a card in memory: the APDUs each sends, the records they give,
// the files they produce (checked with OpenSSL), and what the debug log keeps of PINs,
// management keys and private keys (nothing).
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.hpp"
#include "base/sw.hpp"
#include "channel/definition.hpp"
#include "channel/probes.hpp"
#include "channel/vq_ccid.hpp"
#include "piv/application.hpp"
#include "piv/certificates.hpp"
#include "support/temp_dir.hpp"
#include "unit/channel/fake_key.hpp"
#include "unit/piv/fake_piv.hpp"

namespace varkel::piv {
namespace {

using test::FakePiv;
using test::failure_of;

constexpr const char* kKeyHex = "010203040506070801020304050607080102030405060708";
constexpr std::time_t kMay9th2021 = 1620518400;  // 2021-05-09 00:00:00 UTC

Auth auth(const std::string& pin = "123456", const std::string& key = kKeyHex) {
  return Auth{pin, SecretBytes(from_hex(key))};
}

std::string selected() { return to_hex_compact(probes::select_apdu(AID_PIV)); }

ByteVec bytes_of(const std::string& text) { return ByteVec(text.begin(), text.end()); }

std::string text_of(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string pem_of(const X509* certificate) {
  const ossl::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), const_cast<X509*>(certificate));
  return text_of(bio.get());
}

ByteVec private_pem(const EVP_PKEY* key, const char* password = nullptr) {
  const ossl::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, password ? EVP_aes_256_cbc() : nullptr, nullptr, 0, nullptr,
                           const_cast<char*>(password));
  return bytes_of(text_of(bio.get()));
}

// A certificate with the names given (an empty common name leaves it out: O only).
ossl::X509Cert certificate(const std::string& subject_cn, const std::string& issuer_cn, EVP_PKEY* subject_key,
                           EVP_PKEY* issuer_key, std::time_t from, std::time_t to) {
  ossl::X509Cert c(X509_new());
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 7);
  for (const auto& [name, cn] :
       {std::pair{X509_get_subject_name(c.get()), subject_cn}, std::pair{X509_get_issuer_name(c.get()), issuer_cn}}) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Org"), -1, -1, 0);
    if (!cn.empty())
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0);
  }
  ASN1_TIME_set(X509_getm_notBefore(c.get()), from);
  ASN1_TIME_set(X509_getm_notAfter(c.get()), to);
  X509_set_pubkey(c.get(), subject_key);
  X509_sign(c.get(), issuer_key, EVP_sha256());
  return c;
}

ossl::Pkey ec_key() { return ossl::Pkey(EVP_EC_gen("P-256")); }

// ---- PIN, PUK, management key, reset ----

TEST(PivSelect, AnswerAndStatusInDecimal) {
  FakePiv card;
  card.script[selected()] = {{0x61, 0x11}, 0x9000};
  EXPECT_EQ(select(card), "result [97, 17], sw...36864");
  card.script[selected()] = {{}, 0x6A82};
  EXPECT_EQ(select(card), "result [], sw...27266");
}

TEST(PivReset, BlocksPinAndPukWithRandomDigitsThenResets) {
  struct Case {
    int pin_tries, puk_tries;
    std::size_t verifies_pin, verifies_puk;
    const char* record;
  };
  const std::vector<Case> cases = {
      {3, 3, 3, 3, "{'SW': '9000'}"},
      {0, 0, 1, 1, "{'SW': '9000'}"},
      {1, 2, 1, 2, "{'SW': '9000'}"},
  };
  for (const Case& c : cases) {
    FakePiv card;
    card.pin_tries = c.pin_tries;
    card.puk_tries = c.puk_tries;
    EXPECT_EQ(reset(card).repr(), c.record);
    EXPECT_TRUE(card.reset_done);
    std::size_t pins = 0, puks = 0;
    for (const std::string& s : card.sent_with_ins(INS::VERIFY)) {
      (s.substr(6, 2) == "80" ? pins : puks)++;
      ASSERT_EQ(s.size(), 2 * 13u);
      const ByteVec pin = from_hex(s.substr(10));
      const std::set<std::uint8_t> distinct(pin.begin(), pin.end());
      EXPECT_EQ(distinct.size(), 8u) << s;
      for (std::uint8_t d : pin) EXPECT_TRUE(d >= '0' && d <= '9') << s;
    }
    EXPECT_EQ(pins, c.verifies_pin);
    EXPECT_EQ(puks, c.verifies_puk);
    EXPECT_EQ(card.sent.back(), "00FC000000");
  }

  // A key that never says "blocked": five tries each, then RESET's own status.
  FakePiv card;
  card.hook = [](const ByteVec& a) -> std::optional<ApduResponse> {
    if (a[1] == INS::VERIFY) return ApduResponse{{}, 0x63C2};
    return std::nullopt;
  };
  EXPECT_EQ(reset(card), SW::get_info(0x6985));
  EXPECT_EQ(card.sent_with_ins(INS::VERIFY).size(), 10u);

  // The digits differ from one try to the next.
  EXPECT_NE(card.sent[0], card.sent[1]);
}

TEST(PivChangePin, LengthsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    bool puk;
    std::string current, next, record;
  };
  const std::vector<Case> cases = {
      {false, "12345", "654321", "{'SW': '80900000', 'INFO': 'Current PIN must be between 6 and 8 characters long.'}"},
      {false, "", "654321", "{'SW': '80900000', 'INFO': 'Current PIN must be between 6 and 8 characters long.'}"},
      {false, "123456", "123456789", "{'SW': '80900000', 'INFO': 'New PIN must be between 6 and 8 characters long.'}"},
      {true, "1234567", "12345678", ""},
      {true, "123456789", "12345678", "{'SW': '6700', 'INFO': 'Current PUK must be between 6 and 8 characters long.'}"},
      {true, "12345678", "123456789", "{'SW': '6700', 'INFO': 'New PUK must be between 6 and 8 characters long.'}"},
  };
  for (const Case& c : cases) {
    FakePiv card;
    const Record r = c.puk ? change_puk(card, c.current, c.next) : change_pin(card, c.current, c.next);
    const auto checked = c.puk ? check_puk_change(c.current, c.next) : check_pin_change(c.current, c.next);
    if (c.record.empty()) {
      EXPECT_FALSE(checked);
      continue;
    }
    EXPECT_EQ(r.repr(), c.record);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->repr(), c.record);
    EXPECT_TRUE(card.sent.empty()) << c.record;
  }
}

TEST(PivChangePin, ChangeReferenceWithBothPackedValues) {
  FakePiv card;
  EXPECT_EQ(change_pin(card, "123456", "abcdefgh").repr(), "{'SW': '9000'}");
  EXPECT_EQ(card.sent.back(), "0024008010313233343536FFFF6162636465666768");
  EXPECT_EQ(card.pin, "abcdefgh");
  EXPECT_EQ(change_puk(card, "12345678", "87654321").repr(), "{'SW': '9000'}");
  EXPECT_EQ(card.sent.back(),
            "00240081103132333435363738"
            "3837363534333231");
  EXPECT_EQ(card.puk, "87654321");
  // A wrong current value: the record of the key's status.
  EXPECT_EQ(change_pin(card, "123456", "1234567"), SW::get_info(0x63C2));
  EXPECT_EQ(card.pin, "abcdefgh");
}

TEST(PivManagementKey, ChangeAndItsRefusals) {
  const std::string next = "A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8C1C2C3C4C5C6C7C8";
  {
    FakePiv card;
    EXPECT_EQ(change_management_key(card, auth(), SecretBytes(from_hex(next))).repr(), "{'SW': '9000'}");
    EXPECT_EQ(card.sent.back(), "00CFFFFF1B039B18" + next);
    EXPECT_EQ(to_hex_compact(card.management_key), next);
    // The old key no longer authenticates; the new one does.
    EXPECT_EQ(failure_of([&] { change_management_key(card, auth(), SecretBytes(from_hex(kKeyHex))); }),
              "Authenticate management key failed");
    EXPECT_EQ(change_management_key(card, auth("123456", next), SecretBytes(from_hex(kKeyHex))).repr(),
              "{'SW': '9000'}");
  }
  {
    FakePiv card;  // an empty new key
    EXPECT_EQ(change_management_key(card, auth(), SecretBytes()).repr(),
              "{'SW': '6700', 'INFO': 'Management key must be exactly 24 bytes long, was: 0'}");
    EXPECT_TRUE(card.sent_with_ins(INS::SET_MGMKEY).empty());
  }
  {
    FakePiv card;  // an empty current key
    EXPECT_EQ(failure_of([&] { change_management_key(card, auth("123456", ""), SecretBytes(from_hex(next))); }),
              "Management key must be exactly 24 bytes long, was: 0");
  }
  {
    FakePiv card;  // a wrong PIN
    EXPECT_EQ(change_management_key(card, auth("000000"), SecretBytes(from_hex(next))).repr(),
              "{'SW': '80900000', 'INFO': 'Authenticate management key failed'}");
    EXPECT_EQ(card.sent.size(), 1u);
  }
}

// ---- Keys ----

TEST(PivGenerateKey, PublicKeyFileInEitherFormat) {
  FakePiv card;
  Output out = generate_key(card, auth(), 0x9A, ALGO::ECCP256, PIN_POLICY::ONCE, BIO_POLICY::DEFAULT, Format::PEM);
  EXPECT_EQ(out.record.repr(), "{'SW': '9000'}");
  ASSERT_TRUE(out.file);
  EXPECT_EQ(EVP_PKEY_eq(read_pem_public_key(*out.file).get(), card.keys.at(0x9A).get()), 1);
  EXPECT_EQ(to_hex_compact(card.policies.at(0x9A)), "AA0102");

  out = generate_key(card, auth(), 0x9C, ALGO::RSA1024, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT, Format::DER);
  ASSERT_TRUE(out.file);
  const unsigned char* p = out.file->data();
  const ossl::Pkey der(d2i_PUBKEY(nullptr, &p, static_cast<long>(out.file->size())));
  ASSERT_TRUE(der);
  EXPECT_EQ(EVP_PKEY_eq(der.get(), card.keys.at(0x9C).get()), 1);
  EXPECT_TRUE(card.policies.at(0x9C).empty());

  out = generate_key(card, auth("000000"), 0x9A, ALGO::ECCP256, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT, Format::PEM);
  EXPECT_EQ(out.record.repr(), "{'SW': '80900000', 'INFO': 'PIV PIN verification failed'}");
  EXPECT_FALSE(out.file);

  // A refusal by the key has its message; TDES has no public key to write.
  EXPECT_EQ(failure_of([&] {
              generate_key(card, auth(), 0x9B, ALGO::TDES, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT, Format::PEM);
            }),
            "Failed to generate key pair!");
  card.script["0047009B05AC03800103"] = {from_hex("7F4900"), 0x9000};
  EXPECT_EQ(failure_of([&] {
              generate_key(card, auth(), 0x9B, ALGO::TDES, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT, Format::PEM);
            }),
            "A TDES key has no public key to write.");
}

TEST(PivImportKey, PrivateKeyFileWithPassword) {
  const ossl::Pkey key = ec_key();
  const ByteVec file = private_pem(key.get(), "s3cret");
  FakePiv card;
  EXPECT_EQ(import_key(card, auth(), 0x9D, PIN_POLICY::ALWAYS, BIO_POLICY::NEVER, read_key_file(file, "s3cret")).repr(),
            "{'SW': '9000'}");
  ByteVec expected = get_key_data(key.get()).data.bytes();
  const ByteVec policies = from_hex("AA0103BC0101");
  expected.insert(expected.end(), policies.begin(), policies.end());
  EXPECT_EQ(card.imported.at(0x9D), expected);

  EXPECT_EQ(
      import_key(card, auth(), 0x9D, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT, read_key_file(file, "wrong")).repr(),
      "{'SW': '6982', 'INFO': 'Wrong password.'}");
  EXPECT_EQ(import_key(card, auth(), 0x9D, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT,
                       read_key_file(bytes_of("junk"), std::nullopt))
                .repr(),
            "{'SW': '6982', 'INFO': 'Wrong password.'}");
  EXPECT_EQ(
      import_key(card, auth("000000"), 0x9D, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT, read_key_file(file, "s3cret"))
          .repr(),
      "{'SW': '6982', 'INFO': 'Authenticate  failed'}");
  // A key the card does not take.
  const ossl::Pkey p521(EVP_EC_gen("P-521"));
  EXPECT_EQ(failure_of([&] {
              import_key(card, auth(), 0x9D, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT,
                         read_key_file(private_pem(p521.get()), std::nullopt));
            }),
            "Certificate key length is not supported!");
}

// ---- Certificates ----

TEST(PivCertificates, ImportStoresTheLeafOfAChainAndExportGivesItBack) {
  const ossl::Pkey root_key = ec_key(), mid_key = ec_key(), leaf_key = ec_key();
  const auto root = certificate("Root", "Root", root_key.get(), root_key.get(), kMay9th2021, kMay9th2021 + 86400);
  const auto mid = certificate("Mid", "Root", mid_key.get(), root_key.get(), kMay9th2021, kMay9th2021 + 86400);
  const auto leaf = certificate("Leaf", "Mid", leaf_key.get(), mid_key.get(), kMay9th2021, kMay9th2021 + 86400);
  const ByteVec chain = bytes_of(pem_of(root.get()) + pem_of(leaf.get()) + pem_of(mid.get()));

  FakePiv card;
  EXPECT_EQ(import_certificate(card, auth(), 0x9A, read_certificate_file(chain, std::nullopt)).repr(),
            "{'SW': '9000'}");
  EXPECT_EQ(card.objects.at(0x5FC105), certificate_object(leaf.get()));

  const Output pem = export_certificate(card, 0x9A, Format::PEM);
  EXPECT_EQ(pem.record.repr(), "{'SW': '9000'}");
  ASSERT_TRUE(pem.file);
  EXPECT_EQ(std::string(pem.file->begin(), pem.file->end()), pem_of(leaf.get()));
  const Output der = export_certificate(card, 0x9A, Format::DER);
  ASSERT_TRUE(der.file);
  EXPECT_EQ(der.file->at(0), 0x30);

  // One certificate is taken as it is; garbage, a wrong PIN, an empty slot.
  EXPECT_EQ(
      import_certificate(card, auth(), 0x9C, read_certificate_file(bytes_of(pem_of(root.get())), std::nullopt)).repr(),
      "{'SW': '9000'}");
  EXPECT_EQ(card.objects.at(0x5FC10A), certificate_object(root.get()));
  EXPECT_EQ(import_certificate(card, auth(), 0x9A, read_certificate_file(bytes_of("junk"), std::nullopt)).repr(),
            "{'SW': '80900000', 'INFO': 'Wrong password.'}");
  EXPECT_EQ(import_certificate(card, auth("000000"), 0x9A, read_certificate_file(chain, std::nullopt)).repr(),
            "{'SW': '80900000', 'INFO': 'Authenticate failed'}");
  EXPECT_EQ(failure_of([&] { export_certificate(card, 0x9D, Format::PEM); }), "Failed to export certificate data!");
  EXPECT_EQ(failure_of([&] { import_certificate(card, auth(), 0x9B, read_certificate_file(chain, std::nullopt)); }),
            "Slot 9b has no certificate object.");
}

TEST(PivCertificates, DeleteWritesEmptyData) {
  FakePiv card;
  card.objects[0x5FC10D] = {1, 2, 3};
  EXPECT_EQ(delete_certificate(card, auth(), 0x82).repr(), "{'SW': '9000'}");
  EXPECT_EQ(card.sent.back(), "00DB3FFF075C035FC10D5300");
  EXPECT_TRUE(card.objects.at(0x5FC10D).empty());
  EXPECT_EQ(failure_of([&] { delete_certificate(card, auth(), 0x9B); }), "Slot 9b has no certificate object.");
  EXPECT_EQ(delete_certificate(card, auth("000000"), 0x82).repr(),
            "{'SW': '80900000', 'INFO': 'Authenticate management key failed'}");
}

TEST(PivCertificates, SelfSignedCertificateAndRequestSignedOnTheCard) {
  for (ALGO algorithm : {ALGO::ECCP256, ALGO::RSA2048}) {
    FakePiv card;
    const Output key =
        generate_key(card, auth(), 0x9C, algorithm, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT, Format::PEM);
    ASSERT_TRUE(key.file);
    const ossl::Pkey public_key = read_pem_public_key(*key.file);

    EXPECT_EQ(generate_certificate(card, auth(), 0x9C, *key.file, "Alice", 30, kMay9th2021).repr(), "{'SW': '9000'}");
    const ossl::X509Cert stored = certificate_from_object(0x9C, card.objects.at(0x5FC10A));
    EXPECT_EQ(X509_verify(stored.get(), public_key.get()), 1);
    EXPECT_EQ(read_object(card, 0x9C).repr(),
              "{'SW': '9000', 'DATA': [{'ISSUER': 'Alice', 'SBJECT': 'Alice', 'VALIDITY': '2021.05.09-2021.06.08'}]}");

    const Output csr = generate_csr(card, "123456", 0x9C, *key.file, "Bob");
    EXPECT_EQ(csr.record.repr(), "{'SW': '9000'}");
    ASSERT_TRUE(csr.file);
    const ossl::Bio bio(BIO_new_mem_buf(csr.file->data(), static_cast<int>(csr.file->size())));
    const ossl::X509Req request(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(request);
    EXPECT_EQ(X509_REQ_verify(request.get(), public_key.get()), 1);
  }

  FakePiv card;
  const Output key =
      generate_key(card, auth(), 0x9C, ALGO::ECCP256, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT, Format::PEM);
  ASSERT_TRUE(key.file);
  EXPECT_EQ(generate_certificate(card, auth("000000"), 0x9C, *key.file, "Alice", 30, kMay9th2021).repr(),
            "{'SW': '80900000', 'INFO': 'Authenticate management key failed'}");
  // Validity periods no certificate can hold.
  for (std::int64_t days : {std::int64_t{4000000}, std::int64_t{-1000000}, INT64_MAX, INT64_MIN})
    EXPECT_EQ(failure_of([&] { generate_certificate(card, auth(), 0x9C, *key.file, "A", days, kMay9th2021); }),
              "date value out of range")
        << days;
  // A wrong PIN at signing time.
  EXPECT_NE(failure_of([&] { generate_csr(card, "000000", 0x9C, *key.file, "Bob"); }), "(no failure)");
}

TEST(PivReadObject, NamesAndValidity) {
  const ossl::Pkey key = ec_key();
  FakePiv card;
  // No commonName in the issuer; the dates are read in UTC.
  const auto c = certificate("Holder", "", key.get(), key.get(), 1609459199, 1640995200);  // 2020-12-31 23:59:59
  card.objects[0x5FC10B] = certificate_object(c.get());
  EXPECT_EQ(read_object(card, 0x9D).repr(),
            "{'SW': '9000', 'DATA': [{'ISSUER': 'None', 'SBJECT': 'Holder', 'VALIDITY': '2020.12.31-2022.01.01'}]}");
  EXPECT_EQ(card.sent_with_ins(INS::GET_DATA).back(), "00CB3FFF055C035FC10B");

  const auto c2 = certificate(
      "\xC3\x9C"
      "ber",
      "CA", key.get(), key.get(), kMay9th2021, kMay9th2021);
  card.objects[0x5FC120] = certificate_object(c2.get());
  EXPECT_EQ(read_object(card, 0x95).repr(),
            "{'SW': '9000', 'DATA': [{'ISSUER': 'CA', 'SBJECT': '\xC3\x9C"
            "ber', 'VALIDITY': '2021.05.09-2021.05.09'}]}");

  EXPECT_EQ(failure_of([&] { read_object(card, 0x9B); }), "Slot 9b has no certificate object.");
  EXPECT_NE(failure_of([&] { read_object(card, 0x9A); }), "(no failure)");
}

// ---- Fingerprint extensions ----

TEST(PivFingerprint, HasFingerprint) {
  FakePiv card;
  card.script[selected()] = {{}, 0x9000};
  EXPECT_EQ(has_fingerprint(card).repr(), "{'SW': '9000', 'INFO': '1'}");
  EXPECT_EQ(card.sent, (std::vector<std::string>{selected(), "00FD008400"}));
  card.fingerprints = 0;
  EXPECT_EQ(has_fingerprint(card).repr(), "{'SW': '9000', 'INFO': '0'}");

  card.script["00FD008400"] = {{}, 0x9000};
  EXPECT_EQ(has_fingerprint(card).at(RES_SW), Value("80900000"));
  card.script["00FD008400"] = {{}, 0x6D00};
  EXPECT_EQ(has_fingerprint(card), SW::get_info(0x6D00));

  card.sent.clear();
  card.script[selected()] = {{}, 0x6A82};
  EXPECT_EQ(has_fingerprint(card), SW::get_info(0x6A82));
  EXPECT_EQ(card.sent.size(), 1u);
}

TEST(PivFingerprint, BioPolicyAndCacheTime) {
  FakePiv card;
  EXPECT_EQ(set_biopolicy(card, 0x9A, BIO_POLICY::CACHED).repr(), "{'SW': '9000'}");
  EXPECT_EQ(card.sent.back(), "00ED009A03BC0103");
  EXPECT_EQ(failure_of([&] { set_biopolicy(card, 0x9A, std::nullopt); }), "Bio policy is required.");
  EXPECT_EQ(card.sent.size(), 1u);
  EXPECT_EQ(set_cachedtime(card, 30).repr(), "{'SW': '9000'}");
  EXPECT_EQ(card.sent.back(), "00EB001E00");
  card.script["00EB00FF00"] = {{}, 0x6A86};
  EXPECT_EQ(set_cachedtime(card, 255), SW::get_info(0x6A86));
}

// ---- Secrets and the debug log ----

// The flows that carry secrets, over the reader channel with the debug log on: the log shows
// every exchange but none of the secrets, neither whole nor any 8 bytes of them.
class PivSecretLog : public ::testing::Test {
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
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // The pieces of a secret the log must not show.
  static std::vector<std::string> pieces(const ByteVec& secret) {
    std::vector<std::string> out;
    const std::size_t window = std::min<std::size_t>(8, secret.size());
    for (std::size_t i = 0; i + window <= secret.size(); ++i) {
      const std::string hex = to_hex_compact(std::span(secret).subspan(i, window));
      out.push_back(hex);
      out.push_back(lower(hex));
    }
    return out;
  }

  test::TempDir dir{"piv-log"};
};

TEST_F(PivSecretLog, NoPinKeyOrKeyPartReachesTheLog) {
  FakePiv card;
  card.pin = "q7Zk#2x";
  card.puk = "Lm9$vw3p";
  test::FakeBackends be;
  be.pcsc_api.polls = {{"VQ DaZaz CCID 00 00"}};
  be.pcsc_api.card->on_apdu = [&](const ByteVec& apdu, platform::PcscResult&) { return card.raw(apdu); };
  test::FakeClock clock;
  VQ_CCID ccid(&be, clock.sleeper());
  ASSERT_EQ(ccid.find().size(), 1u);
  ASSERT_TRUE(ccid.open());

  const std::string new_pin = "Tq4@wz9";
  const std::string new_puk = "Hx8!ru2k";
  const std::string new_key = "9F8E7D6C5B4A39281706F5E4D3C2B1A09F8E7D6C5B4A3928";
  const ossl::Pkey rsa(EVP_RSA_gen(2048));
  const ossl::Pkey ec = ec_key();

  EXPECT_EQ(change_pin(ccid, "q7Zk#2x", new_pin).repr(), "{'SW': '9000'}");
  EXPECT_EQ(change_puk(ccid, "Lm9$vw3p", new_puk).repr(), "{'SW': '9000'}");
  EXPECT_EQ(change_management_key(ccid, auth(new_pin), SecretBytes(from_hex(new_key))).repr(), "{'SW': '9000'}");
  EXPECT_EQ(import_key(ccid, auth(new_pin, new_key), 0x9A, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT,
                       read_key_file(private_pem(rsa.get(), "pw"), "pw"))
                .repr(),
            "{'SW': '9000'}");
  EXPECT_EQ(import_key(ccid, auth(new_pin, new_key), 0x9C, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT,
                       read_key_file(private_pem(ec.get()), std::nullopt))
                .repr(),
            "{'SW': '9000'}");
  ASSERT_EQ(card.imported.at(0x9A).size(), 5u * 131);  // the parts reached the card whole

  const std::string text = log();
  ASSERT_NE(text.find("------>: 00240080 <secret>"), std::string::npos) << text;
  ASSERT_NE(text.find("------>: 10E3079A <secret>"), std::string::npos) << text;

  std::vector<ByteVec> secrets = {bytes_of("q7Zk#2x"),
                                  bytes_of(new_pin),
                                  bytes_of("Lm9$vw3p"),
                                  bytes_of(new_puk),
                                  from_hex(kKeyHex),
                                  from_hex(new_key),
                                  test::bn_param(ec.get(), OSSL_PKEY_PARAM_PRIV_KEY)};
  for (const char* part :
       {OSSL_PKEY_PARAM_RSA_D, OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
        OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1})
    secrets.push_back(test::bn_param(rsa.get(), part));
  for (const ByteVec& secret : secrets) {
    const std::string as_text(secret.begin(), secret.end());
    EXPECT_EQ(text.find(as_text), std::string::npos) << to_hex_compact(secret);
    for (const std::string& piece : pieces(secret)) ASSERT_EQ(text.find(piece), std::string::npos) << piece;
  }
}

}  // namespace
}  // namespace varkel::piv
