#include "piv/certificates.hpp"

// Placeholder bodies until the certificate operations are written.
namespace varkel::piv {
Bytes certificate_object(const X509*) { throw Failure("not built yet"); }
void import_certificate(Piv&, std::uint8_t, const X509*) { throw Failure("not built yet"); }
ossl::X509Cert read_certificate(Piv&, std::uint8_t) { throw Failure("not built yet"); }
ossl::X509Cert read_certificate(std::uint8_t, const ApduResponse&) { throw Failure("not built yet"); }
ossl::X509Cert certificate_from_object(std::uint8_t, std::span<const std::uint8_t>) { throw Failure("not built yet"); }
ossl::X509Cert generate_self_signed_certificate(Piv&, std::uint8_t, const std::optional<std::string>&, const EVP_PKEY*,
                                                const std::string&, std::time_t, std::time_t) {
  throw Failure("not built yet");
}
ossl::X509Req generate_certificate_signing_request(Piv&, std::uint8_t, const std::optional<std::string>&,
                                                   const EVP_PKEY*, const std::string&) {
  throw Failure("not built yet");
}
}  // namespace varkel::piv
