#pragma once
// Key and certificate files: PEM, PKCS#12 or DER, recognised without being told, through
// OpenSSL; and the encodings the commands write.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ossl.hpp"
#include "piv/piv.hpp"

namespace varkel::piv {

// True when the data is not empty and holds "-----BEGIN" anywhere.
bool is_pem(std::span<const std::uint8_t> data);
// True when the data is one TLV 30 whose first inner TLV is INTEGER 3 (a PFX of version 3).
bool is_pkcs12(std::span<const std::uint8_t> data);

// A private key from PEM, PKCS#12 or DER, with an optional password (UTF-8). Failure
// "No password provided for encrypted key.", OpenSSL's error text, or "Could not parse
// private key.".
ossl::Pkey parse_private_key(std::span<const std::uint8_t> data, const std::optional<std::string>& password);

// The certificates of a PEM file in file order, a PKCS#12 archive's own certificate, or one
// DER certificate. Failure OpenSSL's error text or "Could not parse certificate.".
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
