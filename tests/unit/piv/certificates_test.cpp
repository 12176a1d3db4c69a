// Certificates in a slot's object, and self-signed certificates and requests signed on the key:
// a fake key that signs with a real OpenSSL key answers VERIFY, GENERAL AUTHENTICATE, GET DATA
// and PUT DATA; the results are checked with OpenSSL and with the openssl tool.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "channel/tlv.hpp"
#include "piv/certificates.hpp"
#include "piv/files.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace varkel::piv {
namespace {

using Data = std::vector<std::uint8_t>;

const std::string PIN_TEXT = "123456";

bool shell(const std::string& line, std::string* output = nullptr) {
  const test::ShellRun r = test::run_shell_line(line);
  if (output) *output = r.output;
  return r.status == 0;
}

void write_file(const std::string& path, const Data& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

ossl::Pkey rsa_key(unsigned bits, unsigned exponent = 65537) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  ossl::Bn e(BN_new());
  BN_set_word(e.get(), exponent);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), int(bits)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 || EVP_PKEY_generate(ctx.get(), &key) != 1)
    return nullptr;
  return ossl::Pkey(key);
}

ossl::Pkey ec_key(const char* curve) { return ossl::Pkey(EVP_EC_gen(curve)); }

// The public half alone, as the key's answer would give it.
ossl::Pkey public_of(const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  const unsigned char* p = der;
  ossl::Pkey out(d2i_PUBKEY(nullptr, &p, n));
  OPENSSL_free(der);
  return out;
}

template <class T, auto Encode>
Data der(T* object) {
  unsigned char* out = nullptr;
  const int n = Encode(object, &out);
  if (n <= 0) return {};
  Data bytes(out, out + n);
  OPENSSL_free(out);
  return bytes;
}

Data cert_der(const X509* certificate) { return der<const X509, i2d_X509>(certificate); }
Data tbs_der(X509* certificate) { return der<X509, i2d_re_X509_tbs>(certificate); }
Data request_info_der(X509_REQ* request) { return der<X509_REQ, i2d_re_X509_REQ_tbs>(request); }

// A PIV key: the private key of each slot, the PIN, and the objects.
class FakeKey : public ApduDevice {
 public:
  std::map<std::uint8_t, const EVP_PKEY*> keys;
  std::map<std::uint32_t, Data> objects;  // object id -> the content of its 53 element
  std::vector<std::uint8_t> instructions;
  bool pin_verified = false;
  bool refuse_put = false;

  ApduResponse sendApdu(const std::string&) override { return {}; }
  void close() override {}

  ApduResponse sendApdu(const Data& apdu) override {
    if (apdu.size() < 4) return {{}, 0x6700};
    const Data body = apdu.size() > 5 ? Data(apdu.begin() + 5, apdu.end()) : Data();
    pending_.insert(pending_.end(), body.begin(), body.end());
    if (apdu[0] & 0x10) return {{}, 0x9000};  // more of the command follows
    const Data data = std::move(pending_);
    pending_.clear();
    instructions.push_back(apdu[1]);
    switch (apdu[1]) {
      case INS::VERIFY:
        pin_verified = data == Data{'1', '2', '3', '4', '5', '6', 0xFF, 0xFF};
        return {{}, pin_verified ? 0x9000u : 0x63C2u};
      case INS::AUTHENTICATE:
        return authenticate(apdu[3], data);
      case INS::GET_DATA: {
        const auto found = objects.find(object_id(data));
        if (found == objects.end()) return {{}, 0x6A82};
        return {Tlv(TAG::OBJ_DATA, found->second).bytes(), 0x9000};
      }
      case INS::PUT_DATA: {
        if (refuse_put || data.size() < 5) return {{}, 0x6A80};
        objects[object_id(data)] = Tlv(std::span(data).subspan(5)).value();
        return {{}, 0x9000};
      }
      default:
        return {{}, 0x6D00};
    }
  }

 private:
  static std::uint32_t object_id(const Data& data) {
    return data.size() < 5 ? 0 : std::uint32_t(data[2]) << 16 | std::uint32_t(data[3]) << 8 | data[4];
  }

  // 7C { 82 00, 81 input } -> 7C { 82 signature }: the raw RSA operation, or ECDSA on the input
  // as the digest.
  ApduResponse authenticate(std::uint8_t slot, const Data& data) {
    const auto key = keys.find(slot);
    if (key == keys.end()) return {{}, 0x6A80};
    if (!pin_verified) return {{}, 0x6982};
    const auto inner = Tlv::parse_dict(Tlv::unpack(TAG::DYN_AUTH, data));
    const Data& input = inner.at(0x81);
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key->second), nullptr));
    std::size_t size = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return {{}, 0x6F00};
    if (EVP_PKEY_get_base_id(key->second) == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
      return {{}, 0x6F00};
    if (EVP_PKEY_sign(ctx.get(), nullptr, &size, input.data(), input.size()) != 1) return {{}, 0x6F00};
    Data signature(size);
    if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, input.data(), input.size()) != 1) return {{}, 0x6F00};
    signature.resize(size);
    return {Tlv(TAG::DYN_AUTH, Tlv(0x82, signature).bytes()).bytes(), 0x9000};
  }

  Data pending_;
};

std::string common_name_of(const X509_NAME* name) {
  if (X509_NAME_entry_count(name) != 1) return "(not one attribute)";
  const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, 0);
  if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) return "(not a commonName)";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value));
}

std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Failure& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(PivCertificateObject, StoredAndReadBack) {
  const ossl::Pkey key = ec_key("P-256");
  FakeKey device;
  device.keys[0x9C] = key.get();
  Piv piv(device);
  const ossl::X509Cert made =
      generate_self_signed_certificate(piv, 0x9C, PIN_TEXT, key.get(), "Stored", 1700000000, 1800000000);
  const Data certificate = cert_der(made.get());

  // 70 len DER, 71 01 00, FE 00 in the signature slot's object.
  Data expected = {0x70, 0x82, std::uint8_t(certificate.size() >> 8), std::uint8_t(certificate.size())};
  expected.insert(expected.end(), certificate.begin(), certificate.end());
  expected.insert(expected.end(), {0x71, 0x01, 0x00, 0xFE, 0x00});
  ASSERT_EQ(device.objects.size(), 1u);
  EXPECT_EQ(device.objects[OBJ::SIGNATURE], expected);
  EXPECT_EQ(certificate_object(made.get()), expected);

  const ossl::X509Cert read = read_certificate(piv, 0x9C);
  EXPECT_EQ(cert_der(read.get()), certificate);
  const ossl::X509Cert from_answer = read_certificate(0x9C, ApduResponse{Tlv(TAG::OBJ_DATA, expected).bytes(), 0x9000});
  EXPECT_EQ(cert_der(from_answer.get()), certificate);

  // Another slot's object, written by import_certificate.
  import_certificate(piv, 0x82, read.get());
  EXPECT_EQ(device.objects[OBJ::RETIRED1], expected);
  device.refuse_put = true;
  EXPECT_EQ(message_of([&] { import_certificate(piv, 0x9A, read.get()); }), "Failed to import certificate data!");
}

TEST(PivCertificateObject, UnreadableObjects) {
  const ossl::Pkey key = ec_key("P-256");
  const Data good = [&] {
    FakeKey device;
    device.keys[0x9A] = key.get();
    Piv piv(device);
    const auto certificate = generate_self_signed_certificate(piv, 0x9A, PIN_TEXT, key.get(), "x", 0, 100000);
    return cert_der(certificate.get());
  }();
  const auto object = [](std::initializer_list<Data> parts) {
    Data out;
    for (const Data& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const Data cert = Tlv(TAG::CERTIFICATE, good).bytes();
  const Data truncated_value(good.begin(), good.end() - 1);
  const Data with_trailing = object({good, {0x00}});
  const std::string compressed = "Compressed certificates are not supported!";
  const std::string invalid = "Failed to parse certificate in slot 9a";
  struct Case {
    const char* name;
    Data content;
    std::string message;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"certificate alone", cert, ""},
      {"certificate, info 00, lrc", object({cert, {0x71, 0x01, 0x00, 0xFE, 0x00}}), ""},
      {"compressed", object({cert, {0x71, 0x01, 0x01, 0xFE, 0x00}}), compressed},
      {"empty info", object({cert, {0x71, 0x00}}), compressed},
      {"two info bytes", object({cert, {0x71, 0x02, 0x00, 0x00}}), compressed},
      {"compressed before a missing certificate", {0x71, 0x01, 0x01}, compressed},
      {"no certificate", {0x71, 0x01, 0x00, 0xFE, 0x00}, invalid},
      {"empty content", {}, invalid},
      {"empty certificate", {0x70, 0x00, 0x71, 0x01, 0x00}, invalid},
      {"garbage certificate", {0x70, 0x03, 0x30, 0x01, 0x00}, invalid},
      {"certificate cut short", Tlv(TAG::CERTIFICATE, truncated_value).bytes(), invalid},
      {"a byte after the certificate", Tlv(TAG::CERTIFICATE, with_trailing).bytes(), invalid},
      {"length past the end of half a certificate", object({{0x70, 0x82, 0xFF, 0xFF}, Data(good.begin(), good.begin() + 100)}),
       invalid},
      // The TLV reader takes a value cut short as far as it goes.
      {"length past the end of a whole certificate", object({{0x70, 0x82, 0xFF, 0xFF}, good}), ""},
  };
  for (const Case& c : cases) {
    const std::string message = message_of([&] { certificate_from_object(0x9A, c.content); });
    EXPECT_EQ(message, c.message.empty() ? "(no failure)" : c.message) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;
  }
  try {
    certificate_from_object(0x9A, {});
  } catch (const InvalidCertificate& e) {
    EXPECT_EQ(e.slot(), 0x9A);
  }
  // A header cut short is the TLV reader's failure, not a crash.
  EXPECT_THROW(certificate_from_object(0x9A, Data{0x70}), Failure);
  EXPECT_THROW(certificate_from_object(0x9A, Data{0x70, 0x84, 0x01}), Failure);
}

struct KeyCase {
  const char* name;
  ossl::Pkey (*make)();
  int signature_nid;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

const KeyCase KEY_CASES[] = {
    {"RSA 2048", [] { return rsa_key(2048); }, NID_sha256WithRSAEncryption},
    {"RSA 1024 with exponent 3", [] { return rsa_key(1024, 3); }, NID_sha256WithRSAEncryption},
    {"P-256", [] { return ec_key("P-256"); }, NID_ecdsa_with_SHA256},
    {"P-384", [] { return ec_key("P-384"); }, NID_ecdsa_with_SHA256},
};

class PivSigned : public ::testing::TestWithParam<KeyCase> {
 protected:
  void SetUp() override {
    key_ = GetParam().make();
    ASSERT_NE(key_, nullptr);
    public_ = public_of(key_.get());
    device_.keys[0x9A] = key_.get();
  }
  ossl::Pkey key_;
  ossl::Pkey public_;
  FakeKey device_;
  test::TempDir dir_{"pivcerts"};
};

TEST_P(PivSigned, SelfSignedCertificate) {
  Piv piv(device_);
  const std::time_t from = 1704067200;  // 2024-01-01 00:00:00 UTC
  const std::time_t to = 2556144000;    // 2051-01-01: past 2049, a GeneralizedTime
  const std::string name = "J\xC3\xBCrgen's key";
  const ossl::X509Cert made = generate_self_signed_certificate(piv, 0x9A, PIN_TEXT, public_.get(), name, from, to);
  X509* c = made.get();

  EXPECT_EQ(X509_verify(c, public_.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(c), public_.get()), 1);
  EXPECT_EQ(common_name_of(X509_get_subject_name(c)), name);
  EXPECT_EQ(common_name_of(X509_get_issuer_name(c)), name);
  EXPECT_EQ(X509_get_version(c), X509_VERSION_3);
  EXPECT_EQ(X509_get_ext_count(c), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(c), from), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(c), to), 0);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(c)), V_ASN1_UTCTIME);
  EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(c)), V_ASN1_GENERALIZEDTIME);

  // The same algorithm inside and outside, with NULL parameters for RSA and none for EC.
  const X509_ALGOR* outer = nullptr;
  X509_get0_signature(nullptr, &outer, c);
  EXPECT_EQ(X509_get_signature_nid(c), GetParam().signature_nid);
  EXPECT_EQ(X509_ALGOR_cmp(outer, X509_get0_tbs_sigalg(c)), 0);
  int parameter_type = 0;
  X509_ALGOR_get0(nullptr, &parameter_type, nullptr, outer);
  EXPECT_EQ(parameter_type, GetParam().signature_nid == NID_sha256WithRSAEncryption ? V_ASN1_NULL : V_ASN1_UNDEF);

  // Serial: positive, below 2^159, at most 20 bytes of content.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(c);
  const ossl::Bn number(ASN1_INTEGER_to_BN(serial, nullptr));
  EXPECT_FALSE(BN_is_negative(number.get()));
  EXPECT_LE(BN_num_bits(number.get()), 159);
  const Data serial_der = der<const ASN1_INTEGER, i2d_ASN1_INTEGER>(serial);
  ASSERT_GE(serial_der.size(), 2u);
  EXPECT_LE(serial_der[1], 20);

  // The same to-be-signed bytes as OpenSSL's own signing of the template gives.
  ossl::X509Cert reference(X509_dup(c));
  ASSERT_EQ(X509_sign(reference.get(), key_.get(), EVP_sha256()) > 0, true);
  EXPECT_EQ(tbs_der(reference.get()), tbs_der(c));

  // Stored in the slot, and accepted by the openssl tool.
  EXPECT_EQ(device_.objects[OBJ::AUTHENTICATION], certificate_object(c));
  write_file(dir_.file("cert.pem"), encode_certificate(c, Format::PEM));
  std::string output;
  EXPECT_TRUE(shell("openssl verify -CAfile " + dir_.file("cert.pem") + " " + dir_.file("cert.pem"), &output))
      << output;

  // Another certificate gets another serial.
  const ossl::X509Cert again = generate_self_signed_certificate(piv, 0x9A, PIN_TEXT, public_.get(), name, from, to);
  EXPECT_NE(ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(again.get())), 0);
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_P(PivSigned, CertificateSigningRequest) {
  Piv piv(device_);
  const ossl::X509Req made = generate_certificate_signing_request(piv, 0x9A, PIN_TEXT, public_.get(), "Request");
  X509_REQ* r = made.get();

  EXPECT_EQ(X509_REQ_verify(r, public_.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(r), public_.get()), 1);
  EXPECT_EQ(common_name_of(X509_REQ_get_subject_name(r)), "Request");
  EXPECT_EQ(X509_REQ_get_version(r), X509_REQ_VERSION_1);
  EXPECT_EQ(X509_REQ_get_attr_count(r), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(r), GetParam().signature_nid);
  EXPECT_TRUE(device_.objects.empty());

  // The same request info as OpenSSL's own signing of the template gives.
  ossl::X509Req reference(X509_REQ_dup(r));
  ASSERT_EQ(X509_REQ_sign(reference.get(), key_.get(), EVP_sha256()) > 0, true);
  EXPECT_EQ(request_info_der(reference.get()), request_info_der(r));
  const X509_ALGOR* ours = nullptr;
  const X509_ALGOR* theirs = nullptr;
  X509_REQ_get0_signature(r, nullptr, &ours);
  X509_REQ_get0_signature(reference.get(), nullptr, &theirs);
  EXPECT_EQ(X509_ALGOR_cmp(ours, theirs), 0);

  write_file(dir_.file("req.pem"), encode_request_pem(r));
  std::string output;
  EXPECT_TRUE(shell("openssl req -verify -noout -in " + dir_.file("req.pem"), &output)) << output;
  EXPECT_EQ(ERR_peek_error(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Keys, PivSigned, ::testing::ValuesIn(KEY_CASES), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(PivSignedFailures, NothingStoredWithoutASignature) {
  const ossl::Pkey key = ec_key("P-256");
  FakeKey device;
  device.keys[0x9A] = key.get();
  Piv piv(device);
  EXPECT_THROW(generate_self_signed_certificate(piv, 0x9A, std::string("654321"), key.get(), "x", 0, 1), Failure);
  EXPECT_THROW(generate_certificate_signing_request(piv, 0x9A, std::string("654321"), key.get(), "x"), Failure);
  EXPECT_TRUE(device.objects.empty());
  EXPECT_EQ(message_of([&] { generate_self_signed_certificate(piv, 0x9A, std::nullopt, key.get(), "x", 0, 1); }),
            "PIN is required.");

  // A key type the key cannot hold is refused before anything is sent.
  device.instructions.clear();
  const ossl::Pkey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  for (const auto& run : std::vector<std::function<void()>>{
           [&] { generate_self_signed_certificate(piv, 0x9A, PIN_TEXT, ed.get(), "x", 0, 1); },
           [&] { generate_certificate_signing_request(piv, 0x9A, PIN_TEXT, ed.get(), "x"); }}) {
    EXPECT_EQ(message_of(run).rfind("Unsupported key type: ", 0), 0u);
  }
  EXPECT_TRUE(device.instructions.empty());
}

}  // namespace
}  // namespace varkel::piv
