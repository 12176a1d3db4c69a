// Key and certificate files as the PIV import commands read them. The first input byte says
// whether a password is given (bit 0) and which ("" with bit 1, else "secret"); the rest is the
// file. Nothing crashes or leaves an OpenSSL error queued; a key or certificate list that comes
// back is complete; the leaves are a subsequence of the list.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "base/failure.hpp"
#include "piv/files.hpp"

namespace {

using namespace varkel::piv;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::optional<std::string> password;
  if (data[0] & 1) password = (data[0] & 2) ? "" : "secret";
  const std::span<const std::uint8_t> in(data + 1, size - 1);

  // The container tests read no further than they may.
  is_pem(in);
  is_pkcs12(in);

  try {
    const varkel::ossl::Pkey key = parse_private_key(in, password);
    check(key != nullptr);
  } catch (const varkel::Failure&) {
  }
  check(ERR_peek_error() == 0);

  try {
    const auto certificates = parse_certificates(in, password);
    check(!certificates.empty());
    for (const auto& certificate : certificates) check(certificate != nullptr);
    const auto leaves = get_leaf_certificates(certificates);
    auto next = certificates.begin();
    for (X509* leaf : leaves) {
      next = std::find_if(next, certificates.end(), [&](const auto& c) { return c.get() == leaf; });
      check(next != certificates.end());
      ++next;
    }
    // What the commands write reads back the same.
    const Bytes der = encode_certificate(certificates.front().get(), Format::DER);
    const auto again = parse_certificates(encode_certificate(certificates.front().get(), Format::PEM), std::nullopt);
    check(again.size() == 1 && encode_certificate(again.front().get(), Format::DER) == der);
  } catch (const varkel::Failure&) {
  }
  check(ERR_peek_error() == 0);
  return 0;
}
