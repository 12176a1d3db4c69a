// The PIV key's answers that carry keys and certificates: the first input byte picks the
// algorithm of a GENERATE ASYMMETRIC answer, the rest is read as that answer and as a
// certificate object (alone and as a GET DATA answer). Nothing crashes; an EC key is on the
// curve of its algorithm; a certificate that reads is written and read back to the same DER;
// the certificate readers leave no OpenSSL error queued.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/failure.hpp"
#include "piv/certificates.hpp"
#include "piv/piv.hpp"

namespace {

using namespace varkel::piv;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::uint8_t> der_of(const X509* certificate) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(certificate, &out);
  check(n > 0);
  std::vector<std::uint8_t> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

constexpr ALGO ALGORITHMS[] = {ALGO::TDES,    ALGO::RSA1024, ALGO::RSA2048, ALGO::RSA3072,
                               ALGO::RSA4096, ALGO::ECCP256, ALGO::ECCP384};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ALGO algorithm = ALGORITHMS[data[0] % std::size(ALGORITHMS)];
  const std::span<const std::uint8_t> in(data + 1, size - 1);

  try {
    const varkel::ossl::Pkey key = public_key_from_answer(algorithm, in);
    if (algorithm == ALGO::TDES) {
      check(key == nullptr);
    } else {
      check(key != nullptr);
      if (algorithm == ALGO::ECCP256 || algorithm == ALGO::ECCP384) check(algorithm_of(key.get()) == algorithm);
      else check(EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA);
    }
  } catch (const varkel::Failure&) {
  }
  check(ERR_peek_error() == 0);

  try {
    const varkel::ossl::X509Cert certificate = certificate_from_object(0x9A, in);
    check(certificate != nullptr);
    const std::vector<std::uint8_t> der = der_of(certificate.get());
    const varkel::ossl::X509Cert again = certificate_from_object(0x9C, certificate_object(certificate.get()));
    check(der_of(again.get()) == der);
  } catch (const varkel::Failure&) {
  }

  try {
    read_certificate(0x9A, varkel::ApduResponse{std::vector<std::uint8_t>(in.begin(), in.end()), 0x9000});
  } catch (const varkel::Failure&) {
  }
  check(ERR_peek_error() == 0);
  return 0;
}
