#pragma once
// X.509 certificates in a slot's data object, and certificates and requests whose signature is
// made by the private key that stays on the key. The to-be-signed structures are built directly
// with the real public key (no throw-away key) and signed on the key.
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>

#include "base/ossl.hpp"
#include "piv/piv.hpp"

namespace varkel::piv {

// The content of a certificate object: 70 len DER, 71 01 00, FE 00.
Bytes certificate_object(const X509* certificate);

// Writes a certificate into the slot's object.
void import_certificate(Piv& piv, std::uint8_t slot, const X509* certificate);

// The certificate in the slot's object. Failure "Compressed certificates are not supported!",
// InvalidCertificate(slot) when tag 70 is missing or does not parse, and get_data's failures.
// The certificates these readers return carry their public key undecoded (X509_get0_pubkey gives
// null): they are read to be shown or written out, and decoding a key costs more than the rest.
ossl::X509Cert read_certificate(Piv& piv, std::uint8_t slot);
// The same for a GET DATA answer already received.
ossl::X509Cert read_certificate(std::uint8_t slot, const ApduResponse& answer);
// The same for an object's content (inside 53).
ossl::X509Cert certificate_from_object(std::uint8_t slot, std::span<const std::uint8_t> content);

// A self-signed certificate for the key pair in the slot (subject = issuer = CN common_name,
// a random positive serial below 2^159, the given validity, no extensions, SHA-256), signed
// on the key and stored in the slot's object. Returns it.
ossl::X509Cert generate_self_signed_certificate(Piv& piv, std::uint8_t slot, const std::optional<std::string>& pin,
                                                const EVP_PKEY* public_key, const std::string& common_name,
                                                std::time_t valid_from, std::time_t valid_to);

// A PKCS#10 request for the key pair in the slot (subject CN, no attributes, SHA-256), signed
// on the key.
ossl::X509Req generate_certificate_signing_request(Piv& piv, std::uint8_t slot, const std::optional<std::string>& pin,
                                                   const EVP_PKEY* public_key, const std::string& subject);

}  // namespace varkel::piv
