#include "piv/files.hpp"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

#include "channel/tlv.hpp"

namespace varkel::piv {

namespace {

constexpr std::string_view PEM_IDENTIFIER = "-----BEGIN";

using Decoder = ossl::Owner<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using Pkcs12 = ossl::Owner<PKCS12, PKCS12_free>;

std::string_view as_text(std::span<const std::uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// A read-only memory BIO over the data (the data outlives it).
ossl::Bio memory_bio(std::span<const std::uint8_t> data) {
  if (data.size() > INT_MAX) throw Failure("File too large.");
  static const std::uint8_t nothing = 0;
  ossl::Bio bio(BIO_new_mem_buf(data.empty() ? &nothing : data.data(), static_cast<int>(data.size())));
  if (bio == nullptr) throw Failure("Out of memory.");
  return bio;
}

// OpenSSL's text for the most recent error of the queue, which is emptied; the fallback when
// the queue holds nothing.
std::string take_openssl_error(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Hands the password to OpenSSL when it asks for one, and notes that it asked: OpenSSL asks
// only for encrypted keys.
struct PasswordRequest {
  const std::optional<std::string>* password;
  bool asked = false;
};

int give_password(char* buffer, int size, int /*rwflag*/, void* user) {
  auto* request = static_cast<PasswordRequest*>(user);
  request->asked = true;
  if (!request->password->has_value()) return -1;
  const std::string& password = **request->password;
  if (size < 0 || password.size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buffer, password.data(), password.size());
  return static_cast<int>(password.size());
}

// Outcome of one container's attempt to load a key.
enum class Attempt { LOADED, FAILED, NOT_THIS };

// PEM: a key that needed no password while one was given does not count, as a password that
// was needed and not given; the other failures (wrong password, damaged data) are final.
Attempt load_pem_key(std::span<const std::uint8_t> data, const std::optional<std::string>& password, ossl::Pkey& key,
                     std::string& message) {
  ossl::Bio bio = memory_bio(data);
  PasswordRequest request{&password};
  key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, give_password, &request));
  if (key != nullptr) {
    ERR_clear_error();
    if (password.has_value() && !request.asked) {
      key.reset();
      return Attempt::NOT_THIS;
    }
    return Attempt::LOADED;
  }
  if (request.asked && !password.has_value()) {
    ERR_clear_error();
    return Attempt::NOT_THIS;
  }
  message = take_openssl_error("Could not parse private key.");
  return Attempt::FAILED;
}

// DER (traditional, PKCS#8 or encrypted PKCS#8); the same rule about passwords as for PEM.
bool load_der_key(std::span<const std::uint8_t> data, const std::optional<std::string>& password, ossl::Pkey& key) {
  EVP_PKEY* loaded = nullptr;
  Decoder decoder(
      OSSL_DECODER_CTX_new_for_pkey(&loaded, "DER", nullptr, nullptr, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (decoder == nullptr) {
    ERR_clear_error();
    return false;
  }
  PasswordRequest request{&password};
  OSSL_DECODER_CTX_set_pem_password_cb(decoder.get(), give_password, &request);
  const unsigned char* p = data.data();
  std::size_t left = data.size();
  const bool ok = !data.empty() && OSSL_DECODER_from_data(decoder.get(), &p, &left) == 1;
  key.reset(loaded);
  ERR_clear_error();
  if (!ok || key == nullptr || (password.has_value() && !request.asked)) {
    key.reset();
    return false;
  }
  return true;
}

struct Archive {
  ossl::Pkey key;
  ossl::X509Cert certificate;
};

void free_pkcs7s(STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }
void free_bags(STACK_OF(PKCS12_SAFEBAG) * s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }

using LibCtx = ossl::Owner<OSSL_LIB_CTX, OSSL_LIB_CTX_free>;
using Pkcs7s = ossl::Owner<STACK_OF(PKCS7), free_pkcs7s>;
using SafeBags = ossl::Owner<STACK_OF(PKCS12_SAFEBAG), free_bags>;
using Pkcs8 = ossl::Owner<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using PbeParam = ossl::Owner<PBEPARAM, PBEPARAM_free>;
using Pbe2Param = ossl::Owner<PBE2PARAM, PBE2PARAM_free>;
using Pbkdf2Param = ossl::Owner<PBKDF2PARAM, PBKDF2PARAM_free>;
using ScryptParams = ossl::Owner<SCRYPT_PARAMS, SCRYPT_PARAMS_free>;

// An iteration count as a number: absent is 1 (OpenSSL's default), a negative count runs no
// rounds, and one beyond 64 bits counts as the most there is.
std::uint64_t count_of(const ASN1_INTEGER* n) {
  if (n == nullptr) return 1;
  std::uint64_t value = 0;
  if (ASN1_INTEGER_get_uint64(&value, n) == 1) return value;
  ERR_clear_error();
  return ASN1_STRING_type(n) == V_ASN1_NEG_INTEGER ? 0 : UINT64_MAX;
}

// The parameters of an algorithm as T; nullptr when they are absent or are no T.
template <class T>
T* unpack(const ASN1_ITEM* item, const ASN1_TYPE* parameters) {
  if (parameters == nullptr) return nullptr;
  return static_cast<T*>(ASN1_TYPE_unpack_sequence(item, parameters));
}

std::uint64_t times(std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// The rounds of key derivation a password-based algorithm asks for, read from its parameters:
// PKCS#12 and PKCS#5 v1 schemes (their PBEPARAM), PBES2 with PBKDF2 or scrypt (N·r·p). Parameters
// no derivation can start from cost nothing: OpenSSL refuses them before deriving.
std::uint64_t derivation_rounds(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr || algorithm->parameter == nullptr) return 0;
  const ASN1_TYPE* parameters = algorithm->parameter;
  std::uint64_t rounds = 0;
  if (OBJ_obj2nid(algorithm->algorithm) != NID_pbes2) {
    if (PbeParam pbe(unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), parameters)); pbe) rounds = count_of(pbe->iter);
  } else if (Pbe2Param pbe2(unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), parameters));
             pbe2 && pbe2->keyfunc != nullptr) {
    const int kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
    if (kdf == NID_id_pbkdf2) {
      if (Pbkdf2Param p(unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)); p)
        rounds = count_of(p->iter);
    } else if (kdf == NID_id_scrypt) {
      if (ScryptParams p(unpack<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter)); p)
        rounds =
            times(times(count_of(p->costParameter), count_of(p->blockSize)), count_of(p->parallelizationParameter));
    }
  }
  ERR_clear_error();
  return rounds;
}

// The key derivations a PKCS#12 archive makes its reader run, each charged before it runs.
class DerivationBudget {
 public:
  void charge(std::uint64_t rounds) {
    if (rounds > kMaxPkcs12Iterations) throw FileRefused(refusal(rounds, kMaxPkcs12Iterations, ""));
    spent_ += rounds;
    if (spent_ > kMaxPkcs12Work) throw FileRefused(refusal(spent_, kMaxPkcs12Work, " in all"));
  }

 private:
  static std::string refusal(std::uint64_t rounds, std::uint64_t limit, const char* in_all) {
    return "The PKCS#12 file asks for " + std::to_string(rounds) + " iterations of key derivation" + in_all +
           "; more than " + std::to_string(limit) + " are refused.";
  }
  std::uint64_t spent_ = 0;
};

// True when the default library context lacks the cipher or digest a password-based algorithm
// needs (RC2, RC4, single DES, MD2...: OpenSSL's legacy algorithms). Asked before deriving, as
// OpenSSL itself finds out only after the derivation.
bool needs_legacy(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr) return false;
  int cipher = NID_undef;
  int digest = NID_undef;
  const int nid = OBJ_obj2nid(algorithm->algorithm);
  if (nid == NID_pbes2) {
    Pbe2Param pbe2(unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter));
    if (pbe2 && pbe2->encryption != nullptr) cipher = OBJ_obj2nid(pbe2->encryption->algorithm);
  } else if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, &cipher, &digest, nullptr) != 1) {
    cipher = digest = NID_undef;
  }
  ERR_set_mark();
  bool missing = false;
  if (cipher != NID_undef) {
    EVP_CIPHER* found = EVP_CIPHER_fetch(nullptr, OBJ_nid2sn(cipher), nullptr);
    missing = found == nullptr;
    EVP_CIPHER_free(found);
  }
  if (digest != NID_undef && !missing) {
    EVP_MD* found = EVP_MD_fetch(nullptr, OBJ_nid2sn(digest), nullptr);
    missing = found == nullptr;
    EVP_MD_free(found);
  }
  ERR_pop_to_mark();
  return missing;
}

// A library context of its own with OpenSSL's default and legacy providers, made on first need and
// gone with its holder: the default context never holds the legacy provider.
struct LegacyContext {
  LibCtx context;
  OSSL_PROVIDER* base = nullptr;
  OSSL_PROVIDER* legacy = nullptr;

  LegacyContext() = default;
  LegacyContext(const LegacyContext&) = delete;
  LegacyContext& operator=(const LegacyContext&) = delete;
  ~LegacyContext() {
    if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
    if (base != nullptr) OSSL_PROVIDER_unload(base);
  }

  // True when both providers are loaded.
  bool open() {
    if (context == nullptr) context.reset(OSSL_LIB_CTX_new());
    if (context == nullptr) return false;
    if (base == nullptr) base = OSSL_PROVIDER_load(context.get(), "default");
    if (legacy == nullptr) legacy = OSSL_PROVIDER_load(context.get(), "legacy");
    return base != nullptr && legacy != nullptr;
  }
};

// Reads a PKCS#12 archive as PKCS12_parse does (the MAC checked first, with no password or the
// empty one when none is given; the first private key; the certificate that matches it), with
// every key derivation charged to a budget before it runs, and the legacy algorithms taken from
// OpenSSL's legacy provider in a library context made for this archive alone.
class Pkcs12Reader {
 public:
  Pkcs12Reader(PKCS12* archive, const std::optional<std::string>& password)
      : archive_(archive), password_(password ? password->c_str() : nullptr) {}

  Archive read() {
    check_mac();
    Pkcs7s safes(PKCS12_unpack_authsafes(archive_));
    if (safes == nullptr) throw Failure(take_openssl_error("Could not open PKCS#12 data."));
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
      PKCS7* safe = sk_PKCS7_value(safes.get(), i);
      const int type = OBJ_obj2nid(safe->type);
      if (type == NID_pkcs7_data) {
        SafeBags bags(PKCS12_unpack_p7data(safe));
        if (bags == nullptr) fail();
        read_bags(bags.get());
      } else if (type == NID_pkcs7_encrypted) {
        const PKCS7_ENC_CONTENT* content = safe->d.encrypted != nullptr ? safe->d.encrypted->enc_data : nullptr;
        if (content == nullptr || content->algorithm == nullptr || content->enc_data == nullptr) fail();
        budget_.charge(derivation_rounds(content->algorithm));
        SafeBags bags(static_cast<STACK_OF(PKCS12_SAFEBAG)*>(
            PKCS12_item_decrypt_d2i_ex(content->algorithm, ASN1_ITEM_rptr(PKCS12_SAFEBAGS), password_, -1,
                                       content->enc_data, 1, context_for(content->algorithm), nullptr)));
        if (bags == nullptr) fail();
        read_bags(bags.get());
      }
    }
    Archive out{std::move(key_), nullptr};
    for (ossl::X509Cert& certificate : certificates_) {
      if (out.key == nullptr) break;
      ERR_set_mark();
      const bool match = X509_check_private_key(certificate.get(), out.key.get()) == 1;
      ERR_pop_to_mark();
      if (match) {
        out.certificate = std::move(certificate);
        break;
      }
    }
    return out;
  }

 private:
  [[noreturn]] static void fail() { throw Failure(take_openssl_error("Could not open PKCS#12 data.")); }

  [[noreturn]] static void fail_mac() {
    ERR_raise(ERR_LIB_PKCS12, PKCS12_R_MAC_VERIFY_FAILURE);
    fail();
  }

  bool mac_matches(const char* password, int length) {
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, archive_);
    budget_.charge(count_of(iterations));
    return PKCS12_verify_mac(archive_, password, length) == 1;
  }

  void check_mac() {
    if (password_ == nullptr || *password_ == '\0') {
      if (!PKCS12_mac_present(archive_) || mac_matches(nullptr, 0)) {
        password_ = nullptr;
      } else if (mac_matches("", 0)) {
        password_ = "";
      } else {
        fail_mac();
      }
    } else if (!mac_matches(password_, -1)) {
      fail_mac();
    }
    ERR_clear_error();
  }

  OSSL_LIB_CTX* context_for(const X509_ALGOR* algorithm) {
    if (!needs_legacy(algorithm)) return nullptr;
    if (!legacy_.open()) {
      ERR_clear_error();
      throw FileRefused("The PKCS#12 file uses legacy algorithms, and OpenSSL's legacy provider is not available.");
    }
    return legacy_.context.get();
  }

  void read_bags(const STACK_OF(PKCS12_SAFEBAG) * bags) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
      switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
          if (key_ == nullptr) take_key(PKCS12_SAFEBAG_get0_p8inf(bag));
          break;
        case NID_pkcs8ShroudedKeyBag:
          if (key_ == nullptr) {
            const X509_ALGOR* algorithm = nullptr;
            const X509_SIG* sealed = PKCS12_SAFEBAG_get0_pkcs8(bag);
            if (sealed == nullptr) fail();
            X509_SIG_get0(sealed, &algorithm, nullptr);
            budget_.charge(derivation_rounds(algorithm));
            Pkcs8 p8(PKCS12_decrypt_skey_ex(bag, password_, -1, context_for(algorithm), nullptr));
            if (p8 == nullptr) fail();
            take_key(p8.get());
          }
          break;
        case NID_certBag:
          if (PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
            ossl::X509Cert certificate(PKCS12_SAFEBAG_get1_cert(bag));
            if (certificate == nullptr) fail();
            certificates_.push_back(std::move(certificate));
          }
          break;
        case NID_safeContentsBag:
          read_bags(PKCS12_SAFEBAG_get0_safes(bag));
          break;
        default:
          break;
      }
    }
  }

  void take_key(const PKCS8_PRIV_KEY_INFO* p8) {
    if (p8 == nullptr) fail();
    key_.reset(EVP_PKCS82PKEY(p8));
    if (key_ == nullptr) fail();
  }

  PKCS12* archive_;
  const char* password_;
  DerivationBudget budget_;
  LegacyContext legacy_;
  ossl::Pkey key_;
  std::vector<ossl::X509Cert> certificates_;
};

// Opens a PKCS#12 archive; a failure carries OpenSSL's error text, a refusal is FileRefused.
Archive open_pkcs12(std::span<const std::uint8_t> data, const std::optional<std::string>& password) {
  ossl::Bio bio = memory_bio(data);
  Pkcs12 archive(d2i_PKCS12_bio(bio.get(), nullptr));
  if (archive == nullptr) throw Failure(take_openssl_error("Could not open PKCS#12 data."));
  Archive out = Pkcs12Reader(archive.get(), password).read();
  ERR_clear_error();
  return out;
}

// One certificate in DER that fills the data exactly.
ossl::X509Cert load_der_certificate(std::span<const std::uint8_t> data) {
  if (data.empty() || data.size() > LONG_MAX) return nullptr;
  const unsigned char* p = data.data();
  ossl::X509Cert certificate(d2i_X509(nullptr, &p, static_cast<long>(data.size())));
  ERR_clear_error();
  if (certificate != nullptr && p != data.data() + data.size()) certificate.reset();
  return certificate;
}

// The commonName values of a name, as text, in order.
std::vector<std::string> common_names(const X509_NAME* name) {
  std::vector<std::string> out;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n >= 0) {
      out.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
      OPENSSL_free(utf8);
    } else {
      // Not convertible: compare the stored bytes.
      ERR_clear_error();
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
    }
  }
  return out;
}

Bytes take_bio(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  if (n <= 0 || data == nullptr) return {};
  return Bytes(data, data + n);
}

}  // namespace

bool is_pem(std::span<const std::uint8_t> data) {
  return !data.empty() && as_text(data).find(PEM_IDENTIFIER) != std::string_view::npos;
}

bool is_pkcs12(std::span<const std::uint8_t> data) {
  // Both headers and the version byte lie within the first few hundred bytes whatever the
  // length fields say, so that much of the data decides.
  const auto head = data.first(std::min<std::size_t>(data.size(), 1024));
  try {
    const Tlv outer(head);
    if (outer.tag() != 0x30) return false;
    const Bytes inner = outer.value();
    const Tlv version{std::span<const std::uint8_t>(inner)};
    return version.tag() == 0x02 && version.value() == Bytes{0x03};
  } catch (const Failure&) {
    return false;
  }
}

ossl::Pkey parse_private_key(std::span<const std::uint8_t> data, const std::optional<std::string>& password) {
  ERR_clear_error();
  if (is_pem(data)) {
    if (as_text(data).find("ENCRYPTED") != std::string_view::npos && !password.has_value()) {
      throw Failure("No password provided for encrypted key.");
    }
    ossl::Pkey key;
    std::string message;
    switch (load_pem_key(data, password, key, message)) {
      case Attempt::LOADED:
        return key;
      case Attempt::FAILED:
        throw Failure(message);
      case Attempt::NOT_THIS:
        break;
    }
  }
  if (is_pkcs12(data)) {
    Archive archive = open_pkcs12(data, password);
    if (archive.key == nullptr) throw Failure("Could not parse private key.");
    return std::move(archive.key);
  }
  if (ossl::Pkey key; load_der_key(data, password, key)) return key;
  throw Failure("Could not parse private key.");
}

std::vector<ossl::X509Cert> parse_certificates(std::span<const std::uint8_t> data,
                                               const std::optional<std::string>& password) {
  ERR_clear_error();
  if (is_pem(data)) {
    std::vector<ossl::X509Cert> found;
    const std::string_view text = as_text(data);
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t next = text.find(PEM_IDENTIFIER, start);
      if (next == std::string_view::npos) next = text.size();
      std::string piece(PEM_IDENTIFIER);
      piece.append(text.substr(start, next - start));
      ossl::Bio bio = memory_bio(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
      if (ossl::X509Cert certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)); certificate) {
        found.push_back(std::move(certificate));
      }
      ERR_clear_error();
      start = next + PEM_IDENTIFIER.size();
    }
    if (!found.empty()) return found;
  }
  if (is_pkcs12(data)) {
    Archive archive = open_pkcs12(data, password);
    if (archive.certificate == nullptr) throw Failure("Could not parse certificate.");
    std::vector<ossl::X509Cert> own;
    own.push_back(std::move(archive.certificate));
    return own;
  }
  if (ossl::X509Cert certificate = load_der_certificate(data)) {
    std::vector<ossl::X509Cert> one;
    one.push_back(std::move(certificate));
    return one;
  }
  throw Failure("Could not parse certificate.");
}

std::vector<X509*> get_leaf_certificates(const std::vector<ossl::X509Cert>& certificates) {
  std::vector<std::vector<std::string>> issuers;
  issuers.reserve(certificates.size());
  for (const auto& certificate : certificates) issuers.push_back(common_names(X509_get_issuer_name(certificate.get())));
  std::vector<X509*> leaves;
  for (const auto& certificate : certificates) {
    const auto subject = common_names(X509_get_subject_name(certificate.get()));
    if (std::find(issuers.begin(), issuers.end(), subject) == issuers.end()) leaves.push_back(certificate.get());
  }
  return leaves;
}

ossl::Pkey read_pem_public_key(std::span<const std::uint8_t> data) {
  // What varkel writes, a file that begins with one "PUBLIC KEY" block without headers, is read
  // as the SubjectPublicKeyInfo it holds: the same key PEM_read_bio_PUBKEY gives, for a third of
  // its cost (it tries every decoder of every input type). Anything else, and any failure, is
  // left to PEM_read_bio_PUBKEY.
  if (as_text(data).starts_with("-----BEGIN PUBLIC KEY-----")) {
    ossl::Bio block = memory_bio(data);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    ossl::Pkey key;
    if (PEM_read_bio(block.get(), &name, &header, &der, &len) == 1 && std::strcmp(name, "PUBLIC KEY") == 0 &&
        *header == '\0' && len > 0) {
      const unsigned char* p = der;
      key.reset(d2i_PUBKEY(nullptr, &p, len));
      if (key != nullptr && p != der + len) key.reset();
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    ERR_clear_error();
    if (key != nullptr) return key;
  }
  ossl::Bio bio = memory_bio(data);
  ossl::Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (key == nullptr) throw Failure("Could not parse public key.");
  return key;
}

namespace {

// An object as DER (i2d) or PEM (a PEM writer); Failure "Failed to encode <what>." otherwise.
template <class T, int (*I2d)(const T*, unsigned char**), int (*Pem)(BIO*, const T*)>
Bytes encode(const T* object, Format format, const char* what) {
  if (format == Format::DER) {
    unsigned char* out = nullptr;
    const int n = I2d(object, &out);
    if (n > 0) {
      Bytes der(out, out + n);
      OPENSSL_free(out);
      return der;
    }
  } else {
    ossl::Bio bio(BIO_new(BIO_s_mem()));
    if (bio != nullptr && Pem(bio.get(), object) == 1) return take_bio(bio.get());
  }
  ERR_clear_error();
  throw Failure(std::string("Failed to encode ") + what + ".");
}

int pem_write_pubkey(BIO* bio, const EVP_PKEY* key) { return PEM_write_bio_PUBKEY(bio, const_cast<EVP_PKEY*>(key)); }

}  // namespace

Bytes encode_public_key(const EVP_PKEY* key, Format format) {
  return encode<EVP_PKEY, i2d_PUBKEY, pem_write_pubkey>(key, format, "public key");
}

Bytes encode_certificate(const X509* certificate, Format format) {
  return encode<X509, i2d_X509, PEM_write_bio_X509>(certificate, format, "certificate");
}

Bytes encode_request_pem(const X509_REQ* request) {
  return encode<X509_REQ, i2d_X509_REQ, PEM_write_bio_X509_REQ>(request, Format::PEM,
                                                               "certificate signing request");
}

}  // namespace varkel::piv
