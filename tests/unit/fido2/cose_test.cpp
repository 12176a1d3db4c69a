/*
 * Checks COSE key parsing and signature verification against signatures that OpenSSL makes with
 * freshly generated keys. The fixture creates one EC, one RSA and one Ed25519 key for the whole
 * suite; its map builders export the public half as a COSE map, and sign() uses the private half.
 * Each test parses such a map, often with one entry changed, and calls verify. Parsing picks the
 * kind from label 3 and leaves unusable key material for verify to report.
 */
#include "fido2/cose.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

namespace varkel::fido2 {
namespace {

using cbor::Bytes;
using cbor::Value;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A nonzero pss_saltlen switches RSA from its default PKCS #1 v1.5 padding to PSS;
// RSA_PSS_SALTLEN_MAX is negative and so counts as set. Ed25519 takes a null md because it does
// its own hashing. The context owns pctx, so pctx is not freed here.
Bytes sign(EVP_PKEY* key, const EVP_MD* md, std::span<const std::uint8_t> msg, int pss_saltlen = 0) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EXPECT_EQ(EVP_DigestSignInit(ctx, &pctx, md, nullptr, key), 1);
  if (pss_saltlen) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pss_saltlen);
  }
  size_t len = 0;
  // The call without a buffer gives the largest possible size. An ECDSA signature can turn out
  // shorter, hence the resize after the second call.
  EXPECT_EQ(EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size()), 1);
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// Gives the number as big-endian bytes without leading zeros, so an exponent of 65537 becomes 01
// 00 01. OpenSSL allocates bn because it starts as null, and it must be freed here.
Bytes bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

class CoseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ec_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // The argument list is variadic and the bit count is read as size_t, so a plain int would be
    // the wrong type.
    rsa_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    ed_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  }
  // The exported point is 0x04, then 32 bytes of X and 32 of Y, hence the offsets 1 and 33. crv
  // changes just the label; the coordinates stay those of the P-256 key. Y must be set last,
  // because a later test removes it with pop_back.
  static Value ec_map(std::int64_t crv = 1) {
    unsigned char pub[65];
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_octet_string_param(ec_.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len), 1);
    Value m = Value::map();
    m.set(1, 2);
    m.set(3, -7);
    m.set(-1, crv);
    m.set(-2, Bytes(pub + 1, pub + 33));
    m.set(-3, Bytes(pub + 33, pub + 65));
    return m;
  }
  // The same modulus and exponent go under any algorithm number, so tests can vary the algorithm
  // alone.
  static Value rsa_map(std::int64_t alg) {
    Value m = Value::map();
    m.set(1, 3);
    m.set(3, alg);
    m.set(-1, bn_param(rsa_.get(), OSSL_PKEY_PARAM_RSA_N));
    m.set(-2, bn_param(rsa_.get(), OSSL_PKEY_PARAM_RSA_E));
    return m;
  }
  static Value ed_map() {
    Bytes raw(32);
    size_t len = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(ed_.get(), raw.data(), &len), 1);
    Value m = Value::map();
    m.set(1, 1);
    m.set(3, -8);
    m.set(-1, 6);
    m.set(-2, raw);
    return m;
  }
  static inline Pkey ec_, rsa_, ed_;
  const Bytes msg_{'s', 'i', 'g', 'n', 'e', 'd'};
  const Bytes other_{'o', 't', 'h', 'e', 'r'};
};

TEST_F(CoseTest, ParseChoosesKindByAlgorithm) {
  EXPECT_EQ(CoseKey::parse(ec_map())->kind(), CoseKind::ES256);
  EXPECT_EQ(CoseKey::parse(rsa_map(-257))->kind(), CoseKind::RS256);
  EXPECT_EQ(CoseKey::parse(rsa_map(-37))->kind(), CoseKind::PS256);
  EXPECT_EQ(CoseKey::parse(rsa_map(-65535))->kind(), CoseKind::RS1);
  EXPECT_EQ(CoseKey::parse(ed_map())->kind(), CoseKind::EdDSA);

  // An unknown algorithm still parses and keeps its entries unchanged; the refusal comes when
  // verify is called.
  Value odd = Value::map();
  odd.set(3, -999);
  odd.set(-1, "kept");
  auto key = CoseKey::parse(odd);
  EXPECT_EQ(key->kind(), CoseKind::UnsupportedKey);
  EXPECT_EQ(key->to_value(), odd);
  EXPECT_EQ(cbor::encode(key->to_value()), cbor::encode(odd));
  try {
    key->verify(msg_, msg_);
    FAIL();
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(), "Signature verification not supported.");
  }

  // An algorithm number of 0 is treated like a missing one.
  for (const Value& bad : {Value::map(), Value(Value::Map{{3, 0}})}) {
    try {
      CoseKey::parse(bad);
      FAIL();
    } catch (const Failure& e) {
      EXPECT_STREQ(e.what(), "COSE alg identifier must be provided.");
    }
  }
  EXPECT_THROW(CoseKey::parse(Value(5)), Failure);
}

TEST_F(CoseTest, VerifiesEachAlgorithmAndRejectsForgeries) {
  struct Case {
    Value map;
    EVP_PKEY* key;
    const EVP_MD* md;
    int pss;
  };
  const Case cases[] = {
      {ec_map(), ec_.get(), EVP_sha256(), 0},
      {rsa_map(-257), rsa_.get(), EVP_sha256(), 0},
      {rsa_map(-37), rsa_.get(), EVP_sha256(), RSA_PSS_SALTLEN_MAX},
      {rsa_map(-65535), rsa_.get(), EVP_sha1(), 0},
      {ed_map(), ed_.get(), nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.map.repr().substr(0, 40));
    auto key = CoseKey::parse(c.map);
    const Bytes sig = sign(c.key, c.md, msg_, c.pss);
    EXPECT_NO_THROW(key->verify(msg_, sig));
    EXPECT_THROW(key->verify(other_, sig), InvalidSignature);
    Bytes broken = sig;
    // One flipped bit may hit a number or the structure of an ECDSA signature, and both must end
    // in InvalidSignature. So must the empty signature below.
    broken[broken.size() / 2] ^= 0x01;
    EXPECT_THROW(key->verify(msg_, broken), InvalidSignature);
    EXPECT_THROW(key->verify(msg_, Bytes{}), InvalidSignature);
  }
}

TEST_F(CoseTest, PssUsesLargestSaltAndRsaKindsAreNotInterchangeable) {
  // With a 2048-bit key and SHA-256 the largest salt is 256 - 32 - 2 = 222 bytes, so a sound PSS
  // signature with a 32-byte salt is refused.
  const Bytes short_salt = sign(rsa_.get(), EVP_sha256(), msg_, 32);
  EXPECT_THROW(CoseKey::parse(rsa_map(-37))->verify(msg_, short_salt), InvalidSignature);
  const Bytes pkcs1 = sign(rsa_.get(), EVP_sha256(), msg_);
  EXPECT_THROW(CoseKey::parse(rsa_map(-37))->verify(msg_, pkcs1), InvalidSignature);
  EXPECT_THROW(CoseKey::parse(rsa_map(-65535))->verify(msg_, pkcs1), InvalidSignature);
}

TEST_F(CoseTest, WrongCurveOrMissingMaterialFailsOnlyAtVerify) {
  auto wrong_curve = CoseKey::parse(ec_map(2));
  try {
    wrong_curve->verify(msg_, msg_);
    FAIL();
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(), "Unsupported elliptic curve");
  }
  Value ed = ed_map();
  ed.set(-1, 1);
  EXPECT_THROW(CoseKey::parse(ed)->verify(msg_, msg_), Failure);

  // The signature is genuine, so the failures below come from the damaged key maps.
  const Bytes sig = sign(ec_.get(), EVP_sha256(), msg_);
  Value no_y = ec_map();
  no_y.as_map().pop_back();
  EXPECT_THROW(CoseKey::parse(no_y)->verify(msg_, sig), Failure);
  Value off_curve = ec_map();
  off_curve.set(-3, Bytes(32, 0x01));
  EXPECT_THROW(CoseKey::parse(off_curve)->verify(msg_, sig), Failure);
  Value too_long = ec_map();
  // 33 bytes of FF make a number larger than the P-256 field allows.
  too_long.set(-2, Bytes(33, 0xFF));
  EXPECT_THROW(CoseKey::parse(too_long)->verify(msg_, sig), Failure);
  // Coordinates are read as numbers: a leading zero byte changes nothing.
  Value padded = ec_map();
  Bytes x = padded.at(-2).as_bytes();
  x.insert(x.begin(), 0x00);
  padded.set(-2, x);
  EXPECT_NO_THROW(CoseKey::parse(padded)->verify(msg_, sig));
  Value rsa_text = rsa_map(-257);
  rsa_text.set(-1, "n");
  EXPECT_THROW(CoseKey::parse(rsa_text)->verify(msg_, msg_), Failure);
}

}  // namespace
}  // namespace varkel::fido2
