#include "piv/certificates.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <climits>

#include "channel/tlv.hpp"

namespace varkel::piv {

namespace {

using Algor = ossl::Owner<X509_ALGOR, X509_ALGOR_free>;
using Asn1Int = ossl::Owner<ASN1_INTEGER, ASN1_INTEGER_free>;

// Every OpenSSL call here that fails ends the operation; the queue is emptied so that nothing
// stale reaches a later message.
void require(bool ok, const char* what) {
  if (!ok) {
    ERR_clear_error();
    throw Failure(what);
  }
}

bool is_rsa(ALGO algorithm) {
  return algorithm == ALGO::RSA1024 || algorithm == ALGO::RSA2048 || algorithm == ALGO::RSA3072 ||
         algorithm == ALGO::RSA4096;
}

// sha256WithRSAEncryption with NULL parameters, or ecdsa-with-SHA256 without parameters.
Algor signature_algorithm(ALGO algorithm) {
  Algor alg(X509_ALGOR_new());
  require(alg != nullptr, "Out of memory.");
  const bool rsa = is_rsa(algorithm);
  const int ok = X509_ALGOR_set0(alg.get(), OBJ_nid2obj(rsa ? NID_sha256WithRSAEncryption : NID_ecdsa_with_SHA256),
                                 rsa ? V_ASN1_NULL : V_ASN1_UNDEF, nullptr);
  require(ok == 1, "Out of memory.");
  return alg;
}

// The name with the single attribute commonName, as a UTF8String.
ossl::X509Name common_name_only(const std::string& common_name) {
  ossl::X509Name name(X509_NAME_new());
  require(name != nullptr, "Out of memory.");
  require(common_name.size() <= INT_MAX, "Common name too long.");
  const int ok = X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                            reinterpret_cast<const unsigned char*>(common_name.data()),
                                            static_cast<int>(common_name.size()), -1, 0);
  require(ok == 1, "Invalid common name.");
  return name;
}

Bytes der_of_algorithm(const X509_ALGOR* alg) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_ALGOR(alg, &out);
  require(n > 0, "Failed to encode the signature algorithm.");
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

// SEQUENCE { to-be-signed, signature algorithm, BIT STRING { 00 signature } }, with DER lengths.
Bytes assemble_signed(const Bytes& tbs, const Bytes& algorithm, const Bytes& signature) {
  require(signature.size() < INT_MAX / 2 && tbs.size() < INT_MAX / 4, "Signature too long.");
  const int bits_len = static_cast<int>(signature.size()) + 1;
  const int bits_size = ASN1_object_size(0, bits_len, V_ASN1_BIT_STRING);
  const int content_len = static_cast<int>(tbs.size() + algorithm.size()) + bits_size;
  const int total = ASN1_object_size(1, content_len, V_ASN1_SEQUENCE);
  require(bits_size > 0 && total > 0, "Signature too long.");

  Bytes out(static_cast<std::size_t>(total));
  unsigned char* p = out.data();
  ASN1_put_object(&p, 1, content_len, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
  p = std::copy(tbs.begin(), tbs.end(), p);
  p = std::copy(algorithm.begin(), algorithm.end(), p);
  ASN1_put_object(&p, 0, bits_len, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL);
  *p++ = 0x00;  // no unused bits
  p = std::copy(signature.begin(), signature.end(), p);
  require(p == out.data() + out.size(), "Failed to assemble the signed structure.");
  return out;
}

// 20 random bytes as a big-endian unsigned number, shifted right by one bit.
Asn1Int random_serial() {
  unsigned char bytes[20];
  require(RAND_bytes(bytes, sizeof bytes) == 1, "No random numbers available.");
  ossl::Bn number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  require(number != nullptr, "Out of memory.");
  require(BN_rshift1(number.get(), number.get()) == 1, "Out of memory.");
  Asn1Int serial(BN_to_ASN1_INTEGER(number.get(), nullptr));
  require(serial != nullptr, "Out of memory.");
  return serial;
}

template <class T, auto Encode>
Bytes der_of(T* object) {
  unsigned char* out = nullptr;
  const int n = Encode(object, &out);
  require(n > 0, "Failed to encode the structure to be signed.");
  Bytes der(out, out + n);
  OPENSSL_free(out);
  return der;
}

// A library context whose only provider is "null": parsing a certificate there leaves its public
// key undecoded (OpenSSL 3.0 decodes it eagerly, through a decoder context made for each
// certificate, which costs ten times the parse), and the certificate's encoding is unchanged.
// Null when OpenSSL cannot make it.
OSSL_LIB_CTX* structure_only_context() {
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
    if (made != nullptr && OSSL_PROVIDER_load(made, "null") == nullptr) {
      OSSL_LIB_CTX_free(made);
      made = nullptr;
    }
    ERR_clear_error();
    return made;
  }();
  return context;
}

// One certificate in DER that fills the data exactly, without its public key decoded; null when
// the data is not one. A public key that cannot be decoded never makes d2i_X509 fail, so only a
// failure here is asked of d2i_X509 again, and the answer is d2i_X509's in every case.
ossl::X509Cert parse_structure(std::span<const std::uint8_t> der) {
  if (der.empty() || der.size() > LONG_MAX) return nullptr;
  const unsigned char* const end = der.data() + der.size();
  ossl::X509Cert certificate;
  const unsigned char* p = der.data();
  if (OSSL_LIB_CTX* context = structure_only_context()) {
    certificate.reset(reinterpret_cast<X509*>(ASN1_item_d2i_ex(nullptr, &p, static_cast<long>(der.size()),
                                                          ASN1_ITEM_rptr(X509), context, nullptr)));
  }
  if (certificate == nullptr || p != end) {
    p = der.data();
    certificate.reset(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  }
  ERR_clear_error();
  if (certificate != nullptr && p != end) certificate.reset();
  return certificate;
}

}  // namespace

Bytes certificate_object(const X509* certificate) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(certificate, &out);
  require(n > 0, "Failed to encode certificate.");
  const Bytes der(out, out + n);
  OPENSSL_free(out);

  Bytes content = Tlv(TAG::CERTIFICATE, der).bytes();
  const std::uint8_t not_compressed[] = {0x00};
  const Bytes info = Tlv(TAG::CERT_INFO, not_compressed).bytes();
  const Bytes lrc = Tlv(TAG::LRC).bytes();
  content.insert(content.end(), info.begin(), info.end());
  content.insert(content.end(), lrc.begin(), lrc.end());
  return content;
}

void import_certificate(Piv& piv, std::uint8_t slot, const X509* certificate) {
  const std::uint32_t object = object_from_slot(slot);
  piv.put_data(object, certificate_object(certificate));
}

ossl::X509Cert certificate_from_object(std::uint8_t slot, std::span<const std::uint8_t> content) {
  const auto elements = Tlv::parse_dict(content);
  if (const auto info = elements.find(TAG::CERT_INFO); info != elements.end()) {
    if (info->second != Bytes{0x00}) throw Failure("Compressed certificates are not supported!");
  }
  const auto der = elements.find(TAG::CERTIFICATE);
  if (der == elements.end()) throw InvalidCertificate(slot);
  ossl::X509Cert certificate = parse_structure(der->second);
  if (certificate == nullptr) throw InvalidCertificate(slot);
  return certificate;
}

ossl::X509Cert read_certificate(std::uint8_t slot, const ApduResponse& answer) {
  return certificate_from_object(slot, Piv::get_data(answer));
}

ossl::X509Cert read_certificate(Piv& piv, std::uint8_t slot) {
  const Bytes content = piv.get_data(object_from_slot(slot));
  return certificate_from_object(slot, content);
}

ossl::X509Cert generate_self_signed_certificate(Piv& piv, std::uint8_t slot, const std::optional<std::string>& pin,
                                                const EVP_PKEY* public_key, const std::string& common_name,
                                                std::time_t valid_from, std::time_t valid_to) {
  const ALGO algorithm = algorithm_of(public_key);
  const Algor alg = signature_algorithm(algorithm);
  const ossl::X509Name name = common_name_only(common_name);

  ossl::X509Cert tbs_holder(X509_new());
  X509* x = tbs_holder.get();
  require(x != nullptr, "Out of memory.");
  require(X509_set_version(x, X509_VERSION_3) == 1, "Failed to set the certificate version.");
  require(X509_set_serialNumber(x, random_serial().get()) == 1, "Failed to set the serial number.");
  require(X509_set_subject_name(x, name.get()) == 1 && X509_set_issuer_name(x, name.get()) == 1,
          "Failed to set the certificate names.");
  require(ASN1_TIME_set(X509_getm_notBefore(x), valid_from) != nullptr &&
              ASN1_TIME_set(X509_getm_notAfter(x), valid_to) != nullptr,
          "Invalid validity period.");
  require(X509_set_pubkey(x, const_cast<EVP_PKEY*>(public_key)) == 1, "Failed to set the public key.");
  // The algorithm inside the TBSCertificate; OpenSSL offers it read-only, but it belongs to x.
  require(X509_ALGOR_copy(const_cast<X509_ALGOR*>(X509_get0_tbs_sigalg(x)), alg.get()) == 1,
          "Failed to set the signature algorithm.");

  const Bytes tbs = der_of<X509, i2d_re_X509_tbs>(x);
  const Bytes signature = piv.sign(slot, pin, algorithm, tbs);
  const Bytes der = assemble_signed(tbs, der_of_algorithm(alg.get()), signature);

  const unsigned char* p = der.data();
  ossl::X509Cert certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  require(certificate != nullptr, "Failed to parse the signed certificate.");
  import_certificate(piv, slot, certificate.get());
  return certificate;
}

ossl::X509Req generate_certificate_signing_request(Piv& piv, std::uint8_t slot, const std::optional<std::string>& pin,
                                                   const EVP_PKEY* public_key, const std::string& subject) {
  const ALGO algorithm = algorithm_of(public_key);
  const Algor alg = signature_algorithm(algorithm);
  const ossl::X509Name name = common_name_only(subject);

  ossl::X509Req tbs_holder(X509_REQ_new());
  X509_REQ* r = tbs_holder.get();
  require(r != nullptr, "Out of memory.");
  require(X509_REQ_set_version(r, X509_REQ_VERSION_1) == 1, "Failed to set the request version.");
  require(X509_REQ_set_subject_name(r, name.get()) == 1, "Failed to set the request subject.");
  require(X509_REQ_set_pubkey(r, const_cast<EVP_PKEY*>(public_key)) == 1, "Failed to set the public key.");

  const Bytes info = der_of<X509_REQ, i2d_re_X509_REQ_tbs>(r);
  const Bytes signature = piv.sign(slot, pin, algorithm, info);
  const Bytes der = assemble_signed(info, der_of_algorithm(alg.get()), signature);

  const unsigned char* p = der.data();
  ossl::X509Req request(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  require(request != nullptr, "Failed to parse the signed request.");
  return request;
}

}  // namespace varkel::piv
