/*
 * Turns a decoded CBOR map into a COSE key object typed by its algorithm, and checks signatures
 * with it through OpenSSL. parse reads the algorithm, for_alg maps it to a kind and make_cose_key
 * builds the matching class around the map's entries. Key material is not examined at that point:
 * the verify overrides look it up, build an OpenSSL public key on each call and hand it to
 * verify_with. A key with missing or malformed parameters therefore parses and fails only when it
 * is used.
 */
#include "fido2/cose.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "base/ossl.hpp"
#include "base/i18n.hpp"

namespace varkel::fido2 {

namespace {

using namespace ossl;

[[noreturn]] void fail(std::string_view message) { throw Failure(_(message)); }

// The reference points into the key's own entries, so it must not outlive the key. An absent label
// and a value of another type fail alike.
const cbor::Bytes& bytes_label(const CoseKey& key, std::int64_t label) {
  const cbor::Value* v = key.get(label);
  if (!v || !v->is_bytes()) fail("Malformed COSE key");
  return v->as_bytes();
}

// Reads the bytes as a big-endian unsigned number, so leading zeros do not change the result and
// an empty string gives 0.
Bn to_bn(const cbor::Bytes& b) {
  Bn bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
  if (!bn) fail("Malformed COSE key");
  return bn;
}

// Imports only the public half. OpenSSL allocates the key into raw, and the returned Pkey takes
// ownership of it.
Pkey pkey_from_params(const char* type, OSSL_PARAM* params) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    fail("Malformed COSE key");
  }
  return Pkey(raw);
}

void check_curve(const CoseKey& key, std::int64_t expected) {
  const cbor::Value* crv = key.get(-1);
  // get_int is empty for a curve that is no integer, and an empty optional differs from any
  // number, so such a key fails here too.
  if (!crv || crv->get_int() != expected) fail("Unsupported elliptic curve");
}

Pkey rsa_key(const CoseKey& key) {
  Bn n = to_bn(bytes_label(key, -1));
  Bn e = to_bn(bytes_label(key, -2));
  ParamBld bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to n and e until OSSL_PARAM_BLD_to_param copies them, so both
  // numbers must live until then.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    fail("Malformed COSE key");
  }
  Param params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) fail("Malformed COSE key");
  return pkey_from_params("RSA", params.get());
}

enum class Padding { None, Pkcs1, Pss };

void verify_with(EVP_PKEY* pkey, const EVP_MD* md, Padding padding, std::span<const std::uint8_t> message,
                 std::span<const std::uint8_t> signature) {
  MdCtx ctx(EVP_MD_CTX_new());
  // Set by EVP_DigestVerifyInit and owned by ctx; it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, pkey) != 1)
    fail("Signature verification failed to start");
  if (padding == Padding::Pkcs1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    fail("Signature verification failed to start");
  }
  if (padding == Padding::Pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                                  EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
                                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_MAX) != 1)) {
    fail("Signature verification failed to start");
  }
  // An empty span may hold a null pointer, so OpenSSL gets a valid address with length 0 instead.
  static const std::uint8_t empty = 0;
  const int rc = EVP_DigestVerify(ctx.get(), signature.empty() ? &empty : signature.data(), signature.size(),
                                  message.empty() ? &empty : message.data(), message.size());
  // A mismatch gives 0 and other errors, such as a badly encoded signature, may give a negative
  // value; both count as an invalid signature.
  if (rc != 1) throw InvalidSignature();
}

}  // namespace

InvalidSignature::InvalidSignature() : Failure(_("Invalid signature")) {}

// Scans in map order and returns the first match, skipping keys that are not integers. The pointer
// stays valid as long as the key does.
const cbor::Value* CoseKey::get(std::int64_t label) const {
  for (const auto& [k, v] : entries_) {
    if (k.is_int() && k.get_int() == label) return &v;
  }
  return nullptr;
}

// Reached by kinds without an override, such as UnsupportedKey, so an unknown algorithm can be
// parsed and stored but not verified with.
void CoseKey::verify(std::span<const std::uint8_t>, std::span<const std::uint8_t>) const {
  fail("Signature verification not supported.");
}

void ES256::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  check_curve(*this, 1);
  Bn x = to_bn(bytes_label(*this, -2));
  Bn y = to_bn(bytes_label(*this, -3));
  // Uncompressed point: the marker 0x04, then x at offset 1 and y at offset 33, 1 + 32 + 32 = 65
  // bytes.
  unsigned char point[65];
  point[0] = 0x04;
  // Pads each coordinate with zeros at the front to 32 bytes, so a 31-byte x still lands in the
  // right place. A number needing more than 32 bytes returns -1 and fails.
  if (BN_bn2binpad(x.get(), point + 1, 32) != 32 || BN_bn2binpad(y.get(), point + 33, 32) != 32) {
    fail("Malformed COSE key");
  }
  char group[] = "prime256v1";
  // These entries point at group and point without copying, so both arrays must outlive the import
  // below.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
      OSSL_PARAM_construct_end(),
  };
  Pkey pkey = pkey_from_params("EC", params);
  verify_with(pkey.get(), EVP_sha256(), Padding::None, message, signature);
}

void RS256::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  Pkey pkey = rsa_key(*this);
  verify_with(pkey.get(), EVP_sha256(), Padding::Pkcs1, message, signature);
}

void PS256::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  Pkey pkey = rsa_key(*this);
  verify_with(pkey.get(), EVP_sha256(), Padding::Pss, message, signature);
}

void RS1::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  Pkey pkey = rsa_key(*this);
  verify_with(pkey.get(), EVP_sha1(), Padding::Pkcs1, message, signature);
}

void EdDSA::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
  check_curve(*this, 6);
  const cbor::Bytes& x = bytes_label(*this, -2);
  // The raw bytes go to OpenSSL as they are, without the padding that ES256 applies, so the length
  // must match exactly.
  if (x.size() != 32) fail("Malformed COSE key");
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x.data(), x.size()));
  if (!pkey) fail("Malformed COSE key");
  // Ed25519 hashes internally, so no digest may be named here.
  verify_with(pkey.get(), nullptr, Padding::None, message, signature);
}

namespace {
bool have_ed25519() {
  // The probe runs once, on first use, and its answer holds for the rest of the process.
  static const bool available = [] {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr);
    EVP_PKEY_CTX_free(ctx);
    return ctx != nullptr;
  }();
  return available;
}
}  // namespace

CoseKind for_alg(std::int64_t alg) {
  if (alg == ES256::ALGORITHM) return CoseKind::ES256;
  if (alg == RS256::ALGORITHM) return CoseKind::RS256;
  if (alg == PS256::ALGORITHM) return CoseKind::PS256;
  if (alg == EdDSA::ALGORITHM) return have_ed25519() ? CoseKind::EdDSA : CoseKind::UnsupportedKey;
  if (alg == RS1::ALGORITHM) return CoseKind::RS1;
  return CoseKind::UnsupportedKey;
}

// Does not compare kind with the algorithm in the entries; the caller must pass a matching pair.
std::unique_ptr<CoseKey> make_cose_key(CoseKind kind, cbor::Value::Map entries) {
  switch (kind) {
    case CoseKind::ES256:
      return std::make_unique<ES256>(std::move(entries));
    case CoseKind::RS256:
      return std::make_unique<RS256>(std::move(entries));
    case CoseKind::PS256:
      return std::make_unique<PS256>(std::move(entries));
    case CoseKind::EdDSA:
      return std::make_unique<EdDSA>(std::move(entries));
    case CoseKind::RS1:
      return std::make_unique<RS1>(std::move(entries));
    case CoseKind::UnsupportedKey:
      break;
  }
  return std::make_unique<UnsupportedKey>(std::move(entries));
}

std::unique_ptr<CoseKey> CoseKey::parse(const cbor::Value& map) {
  if (!map.is_map()) fail("COSE key must be a map");
  const cbor::Value* alg = map.find(3);
  if (!alg || *alg == cbor::Value(0)) fail("COSE alg identifier must be provided.");
  // An alg that is no integer, or does not fit int64_t, leaves id empty and yields an
  // UnsupportedKey instead of an error. For example, -7 gives ES256, while the text "ES256" gives
  // UnsupportedKey.
  const auto id = alg->get_int();
  const CoseKind kind = id ? for_alg(*id) : CoseKind::UnsupportedKey;
  return make_cose_key(kind, map.as_map());
}

}  // namespace varkel::fido2
