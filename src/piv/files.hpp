#pragma once
// Key and certificate files: PEM, PKCS#12 or DER, recognised without being told, through
// OpenSSL; and the encodings the commands write.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/ossl.hpp"
#include "piv/piv.hpp"

namespace varkel::piv {

// The most rounds one key derivation of a PKCS#12 archive may ask for (OpenSSL writes 2048), and
// the most all of them together may: the counts are read from the archive's structure before
// each derivation runs, so that no file can hold its reader for minutes.
inline constexpr std::uint64_t kMaxPkcs12Iterations = 1'000'000;
inline constexpr std::uint64_t kMaxPkcs12Work = 4'000'000;

// A file refused for what reading it would take rather than for its contents or its password: a
// PKCS#12 archive beyond those bounds, or one in legacy algorithms when OpenSSL's legacy
// provider cannot be loaded.
class FileRefused : public Failure {
 public:
  using Failure::Failure;
};

// True when the data is not empty and holds "-----BEGIN" anywhere.
bool is_pem(std::span<const std::uint8_t> data);
// True when the data is one TLV 30 whose first inner TLV is INTEGER 3 (a PFX of version 3).
bool is_pkcs12(std::span<const std::uint8_t> data);

// A private key from PEM, PKCS#12 or DER, with an optional password (UTF-8). Failure
// "No password provided for encrypted key.", OpenSSL's error text, or "Could not parse
// private key."; FileRefused as above. A PKCS#12 archive in legacy algorithms (RC2, RC4, DES)
// is decrypted in a library context of its own that holds OpenSSL's legacy provider.
ossl::Pkey parse_private_key(std::span<const std::uint8_t> data, const std::optional<std::string>& password);

// The certificates of a PEM file in file order, a PKCS#12 archive's own certificate, or one
// DER certificate. Failure OpenSSL's error text or "Could not parse certificate."; FileRefused
// as for keys.
std::vector<ossl::X509Cert> parse_certificates(std::span<const std::uint8_t> data,
                                               const std::optional<std::string>& password);

// The certificates whose subject commonName list equals no certificate's issuer commonName
// list, in input order (pointers into the given list).
std::vector<X509*> get_leaf_certificates(const std::vector<ossl::X509Cert>& certificates);

enum class Format { PEM, DER };

// A public key read as PEM (SubjectPublicKeyInfo); Failure "Could not parse public key." when
// the data holds none.
ossl::Pkey read_pem_public_key(std::span<const std::uint8_t> data);

// SubjectPublicKeyInfo, certificate and request encodings.
Bytes encode_public_key(const EVP_PKEY* key, Format format);
Bytes encode_certificate(const X509* certificate, Format format);
Bytes encode_request_pem(const X509_REQ* request);

}  // namespace varkel::piv
