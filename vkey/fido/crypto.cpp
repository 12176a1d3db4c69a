/*
 * Turns OpenSSL calls into plain byte-string operations: hashes, random bytes, P-256 keys and the
 * two PIN protocols. Points from the other side arrive as raw coordinates and pass through
 * public_key, which both ecdh and ecdsa_verify rely on to reject bad ones. The secret from ecdh
 * goes through PinProtocol::kdf, whose result keys the encrypt, decrypt and authenticate steps;
 * its layout depends on the version, so one version must be used throughout. Bad peer points come
 * back as an empty optional or false, whereas failures in hashing, key generation and signing
 * throw through fail.
 */
#include "vkey/fido/crypto.hpp"

#include "base/ossl.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

namespace varkel::vkey::fido {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("crypto: ") + what); }

using ossl::Pkey;
using Pctx = ossl::PkeyCtx;

// Uncompressed SEC1 point 04 || x || y.
Bytes sec1_point(std::span<const uint8_t> x, std::span<const uint8_t> y) {
  // The 65 bytes are 1 + 32 + 32; the caller must have checked both lengths.
  Bytes p;
  p.reserve(65);
  p.push_back(0x04);
  p.insert(p.end(), x.begin(), x.end());
  p.insert(p.end(), y.begin(), y.end());
  return p;
}

// A P-256 public key from its point; nullptr when the point is not on the curve.
Pkey public_key(std::span<const uint8_t> x, std::span<const uint8_t> y) {
  // Each length is checked on its own, because 31 and 33 bytes would also add up to a 65-byte
  // point, with the coordinates shifted.
  if (x.size() != 32 || y.size() != 32) return nullptr;
  Bytes point = sec1_point(x, y);
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) fail("param builder");
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder keeps only the address, so point must stay alive and unchanged until
  // OSSL_PARAM_BLD_to_param has run.
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  ossl::Param params(OSSL_PARAM_BLD_to_param(bld.get()));
  Pctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || !params) fail("key context");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    // A rejected import is treated as a bad point, not as an internal error, so peer input does
    // not raise an exception here.
    return nullptr;
  }
  Pkey key(raw);
  // fromdata does not always check the point; an explicit check refuses off-curve points.
  Pctx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

// Shared by the coordinates and the private scalar. A number loses its leading zeros, so
// BN_bn2binpad restores them: a value of 31 significant bytes comes out with 00 in front.
std::array<uint8_t, 32> bn_param32(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) fail("key parameter");
  ossl::SecretBn bn(raw);
  std::array<uint8_t, 32> out{};
  if (BN_bn2binpad(bn.get(), out.data(), 32) != 32) fail("key parameter size");
  return out;
}

// One routine for both directions. The input must be whole 16-byte blocks, and wrong sizes throw,
// so callers handling peer data have to check lengths first.
Bytes aes256cbc(bool enc, std::span<const uint8_t> key, std::span<const uint8_t> iv, std::span<const uint8_t> in) {
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || key.size() != 32 || iv.size() != 16 || in.size() % 16 != 0) fail("aes input");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), enc ? 1 : 0) != 1)
    fail("aes init");
  // With padding off the output is as long as the input; left on, encryption would add a block and
  // decryption would try to strip one.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // The spare block gives OpenSSL room while it writes; the resize below then trims to the real
  // length, such as 64 bytes for 64 bytes in.
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
    fail("aes");
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Extracts and expands in one step with a salt of 32 zero bytes. Different info strings give
// unrelated keys from the same input, which kdf uses to get two.
Bytes hkdf32(std::span<const uint8_t> ikm, std::string_view info) {
  ossl::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) fail("hkdf fetch");
  ossl::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) fail("hkdf ctx");
  uint8_t salt[32] = {};
  char digest[] = "SHA256";
  // OSSL_PARAM takes non-const pointers even for input, hence the casts and the local digest
  // array. The derivation only reads them.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt, sizeof salt),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(32);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fail("hkdf");
  return out;
}

}  // namespace

Bytes sha256(std::span<const uint8_t> data) {
  Bytes out(32);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1) fail("sha256");
  return out;
}

Bytes hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(32);
  unsigned int n = 0;
  // An empty span may hold a null pointer, which OpenSSL's HMAC interface can take as no key
  // given. A real address with length 0 makes it an empty key.
  static const uint8_t empty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &n))
    fail("hmac");
  return out;
}

// Throws when the generator fails, so callers never receive the zero-filled buffer as if it were
// random.
Bytes random_bytes(size_t n) {
  Bytes out(n);
  if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) fail("random");
  return out;
}

bool equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // The lengths must match first because CRYPTO_memcmp reads a.size() bytes from both sides. Two
  // empty strings are equal.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

void wipe(Bytes& b) {
  // Cleansing has to come before clear, after which size() is 0 and nothing would be overwritten.
  // OPENSSL_cleanse is used because a plain memset on dying memory may be optimized away.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

struct EcKey::Impl {
  Pkey key;
};

EcKey::EcKey(std::unique_ptr<Impl> impl) : p_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it. A moved-from EcKey holds null and can only be assigned to or destroyed.
EcKey::EcKey(EcKey&&) noexcept = default;
EcKey& EcKey::operator=(EcKey&&) noexcept = default;
EcKey::~EcKey() = default;

EcKey EcKey::generate() {
  EVP_PKEY* raw = EVP_EC_gen("prime256v1");
  if (!raw) fail("key generation");
  auto impl = std::make_unique<Impl>();
  impl->key.reset(raw);
  return EcKey(std::move(impl));
}

std::array<uint8_t, 32> EcKey::x() const { return bn_param32(p_->key.get(), OSSL_PKEY_PARAM_EC_PUB_X); }
std::array<uint8_t, 32> EcKey::y() const { return bn_param32(p_->key.get(), OSSL_PKEY_PARAM_EC_PUB_Y); }

// The local array is cleansed here; the returned copy is the caller's to wipe.
Bytes EcKey::private_scalar() const {
  auto d = bn_param32(p_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  Bytes out(d.begin(), d.end());
  OPENSSL_cleanse(d.data(), d.size());
  return out;
}

Bytes EcKey::sign(std::span<const uint8_t> message) const {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, p_->key.get()) != 1) fail("sign init");
  // The first call only reports the largest possible size. A DER signature varies in length, for
  // P-256 up to 72 bytes, so the second call sets the real one and the resize drops the tail.
  size_t len = 0;
  if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) fail("sign size");
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) fail("sign");
  sig.resize(len);
  return sig;
}

// The peer point is validated before the private key touches it. The result is the raw coordinate,
// meant for kdf rather than for direct use as a key.
std::optional<Bytes> EcKey::ecdh(std::span<const uint8_t> peer_x, std::span<const uint8_t> peer_y) const {
  Pkey peer = public_key(peer_x, peer_y);
  if (!peer) return std::nullopt;
  Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, p_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
    return std::nullopt;
  size_t len = 0;
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1 || len != 32) return std::nullopt;
  Bytes z(len);
  if (EVP_PKEY_derive(ctx.get(), z.data(), &len) != 1) return std::nullopt;
  return z;
}

Bytes EcKey::self_signed_certificate(std::string_view common_name) const {
  ossl::X509Cert cert(X509_new());
  if (!cert) fail("certificate");
  std::string cn(common_name);
  uint8_t serial_bytes[8];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) fail("random");
  // Clearing the top bit keeps the serial within eight DER bytes: a first byte of FF would need a
  // 00 before it to stay positive, and becomes 7F.
  serial_bytes[0] &= 0x7F;
  ossl::SecretBn serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version 2 is the encoding of X.509 v3. The issuer is a copy of the subject, so the name must
  // be filled in first, and signing comes last because it covers all the other fields.
  if (X509_set_version(cert.get(), 2) != 1 || !serial ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 20L * 365 * 24 * 3600) ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), p_->key.get()) != 1 ||
      X509_sign(cert.get(), p_->key.get(), EVP_sha256()) <= 0)
    fail("certificate");
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) fail("certificate encoding");
  Bytes der(static_cast<size_t>(len));
  // i2d_X509 advances the pointer it is given, so it gets a separate variable.
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

bool ecdsa_verify(std::span<const uint8_t> x, std::span<const uint8_t> y, std::span<const uint8_t> message,
                  std::span<const uint8_t> der_sig) {
  Pkey key = public_key(x, y);
  if (!key) return false;
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  // Only 1 means valid; a mismatch and a malformed signature both count as false.
  return EVP_DigestVerify(ctx.get(), der_sig.data(), der_sig.size(), message.data(), message.size()) == 1;
}

Bytes PinProtocol::kdf(std::span<const uint8_t> z) const {
  if (version_ == 1) return sha256(z);
  // The order is fixed: bytes 0 to 31 are the HMAC key and 32 to 63 the AES key, and the methods
  // below slice them that way.
  Bytes hmac_key = hkdf32(z, "CTAP2 HMAC key");
  Bytes aes_key = hkdf32(z, "CTAP2 AES key");
  hmac_key.insert(hmac_key.end(), aes_key.begin(), aes_key.end());
  wipe(aes_key);
  return hmac_key;
}

// The plaintext must be whole blocks or aes256cbc throws. For 32 bytes in, version 1 returns 32
// and version 2 returns 48, the IV included.
Bytes PinProtocol::encrypt(std::span<const uint8_t> key, std::span<const uint8_t> plain) const {
  if (version_ == 1) {
    static const uint8_t zero_iv[16] = {};
    return aes256cbc(true, key.first(32), zero_iv, plain);
  }
  Bytes iv = random_bytes(16);
  Bytes ct = aes256cbc(true, key.subspan(32, 32), iv, plain);
  iv.insert(iv.end(), ct.begin(), ct.end());
  return iv;
}

std::optional<Bytes> PinProtocol::decrypt(std::span<const uint8_t> key, std::span<const uint8_t> cipher) const {
  if (version_ == 1) {
    if (cipher.empty() || cipher.size() % 16 != 0) return std::nullopt;
    static const uint8_t zero_iv[16] = {};
    return aes256cbc(false, key.first(32), zero_iv, cipher);
  }
  // The minimum is the IV plus one block, so 16 bytes alone are refused. These checks keep a
  // peer's bad length from reaching the throw in aes256cbc.
  if (cipher.size() < 32 || cipher.size() % 16 != 0) return std::nullopt;
  return aes256cbc(false, key.subspan(32, 32), cipher.first(16), cipher.subspan(16));
}

// Version 1 uses the key at its full length. Version 2 takes the first 32 bytes, so the key must
// have at least that many.
Bytes PinProtocol::authenticate(std::span<const uint8_t> key, std::span<const uint8_t> message) const {
  if (version_ == 1) {
    Bytes mac = hmac_sha256(key, message);
    mac.resize(16);
    return mac;
  }
  return hmac_sha256(key.first(32), message);
}

bool PinProtocol::verify(std::span<const uint8_t> key, std::span<const uint8_t> message,
                         std::span<const uint8_t> signature) const {
  Bytes expected = authenticate(key, message);
  // A signature of the wrong length fails too: version 1 expects 16 bytes, version 2 expects 32.
  return equal_ct(expected, signature);
}

}  // namespace varkel::vkey::fido
