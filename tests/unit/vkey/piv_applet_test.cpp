// The virtual key's PIV applet, driven through the card layer with the APDUs a PIV host sends;
// every key operation is checked with OpenSSL on the host's side.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>
#include <utility>

#include "base/ossl.hpp"
#include "support/vkey_fixture.hpp"
#include "support/vkey_process.hpp"
#include "vkey/bus.hpp"
#include "vkey/piv/keys.hpp"
#include "vkey/piv/tlv.hpp"

namespace {

using namespace vkt;
namespace vk = varkel::vkey;
namespace ossl = varkel::ossl;
using vk::piv::find_tag;
using vk::piv::parse_tlv;
using vk::piv::tlv;

constexpr std::uint8_t TDES = 0x03, RSA1024 = 0x06, RSA2048 = 0x07, P256 = 0x11, P384 = 0x14, RSA3072 = 0x21,
                       RSA4096 = 0x22;
const Bytes DEFAULT_MGM = hex("010203040506070801020304050607080102030405060708");

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes padded(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.resize(8, 0xFF);
  return b;
}

struct Answer {
  Bytes data;
  std::uint16_t sw = 0;
};

Bytes tdes(const Bytes& key, const Bytes& block, bool encrypt) {
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(16);
  int n = 0, m = 0;
  EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key.data(), nullptr, encrypt);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_CipherUpdate(ctx.get(), out.data(), &n, block.data(), static_cast<int>(block.size()));
  EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

Bytes sha256(const Bytes& m) {
  Bytes d(32);
  unsigned n = 0;
  EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

// EMSA-PKCS1-v1_5 with SHA-256, as long as the modulus.
Bytes pkcs1(const Bytes& digest, std::size_t size) {
  const Bytes info = hex("3031300D060960864801650304020105000420");
  Bytes out = {0x00, 0x01};
  out.resize(size - info.size() - digest.size() - 1, 0xFF);
  out.push_back(0x00);
  return cat({out, info, digest});
}

// The public key of a 7F49 template.
ossl::Pkey public_key(const Bytes& tmpl, std::uint8_t algorithm) {
  auto outer = parse_tlv(tmpl);
  if (!outer || outer->size() != 1 || (*outer)[0].tag != 0x7F49) return nullptr;
  auto in = parse_tlv((*outer)[0].value);
  if (!in) return nullptr;
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  const bool rsa = vk::piv::rsa_bits(algorithm) != 0;
  ossl::Bn n, e;
  if (rsa) {
    auto mod = find_tag(*in, 0x81), exp = find_tag(*in, 0x82);
    if (!mod || !exp) return nullptr;
    n.reset(BN_bin2bn(mod->data(), static_cast<int>(mod->size()), nullptr));
    e.reset(BN_bin2bn(exp->data(), static_cast<int>(exp->size()), nullptr));
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
  } else {
    auto point = find_tag(*in, 0x86);
    if (!point) return nullptr;
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, vk::piv::ec_curve(algorithm), 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size());
  }
  ossl::Param params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get());
  return ossl::Pkey(raw);
}

// Signature over SHA-256 of the message: PKCS#1 v1.5 for RSA, DER ECDSA for EC.
bool verifies(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
  ossl::MdCtx md(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Bytes bn_padded(const BIGNUM* bn, std::size_t size) {
  Bytes b(size);
  BN_bn2binpad(bn, b.data(), static_cast<int>(size));
  return b;
}

Bytes bn_param(EVP_PKEY* k, const char* name, std::size_t size) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, name, &bn);
  ossl::Bn owner(bn);
  return bn_padded(bn, size);
}

// A full key with the PIV applet selected, reached as the CCID transport reaches it.
struct PivKey {
  explicit PivKey(const std::string& profile = "full") {
    vk::piv::set_key_cache(varkel::test::PIV_KEY_CACHE);
    bool ok = false;
    bus.control("plug " + profile, ok);
    EXPECT_TRUE(ok);
    key = bus.key("");
    EXPECT_EQ(cmd(0xA4, 0x04, 0x00, hex("A000000308")).sw, 0x9000);
  }
  Bytes send(const Bytes& a) { return key->card().transmit(session, a); }
  // As a host sends it: data over 255 bytes in chained parts (CLA 10), 61xx pieces fetched.
  Answer cmd(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data = {}) {
    std::size_t at = 0;
    while (data.size() - at > 255) {
      Bytes part = cat({{0x10, ins, p1, p2, 0xFF}, Bytes(data.begin() + at, data.begin() + at + 255)});
      EXPECT_EQ(sw_of(send(part)), 0x9000);
      at += 255;
    }
    Bytes last = {0x00, ins, p1, p2};
    if (data.size() > at) {
      last.push_back(static_cast<std::uint8_t>(data.size() - at));
      last.insert(last.end(), data.begin() + at, data.end());
    }
    last.push_back(0x00);
    Bytes r = send(last), all;
    while (r.size() >= 2 && r[r.size() - 2] == 0x61) {
      all.insert(all.end(), r.begin(), r.end() - 2);
      r = send({0x00, 0xC0, 0x00, 0x00, r.back()});
    }
    all.insert(all.end(), r.begin(), r.end() - 2);
    return {all, sw_of(r)};
  }
  std::uint16_t verify(const std::string& pin, std::uint8_t ref = 0x80) { return cmd(0x20, 0x00, ref, padded(pin)).sw; }

  // Mutual authentication with the management key; the status of the second step.
  std::uint16_t authenticate(const Bytes& mgm = DEFAULT_MGM) {
    Answer w = cmd(0x87, TDES, 0x9B, hex("7C028000"));
    EXPECT_EQ(w.sw, 0x9000);
    if (w.data.size() != 12) return 0;
    const Bytes witness = tdes(mgm, Bytes(w.data.begin() + 4, w.data.end()), false);
    const Bytes challenge = hex("0011223344556677");
    Answer r = cmd(0x87, TDES, 0x9B, tlv(0x7C, cat({tlv(0x80, witness), tlv(0x81, challenge)})));
    if (r.sw == 0x9000) {
      EXPECT_EQ(r.data, cat({hex("7C0A8208"), tdes(mgm, challenge, true)}));
    }
    return r.sw;
  }
  Answer generate(std::uint8_t slot, std::uint8_t algorithm, const Bytes& extra = {}) {
    return cmd(0x47, 0x00, slot, tlv(0xAC, cat({{0x80, 0x01, algorithm}, extra})));
  }
  // GENERAL AUTHENTICATE { 82 00, 81 input }: the signature, empty when refused.
  Answer sign_raw(std::uint8_t slot, std::uint8_t algorithm, const Bytes& input) {
    Answer a = cmd(0x87, algorithm, slot, tlv(0x7C, cat({{0x82, 0x00}, tlv(0x81, input)})));
    if (a.sw != 0x9000) return a;
    auto outer = parse_tlv(a.data);
    EXPECT_TRUE(outer && outer->size() == 1 && (*outer)[0].tag == 0x7C);
    auto in = parse_tlv((*outer)[0].value);
    auto sig = in ? find_tag(*in, 0x82) : std::nullopt;
    EXPECT_TRUE(sig.has_value());
    return {sig ? Bytes(sig->begin(), sig->end()) : Bytes{}, a.sw};
  }
  // The signature over SHA-256 of `message` as the program makes it.
  Answer sign(std::uint8_t slot, std::uint8_t algorithm, const Bytes& message) {
    const int bits = vk::piv::rsa_bits(algorithm);
    return sign_raw(slot, algorithm,
                    bits ? pkcs1(sha256(message), static_cast<std::size_t>(bits / 8)) : sha256(message));
  }
  std::string state() {
    bool ok = false;
    return bus.control("piv", ok);
  }

  vk::Bus bus{vk::KeyOptions{}};
  std::shared_ptr<vk::Key> key;
  vk::CardSession session;
};

const Bytes MESSAGE = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};

TEST(PivApplet, PinAndPukCountDownAndBlockAt63C0) {
  PivKey k;
  for (std::uint8_t ref : {0x80, 0x81}) {
    SCOPED_TRACE(ref);
    const std::string right = ref == 0x80 ? "123456" : "12345678";
    EXPECT_EQ(k.cmd(0x20, 0x00, ref).sw, 0x63C3);  // no data: tries left
    EXPECT_EQ(k.verify("87654321", ref), 0x63C2);
    EXPECT_EQ(k.verify(right, ref), 0x9000);  // the right one starts the count again
    EXPECT_EQ(k.verify("87654321", ref), 0x63C2);
    EXPECT_EQ(k.verify("87654321", ref), 0x63C1);
    EXPECT_EQ(k.verify("87654321", ref), 0x63C0);
    EXPECT_EQ(k.verify(right, ref), 0x63C0);  // blocked: even the right one
    EXPECT_EQ(k.cmd(0x20, 0x00, ref).sw, 0x63C0);
  }
  EXPECT_EQ(k.state(), "pin=0 puk=0 cache=0");
}

TEST(PivApplet, VerifyWithoutDataTellsWhetherThePinIsVerifiedInThisSession) {
  PivKey k;
  EXPECT_EQ(k.verify("123456"), 0x9000);
  EXPECT_EQ(k.cmd(0x20, 0x00, 0x80).sw, 0x9000);
  EXPECT_EQ(k.cmd(0xA4, 0x04, 0x00, hex("A000000308")).sw, 0x9000);  // SELECT forgets it
  EXPECT_EQ(k.cmd(0x20, 0x00, 0x80).sw, 0x63C3);
  EXPECT_EQ(k.verify("123456"), 0x9000);
  EXPECT_EQ(k.cmd(0x20, 0xFF, 0x80).sw, 0x9000);  // so does P1 FF
  EXPECT_EQ(k.cmd(0x20, 0x00, 0x80).sw, 0x63C3);
  // Malformed commands cost no try.
  EXPECT_EQ(k.cmd(0x20, 0x00, 0x80, hex("31323334353637")).sw, 0x6700);
  EXPECT_EQ(k.cmd(0x20, 0x00, 0x82, padded("123456")).sw, 0x6A88);
  EXPECT_EQ(k.cmd(0x20, 0x01, 0x80, padded("123456")).sw, 0x6A86);
  EXPECT_EQ(k.cmd(0x20, 0x00, 0x80).sw, 0x63C3);
}

TEST(PivApplet, ChangeReferenceAndResetRetryCounter) {
  PivKey k;
  EXPECT_EQ(k.cmd(0x24, 0x00, 0x80, cat({padded("000000"), padded("24682468")})).sw, 0x63C2);
  EXPECT_EQ(k.cmd(0x24, 0x00, 0x80, cat({padded("123456"), padded("12345")})).sw, 0x6A80);  // too short
  EXPECT_EQ(k.cmd(0x24, 0x00, 0x80, cat({padded("123456"), padded("24682468")})).sw, 0x9000);
  EXPECT_EQ(k.verify("123456"), 0x63C2);
  EXPECT_EQ(k.verify("24682468"), 0x9000);
  EXPECT_EQ(k.cmd(0x24, 0x00, 0x81, cat({padded("12345678"), padded("abcdef")})).sw, 0x9000);
  EXPECT_EQ(k.verify("abcdef", 0x81), 0x9000);
  EXPECT_EQ(k.cmd(0x24, 0x00, 0x80, padded("24682468")).sw, 0x6700);

  // A blocked PIN comes back with the PUK and a new PIN.
  for (int i = 0; i < 3; ++i) k.verify("99999999");
  EXPECT_EQ(k.cmd(0x24, 0x00, 0x80, cat({padded("24682468"), padded("111111")})).sw, 0x63C0);
  EXPECT_EQ(k.cmd(0x2C, 0x00, 0x80, cat({padded("12345678"), padded("111111")})).sw, 0x63C2);  // old PUK
  EXPECT_EQ(k.cmd(0x2C, 0x00, 0x80, cat({padded("abcdef"), padded("111111")})).sw, 0x9000);
  EXPECT_EQ(k.state(), "pin=3 puk=3 cache=0");
  EXPECT_EQ(k.verify("111111"), 0x9000);
}

TEST(PivApplet, ResetOnlyOnceBothAreBlockedAndBackToFactory) {
  PivKey k;
  ASSERT_EQ(k.authenticate(), 0x9000);
  ASSERT_EQ(k.generate(0x9E, P256).sw, 0x9000);
  ASSERT_EQ(k.cmd(0xDB, 0x3F, 0xFF, hex("5C035FC1015303700100")).sw, 0x9000);
  EXPECT_EQ(k.cmd(0xCF, 0xFF, 0xFF, cat({hex("039B18"), Bytes(24, 0x42)})).sw, 0x9000);
  EXPECT_EQ(k.cmd(0x24, 0x00, 0x80, cat({padded("123456"), padded("654321")})).sw, 0x9000);

  EXPECT_EQ(k.cmd(0xFC, 0x00, 0x00).sw, 0x6985);
  for (int i = 0; i < 3; ++i) k.verify("00000000");
  EXPECT_EQ(k.cmd(0xFC, 0x00, 0x00).sw, 0x6985);  // the PUK still works
  for (int i = 0; i < 3; ++i) k.verify("00000000", 0x81);
  EXPECT_EQ(k.cmd(0xFC, 0x00, 0x00).sw, 0x9000);

  EXPECT_EQ(k.state(), "pin=3 puk=3 cache=0");
  EXPECT_EQ(k.verify("123456"), 0x9000);
  EXPECT_EQ(k.verify("12345678", 0x81), 0x9000);
  EXPECT_EQ(k.authenticate(), 0x9000);  // the factory management key
  EXPECT_EQ(k.sign(0x9E, P256, MESSAGE).sw, 0x6A82);
  EXPECT_EQ(k.cmd(0xCB, 0x3F, 0xFF, hex("5C035FC101")).sw, 0x6A82);
  EXPECT_EQ(k.cmd(0xCB, 0x3F, 0xFF, hex("5C035FC102")).sw, 0x9000);
}

TEST(PivApplet, ManagementKeyMutualAuthenticationRightAndWrong) {
  PivKey k;
  const Bytes put = hex("5C035FC10553027000");
  EXPECT_EQ(k.cmd(0xDB, 0x3F, 0xFF, put).sw, 0x6982);
  EXPECT_EQ(k.authenticate(Bytes(24, 0x11)), 0x6982);
  EXPECT_EQ(k.cmd(0xDB, 0x3F, 0xFF, put).sw, 0x6982);
  EXPECT_EQ(k.authenticate(), 0x9000);
  EXPECT_EQ(k.cmd(0xDB, 0x3F, 0xFF, put).sw, 0x9000);

  // A new key: the old one no longer passes, the new one does.
  const Bytes mgm = hex("F1E2D3C4B5A6978801020304050607080A0B0C0D0E0F1011");
  EXPECT_EQ(k.cmd(0xCF, 0xFF, 0xFF, cat({hex("039B18"), Bytes(mgm.begin(), mgm.end() - 1)})).sw, 0x6700);
  EXPECT_EQ(k.cmd(0xCF, 0xFF, 0xFF, cat({hex("039A18"), mgm})).sw, 0x6A80);
  EXPECT_EQ(k.cmd(0xCF, 0xFF, 0xFF, cat({hex("039B18"), mgm})).sw, 0x9000);
  EXPECT_EQ(k.authenticate(), 0x6982);
  EXPECT_EQ(k.cmd(0xCF, 0xFF, 0xFF, cat({hex("039B18"), DEFAULT_MGM})).sw, 0x6982);
  EXPECT_EQ(k.authenticate(mgm), 0x9000);

  // The witness answer without asking for one first, and the wrong algorithm.
  EXPECT_EQ(k.cmd(0x87, TDES, 0x9B, tlv(0x7C, cat({tlv(0x80, Bytes(8)), tlv(0x81, Bytes(8))}))).sw, 0x6985);
  EXPECT_EQ(k.cmd(0x87, RSA2048, 0x9B, hex("7C028000")).sw, 0x6A80);
}

TEST(PivApplet, ManagementKeyExternalAndInternalForms) {
  PivKey k;
  for (bool right : {false, true}) {
    SCOPED_TRACE(right);
    Answer c = k.cmd(0x87, TDES, 0x9B, hex("7C028100"));
    ASSERT_EQ(c.sw, 0x9000);
    ASSERT_EQ(c.data.size(), 12u);
    ASSERT_EQ(Bytes(c.data.begin(), c.data.begin() + 4), hex("7C0A8108"));
    const Bytes response = tdes(right ? DEFAULT_MGM : Bytes(24, 0x22), Bytes(c.data.begin() + 4, c.data.end()), true);
    EXPECT_EQ(k.cmd(0x87, TDES, 0x9B, tlv(0x7C, tlv(0x82, response))).sw, right ? 0x9000 : 0x6982);
    EXPECT_EQ(k.generate(0x9A, P256).sw, right ? 0x9000 : 0x6982);
  }
  const Bytes challenge = hex("8877665544332211");
  Answer in = k.cmd(0x87, TDES, 0x9B, tlv(0x7C, cat({tlv(0x81, challenge), {0x82, 0x00}})));
  EXPECT_EQ(in.sw, 0x9000);
  EXPECT_EQ(in.data, cat({hex("7C0A8208"), tdes(DEFAULT_MGM, challenge, true)}));
}

TEST(PivApplet, GeneratedKeysSignForEveryAlgorithm) {
  PivKey k;
  ASSERT_EQ(k.authenticate(), 0x9000);
  ASSERT_EQ(k.verify("123456"), 0x9000);
  for (std::uint8_t algorithm : {RSA1024, RSA2048, RSA3072, RSA4096, P256, P384}) {
    SCOPED_TRACE(vk::piv::algorithm_name(algorithm));
    Answer g = k.generate(0x9A, algorithm);
    ASSERT_EQ(g.sw, 0x9000);
    auto pub = public_key(g.data, algorithm);
    ASSERT_TRUE(pub);
    const int bits = vk::piv::rsa_bits(algorithm);
    EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), bits ? bits : algorithm == P256 ? 256 : 384);
    Answer s = k.sign(0x9A, algorithm, MESSAGE);
    ASSERT_EQ(s.sw, 0x9000);
    EXPECT_TRUE(verifies(pub.get(), MESSAGE, s.data));
    // RSA: an input that is not exactly the modulus long; EC: no hash is that long.
    const std::size_t wrong = bits ? static_cast<std::size_t>(bits / 8 - 1) : 200;
    EXPECT_EQ(k.sign_raw(0x9A, algorithm, Bytes(wrong, 1)).sw, 0x6A80);
    // Another algorithm than the slot's key.
    EXPECT_EQ(k.sign(0x9A, algorithm == P256 ? P384 : P256, MESSAGE).sw, 0x6A80);
  }
  // Two generations never give the same key.
  Answer a = k.generate(0x9D, RSA2048), b = k.generate(0x9D, RSA2048);
  EXPECT_NE(a.data, b.data);
  EXPECT_EQ(k.generate(0x9A, TDES).sw, 0x6A80);
  EXPECT_EQ(k.generate(0x9A, 0x13).sw, 0x6A80);
  EXPECT_EQ(k.generate(0x9B, P256).sw, 0x6A86);
  EXPECT_EQ(k.cmd(0x47, 0x00, 0x9A, hex("AC03800111AA0107")).sw, 0x6A80);  // PIN policy 7
}

TEST(PivApplet, RsaDecryptionIsTheRawOperation) {
  PivKey k;
  ASSERT_EQ(k.authenticate(), 0x9000);
  auto pub = public_key(k.generate(0x9D, RSA2048).data, RSA2048);
  ASSERT_TRUE(pub);
  const Bytes secret = {'k', 'e', 'y'};
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub.get(), nullptr));
  Bytes sealed(256);
  std::size_t n = sealed.size();
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), sealed.data(), &n, secret.data(), secret.size()), 1);
  EXPECT_EQ(k.sign_raw(0x9D, RSA2048, sealed).sw, 0x6982);  // 9D wants the PIN once
  ASSERT_EQ(k.verify("123456"), 0x9000);
  Answer plain = k.sign_raw(0x9D, RSA2048, sealed);
  ASSERT_EQ(plain.sw, 0x9000);
  ASSERT_EQ(plain.data.size(), 256u);
  EXPECT_EQ(plain.data[0], 0x00);
  EXPECT_EQ(plain.data[1], 0x02);
  EXPECT_EQ(Bytes(plain.data.end() - 4, plain.data.end()), cat({{0x00}, secret}));
}

TEST(PivApplet, EcdhGivesTheSharedSecret) {
  PivKey k;
  ASSERT_EQ(k.authenticate(), 0x9000);
  ASSERT_EQ(k.verify("123456"), 0x9000);
  for (std::uint8_t algorithm : {P256, P384}) {
    auto card = public_key(k.generate(0x9D, algorithm).data, algorithm);
    ASSERT_TRUE(card);
    ossl::Pkey host(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", vk::piv::ec_curve(algorithm)));
    unsigned char* point = nullptr;
    const std::size_t len = EVP_PKEY_get1_encoded_public_key(host.get(), &point);
    const Bytes host_point(point, point + len);
    OPENSSL_free(point);
    Answer a = k.cmd(0x87, algorithm, 0x9D, tlv(0x7C, cat({{0x82, 0x00}, tlv(0x85, host_point)})));
    ASSERT_EQ(a.sw, 0x9000);
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, host.get(), nullptr));
    EVP_PKEY_derive_init(ctx.get());
    EVP_PKEY_derive_set_peer(ctx.get(), card.get());
    Bytes shared(64);
    std::size_t n = shared.size();
    EVP_PKEY_derive(ctx.get(), shared.data(), &n);
    shared.resize(n);
    EXPECT_EQ(a.data, tlv(0x7C, tlv(0x82, shared)));
    // A point off the curve.
    Bytes bad = host_point;
    bad.back() ^= 1;
    EXPECT_EQ(k.cmd(0x87, algorithm, 0x9D, tlv(0x7C, cat({{0x82, 0x00}, tlv(0x85, bad)}))).sw, 0x6A80);
  }
}

TEST(PivApplet, ImportedKeysSignAndInconsistentOnesAreRefused) {
  PivKey k;
  ossl::Pkey rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
  ossl::Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  auto rsa_parts = [&](bool broken) {
    Bytes dq = bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, 128);
    if (broken) dq.back() ^= 2;
    return cat({tlv(0x01, bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, 128)),
                tlv(0x02, bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, 128)),
                tlv(0x03, bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, 128)), tlv(0x04, dq),
                tlv(0x05, bn_param(rsa.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128))});
  };
  const Bytes ec_part = tlv(0x06, bn_param(ec.get(), OSSL_PKEY_PARAM_PRIV_KEY, 48));

  EXPECT_EQ(k.cmd(0xE3, RSA2048, 0x9A, rsa_parts(false)).sw, 0x6982);
  ASSERT_EQ(k.authenticate(), 0x9000);
  // 5 parts of 128 bytes: chained; a NEVER policy lets it sign without the PIN.
  ASSERT_EQ(k.cmd(0xE3, RSA2048, 0x9A, cat({rsa_parts(false), hex("AA0101")})).sw, 0x9000);
  Answer s = k.sign(0x9A, RSA2048, MESSAGE);
  ASSERT_EQ(s.sw, 0x9000);
  EXPECT_TRUE(verifies(rsa.get(), MESSAGE, s.data));

  ASSERT_EQ(k.cmd(0xE3, P384, 0x9E, ec_part).sw, 0x9000);
  s = k.sign(0x9E, P384, MESSAGE);
  ASSERT_EQ(s.sw, 0x9000);
  EXPECT_TRUE(verifies(ec.get(), MESSAGE, s.data));

  EXPECT_EQ(k.cmd(0xE3, RSA2048, 0x9C, rsa_parts(true)).sw, 0x6A80);
  EXPECT_EQ(k.cmd(0xE3, RSA1024, 0x9C, rsa_parts(false)).sw, 0x6A80);         // the wrong size
  EXPECT_EQ(k.cmd(0xE3, P256, 0x9C, ec_part).sw, 0x6A80);                     // too long for P-256
  EXPECT_EQ(k.cmd(0xE3, P256, 0x9C, tlv(0x06, Bytes(32, 0xFF))).sw, 0x6A80);  // above the order
  EXPECT_EQ(k.cmd(0xE3, P256, 0x9C, tlv(0x01, Bytes(32, 0x01))).sw, 0x6A80);
  EXPECT_EQ(
      k.state(),
      "pin=3 puk=3 cache=0 9A:alg=RSA2048,pin=NEVER,bio=DEFAULT,cert=no 9E:alg=ECCP384,pin=NEVER,bio=DEFAULT,cert=no");
  // Without PIV selected, INS E3 is the key's identity instruction again.
  EXPECT_EQ(k.cmd(0xA4, 0x04, 0x00, hex("D2760000850101")).sw, 0x9000);
  EXPECT_EQ(k.cmd(0xE3, 0x03, 0x00).data, hex("0000085820260001"));
}

TEST(PivApplet, PinPoliciesOfTheSlots) {
  PivKey k;
  ASSERT_EQ(k.authenticate(), 0x9000);
  for (std::uint8_t slot : {0x9A, 0x9C, 0x9E, 0x82}) ASSERT_EQ(k.generate(slot, P256).sw, 0x9000);
  ASSERT_EQ(k.generate(0x9D, P256, hex("AA0103")).sw, 0x9000);  // ALWAYS where ONCE is the default

  EXPECT_EQ(k.sign(0x9E, P256, MESSAGE).sw, 0x9000);  // NEVER
  for (std::uint8_t slot : {0x9A, 0x82, 0x9C, 0x9D}) EXPECT_EQ(k.sign(slot, P256, MESSAGE).sw, 0x6982);
  ASSERT_EQ(k.verify("123456"), 0x9000);
  EXPECT_EQ(k.sign(0x9C, P256, MESSAGE).sw, 0x9000);  // ALWAYS: once per VERIFY
  EXPECT_EQ(k.sign(0x9C, P256, MESSAGE).sw, 0x6982);
  EXPECT_EQ(k.sign(0x9A, P256, MESSAGE).sw, 0x9000);  // ONCE: for the session
  EXPECT_EQ(k.sign(0x82, P256, MESSAGE).sw, 0x9000);
  EXPECT_EQ(k.sign(0x9D, P256, MESSAGE).sw, 0x6982);
  ASSERT_EQ(k.verify("123456"), 0x9000);
  EXPECT_EQ(k.sign(0x9D, P256, MESSAGE).sw, 0x9000);
  EXPECT_EQ(k.sign(0x9C, P256, MESSAGE).sw, 0x6982);  // that VERIFY is spent
  EXPECT_EQ(k.verify("000000"), 0x63C2);              // a wrong PIN undoes the session's
  EXPECT_EQ(k.sign(0x9A, P256, MESSAGE).sw, 0x6982);
  EXPECT_EQ(k.sign(0x95, P256, MESSAGE).sw, 0x6A82);  // no key there
}

TEST(PivApplet, DataObjectsPutGetChainedAndDeleted) {
  PivKey k;
  // Factory objects: CHUID with the GUID from the serial, CCC, discovery answered as 7E.
  Answer chuid = k.cmd(0xCB, 0x3F, 0xFF, hex("5C035FC102"));
  ASSERT_EQ(chuid.sw, 0x9000);
  auto outer = parse_tlv(chuid.data);
  ASSERT_TRUE(outer && outer->size() == 1 && (*outer)[0].tag == 0x53);
  auto fields = parse_tlv((*outer)[0].value);
  ASSERT_TRUE(fields);
  EXPECT_EQ(find_tag(*fields, 0x30)->size(), 25u);
  auto guid = find_tag(*fields, 0x34);
  ASSERT_TRUE(guid && guid->size() == 16);
  EXPECT_EQ(Bytes(guid->begin() + 8, guid->end()), hex("0000085820260001"));
  EXPECT_EQ(k.cmd(0xCB, 0x3F, 0xFF, hex("5C017E")).data, hex("7E124F0BA0000003080000100001005F2F024000"));
  EXPECT_EQ(k.cmd(0xCB, 0x3F, 0xFF, hex("5C035FC107")).sw, 0x9000);

  // A certificate object of 1200 bytes: five chained parts, answered in 61xx pieces.
  Bytes content = cat({hex("708204AC"), Bytes(1196 - 4, 0x5A), hex("710100FE00")});
  content.resize(1200);
  const Bytes put = cat({hex("5C035FC10A538204B0"), content});
  EXPECT_EQ(k.cmd(0xDB, 0x3F, 0xFF, put).sw, 0x6982);
  ASSERT_EQ(k.authenticate(), 0x9000);
  ASSERT_EQ(k.cmd(0xDB, 0x3F, 0xFF, put).sw, 0x9000);
  Answer got = k.cmd(0xCB, 0x3F, 0xFF, hex("5C035FC10A"));
  EXPECT_EQ(got.sw, 0x9000);
  EXPECT_EQ(got.data, cat({hex("538204B0"), content}));
  EXPECT_NE(k.state().find("9C:alg=-,pin=ALWAYS,bio=DEFAULT,cert=yes"), std::string::npos) << k.state();

  // 53 00 deletes; the discovery object is written as 7E.
  EXPECT_EQ(k.cmd(0xDB, 0x3F, 0xFF, hex("5C035FC10A5300")).sw, 0x9000);
  EXPECT_EQ(k.cmd(0xCB, 0x3F, 0xFF, hex("5C035FC10A")).sw, 0x6A82);
  EXPECT_EQ(k.cmd(0xDB, 0x3F, 0xFF, hex("5C017E7E034F0100")).sw, 0x9000);
  EXPECT_EQ(k.cmd(0xCB, 0x3F, 0xFF, hex("5C017E")).data, hex("7E034F0100"));

  // Refusals: unknown object, bad P1 P2, malformed data, an object only a verified PIN reads,
  // one too large.
  EXPECT_EQ(k.cmd(0xCB, 0x3F, 0xFF, hex("5C035FC200")).sw, 0x6A82);
  EXPECT_EQ(k.cmd(0xCB, 0x3F, 0xFE, hex("5C035FC102")).sw, 0x6A86);
  EXPECT_EQ(k.cmd(0xCB, 0x3F, 0xFF, hex("5C055FC102")).sw, 0x6A80);
  EXPECT_EQ(k.cmd(0xDB, 0x3F, 0xFF, hex("5C035FC200530100")).sw, 0x6A80);
  EXPECT_EQ(k.cmd(0xDB, 0x3F, 0xFF, hex("5C035FC103530101")).sw, 0x9000);
  EXPECT_EQ(k.cmd(0xCB, 0x3F, 0xFF, hex("5C035FC103")).sw, 0x6982);
  ASSERT_EQ(k.verify("123456"), 0x9000);
  EXPECT_EQ(k.cmd(0xCB, 0x3F, 0xFF, hex("5C035FC103")).data, hex("530101"));
  EXPECT_EQ(k.cmd(0xDB, 0x3F, 0xFF, cat({hex("5C035FC10553821001"), Bytes(0x1001, 0)})).sw, 0x6A84);
}

TEST(PivApplet, ChainThatIsNotFinishedIsDropped) {
  PivKey k;
  ASSERT_EQ(k.authenticate(), 0x9000);
  // A first part of one PUT DATA, then a whole other one: the loose part does not stick to it.
  EXPECT_EQ(sw_of(k.send(cat({hex("10DB3FFF04"), hex("5C035FC1")}))), 0x9000);
  EXPECT_EQ(k.cmd(0xCB, 0x3F, 0xFF, hex("5C035FC102")).sw, 0x9000);
  EXPECT_EQ(k.cmd(0xDB, 0x3F, 0xFF, hex("5C035FC1055301AA")).sw, 0x9000);
  EXPECT_EQ(k.cmd(0xCB, 0x3F, 0xFF, hex("5C035FC105")).data, hex("5301AA"));
}

TEST(PivApplet, FingerprintInstructionsAndOtherRefusals) {
  PivKey k;
  EXPECT_EQ(k.cmd(0xFD, 0x00, 0x84).data, Bytes{0x00});
  EXPECT_EQ(k.cmd(0xFD, 0x00, 0x00).sw, 0x6A86);
  EXPECT_EQ(k.cmd(0xED, 0x00, 0x9A, hex("BC0103")).sw, 0x9000);
  EXPECT_EQ(k.cmd(0xED, 0x00, 0x9A, hex("BC0104")).sw, 0x6A80);
  EXPECT_EQ(k.cmd(0xED, 0x00, 0x9B, hex("BC0101")).sw, 0x6A86);
  EXPECT_EQ(k.cmd(0xEB, 0x00, 0x1E).sw, 0x9000);
  EXPECT_EQ(k.state(), "pin=3 puk=3 cache=30 9A:alg=-,pin=ONCE,bio=CACHED,cert=no");
  EXPECT_EQ(k.cmd(0x12, 0x00, 0x00).sw, 0x6D00);
  EXPECT_EQ(sw_of(k.send(hex("80CB3FFF035C017E"))), 0x6E00);
  EXPECT_EQ(k.cmd(0x87, P256, 0x77, hex("7C028200")).sw, 0x6A86);
  EXPECT_EQ(k.cmd(0x87, P256, 0x9A, hex("7C028200")).sw, 0x6A82);
  EXPECT_EQ(k.cmd(0x87, P256, 0x9A, hex("7D028200")).sw, 0x6A80);
}

}  // namespace
