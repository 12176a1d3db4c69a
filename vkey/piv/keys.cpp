#include "vkey/piv/keys.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace varkel::vkey::piv {

int rsa_bits(std::uint8_t a) {
  switch (a) {
    case alg::RSA1024:
      return 1024;
    case alg::RSA2048:
      return 2048;
    case alg::RSA3072:
      return 3072;
    case alg::RSA4096:
      return 4096;
    default:
      return 0;
  }
}

const char* ec_curve(std::uint8_t a) {
  if (a == alg::ECCP256) return "P-256";
  if (a == alg::ECCP384) return "P-384";
  return nullptr;
}

std::string algorithm_name(std::uint8_t a) {
  if (a == alg::TDES) return "TDES";
  if (int bits = rsa_bits(a)) return "RSA" + std::to_string(bits);
  if (a == alg::ECCP256) return "ECCP256";
  if (a == alg::ECCP384) return "ECCP384";
  return "ALG" + std::to_string(a);
}

namespace {

std::size_t field_bytes(std::uint8_t a) { return a == alg::ECCP384 ? 48 : 32; }
int curve_nid(std::uint8_t a) { return a == alg::ECCP384 ? NID_secp384r1 : NID_X9_62_prime256v1; }

Bytes bn_bytes(const BIGNUM* bn) {
  Bytes b(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, b.data());
  return b;
}

ossl::SecretBn secret_bn(View v) { return ossl::SecretBn(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr)); }

ossl::Pkey rsa_now(int bits) {
  return ossl::Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits)));
}

// ---- the key cache ----

struct KeyCache {
  std::mutex m;
  bool configured = false;
  std::string dir;
  std::map<int, int> next;  // bits -> the index of the next file to take
};

KeyCache& cache() {
  static KeyCache c;
  return c;
}

ossl::Pkey load_pem(const std::string& path, int bits) {
  ossl::Bio in(BIO_new_file(path.c_str(), "r"));
  if (!in) return nullptr;
  ossl::Pkey k(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  if (!k || EVP_PKEY_get_base_id(k.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(k.get()) != bits) return nullptr;
  return k;
}

// Written beside the target and linked into place, so a reader never sees half a file and two
// processes filling the same place keep whichever came first.
void save_pem(const std::string& path, EVP_PKEY* key) {
  ossl::Bio mem(BIO_new(BIO_s_secmem()));
  if (!mem || PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return;
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem.get(), &data);
  unsigned char nonce[6];
  RAND_bytes(nonce, sizeof nonce);
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  for (unsigned char c : nonce) tmp += std::to_string(c % 10);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, data, static_cast<std::size_t>(n)) == n;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmp.c_str());
}

ossl::Pkey rsa_key(int bits) {
  KeyCache& c = cache();
  std::string path;
  {
    std::lock_guard lk(c.m);
    if (!c.configured) {
      c.configured = true;
      if (const char* e = std::getenv("VARKEL_VKEY_PIV_KEY_CACHE")) c.dir = e;
    }
    if (c.dir.empty()) return rsa_now(bits);
    std::error_code ec;
    std::filesystem::create_directories(c.dir, ec);
    path = c.dir + "/rsa" + std::to_string(bits) + "-" + std::to_string(c.next[bits]++) + ".pem";
  }
  if (auto k = load_pem(path, bits)) return k;
  auto k = rsa_now(bits);
  if (k) {
    ::unlink(path.c_str());  // an unreadable leftover
    save_pem(path, k.get());
  }
  return k;
}

}  // namespace

void set_key_cache(std::string dir) {
  KeyCache& c = cache();
  std::lock_guard lk(c.m);
  c.configured = true;
  c.dir = std::move(dir);
  c.next.clear();
}

ossl::Pkey generate_key(std::uint8_t a) {
  if (int bits = rsa_bits(a)) return rsa_key(bits);
  if (const char* curve = ec_curve(a)) return ossl::Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
  return nullptr;
}

Bytes public_key_template(EVP_PKEY* key) {
  Bytes inner;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    ossl::Bn nn(n), ee(e);
    if (!n || !e) return {};
    append_tlv(inner, 0x81, bn_bytes(n));
    append_tlv(inner, 0x82, bn_bytes(e));
  } else {
    unsigned char* point = nullptr;
    const std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &point);
    if (n == 0) return {};
    append_tlv(inner, 0x86, View(point, n));
    OPENSSL_free(point);
  }
  return tlv(0x7F49, inner);
}

ossl::Pkey import_rsa(std::uint8_t a, View p, View q, View dp, View dq, View qinv) {
  const int bits = rsa_bits(a);
  const std::size_t half = static_cast<std::size_t>(bits) / 16;
  for (View v : {p, q, dp, dq, qinv})
    if (v.empty() || v.size() > half) return nullptr;
  auto P = secret_bn(p), Q = secret_bn(q), DP = secret_bn(dp), DQ = secret_bn(dq), QI = secret_bn(qinv);
  ossl::Bn N(BN_new()), E(BN_new());
  // p-1, q-1 and their lcm give the private exponent away as well as p and q do.
  ossl::SecretBn D(BN_new()), P1(BN_new()), Q1(BN_new()), L(BN_new()), T(BN_new());
  using Ctx = ossl::Owner<BN_CTX, BN_CTX_free>;
  Ctx ctx(BN_CTX_new());
  if (!P || !Q || !DP || !DQ || !QI || !N || !E || !P1 || !Q1 || !L || !T || !D || !ctx) return nullptr;
  BN_set_word(E.get(), 65537);
  if (!BN_mul(N.get(), P.get(), Q.get(), ctx.get()) || BN_num_bits(N.get()) != bits) return nullptr;
  BN_sub(P1.get(), P.get(), BN_value_one());
  BN_sub(Q1.get(), Q.get(), BN_value_one());
  // e * dP = 1 (mod p-1), e * dQ = 1 (mod q-1), q * qInv = 1 (mod p)
  auto is_one = [&](const BIGNUM* x, const BIGNUM* y, const BIGNUM* m) {
    return BN_mod_mul(T.get(), x, y, m, ctx.get()) && BN_is_one(T.get());
  };
  if (!is_one(E.get(), DP.get(), P1.get()) || !is_one(E.get(), DQ.get(), Q1.get()) ||
      !is_one(Q.get(), QI.get(), P.get()))
    return nullptr;
  // d = e^-1 mod lcm(p-1, q-1)
  if (!BN_gcd(T.get(), P1.get(), Q1.get(), ctx.get()) || !BN_mul(L.get(), P1.get(), Q1.get(), ctx.get()) ||
      !BN_div(L.get(), nullptr, L.get(), T.get(), ctx.get()) || !BN_mod_inverse(D.get(), E.get(), L.get(), ctx.get()))
    return nullptr;
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, N.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, E.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, D.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, P.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, Q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, DP.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, DQ.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, QI.get()))
    return nullptr;
  ossl::Param params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  ossl::Pkey key(raw);
  // p and q prime, and every part consistent with the others.
  ossl::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return nullptr;
  return key;
}

ossl::Pkey import_ec(std::uint8_t a, View d) {
  const char* curve = ec_curve(a);
  if (!curve || d.empty() || d.size() > field_bytes(a)) return nullptr;
  using Group = ossl::Owner<EC_GROUP, EC_GROUP_free>;
  using Point = ossl::Owner<EC_POINT, EC_POINT_free>;
  Group group(EC_GROUP_new_by_curve_name(curve_nid(a)));
  auto D = secret_bn(d);
  if (!group || !D || BN_is_zero(D.get()) || BN_cmp(D.get(), EC_GROUP_get0_order(group.get())) >= 0) return nullptr;
  Point pub(EC_POINT_new(group.get()));
  if (!pub || !EC_POINT_mul(group.get(), pub.get(), D.get(), nullptr, nullptr, nullptr)) return nullptr;
  Bytes point(1 + 2 * field_bytes(a));
  if (EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(), nullptr) !=
      point.size())
    return nullptr;
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, D.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return nullptr;
  ossl::Param params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  return ossl::Pkey(raw);
}

std::optional<Bytes> rsa_private(EVP_PKEY* key, View input) {
  const std::size_t size = static_cast<std::size_t>(EVP_PKEY_get_size(key));
  if (input.size() != size) return std::nullopt;
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1)
    return std::nullopt;
  Bytes out(size);
  std::size_t n = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, input.data(), input.size()) != 1) return std::nullopt;
  out.resize(n);
  out.insert(out.begin(), size - n, 0x00);
  return out;
}

std::optional<Bytes> ecdsa_sign(EVP_PKEY* key, View digest) {
  if (digest.empty() || digest.size() > 64) return std::nullopt;
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t n = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &n, digest.data(), digest.size()) != 1)
    return std::nullopt;
  Bytes sig(n);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, digest.data(), digest.size()) != 1) return std::nullopt;
  sig.resize(n);
  return sig;
}

std::optional<Bytes> ecdh(EVP_PKEY* key, View point) {
  char curve[32] = {};
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, nullptr) != 1)
    return std::nullopt;
  const std::size_t field = static_cast<std::size_t>(EVP_PKEY_get_bits(key) + 7) / 8;
  if (point.size() != 1 + 2 * field || point[0] != 0x04) return std::nullopt;
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return std::nullopt;
  ossl::Param params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return std::nullopt;
  ossl::Pkey peer(raw);
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t n = 0;
  // Setting the peer checks that its point lies on the curve.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1)
    return std::nullopt;
  Bytes secret(n);
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &n) != 1) return std::nullopt;
  secret.resize(n);
  return secret;
}

std::optional<Bytes> tdes(const SecretBytes& key, View block, bool encrypt) {
  if (key.size() != 24 || block.size() != 8) return std::nullopt;
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(16);
  int n = 0, m = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key.bytes().data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, block.data(), static_cast<int>(block.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

}  // namespace varkel::vkey::piv
