#include "piv/files.hpp"

// Placeholder bodies until the file parsers are written.
namespace varkel::piv {
bool is_pem(std::span<const std::uint8_t>) { throw Failure("not built yet"); }
bool is_pkcs12(std::span<const std::uint8_t>) { throw Failure("not built yet"); }
ossl::Pkey parse_private_key(std::span<const std::uint8_t>, const std::optional<std::string>&) {
  throw Failure("not built yet");
}
std::vector<ossl::X509Cert> parse_certificates(std::span<const std::uint8_t>, const std::optional<std::string>&) {
  throw Failure("not built yet");
}
std::vector<X509*> get_leaf_certificates(const std::vector<ossl::X509Cert>&) { throw Failure("not built yet"); }
ossl::Pkey read_pem_public_key(std::span<const std::uint8_t>) { throw Failure("not built yet"); }
Bytes encode_public_key(const EVP_PKEY*, Format) { throw Failure("not built yet"); }
Bytes encode_certificate(const X509*, Format) { throw Failure("not built yet"); }
Bytes encode_request_pem(const X509_REQ*) { throw Failure("not built yet"); }
}  // namespace varkel::piv
