#include "vkey/otp/codes.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace varkel::vkey::otp {

std::vector<std::uint8_t> hmac(std::uint8_t hash, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> data) {
  const EVP_MD* md = hash == HASH_SHA256 ? EVP_sha256() : EVP_sha1();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  static const std::uint8_t none = 0;
  if (!HMAC(md, key.empty() ? &none : key.data(), static_cast<int>(key.size()), data.empty() ? &none : data.data(),
            data.size(), out.data(), &n))
    throw std::runtime_error("HMAC failed");
  out.resize(n);
  return out;
}

std::vector<std::uint8_t> truncate(std::span<const std::uint8_t> mac) {
  const std::size_t off = mac.back() & 0x0F;
  return {static_cast<std::uint8_t>(mac[off] & 0x7F), mac[off + 1], mac[off + 2], mac[off + 3]};
}

std::vector<std::uint8_t> counter_bytes(std::uint64_t counter) {
  std::vector<std::uint8_t> b(8);
  for (int i = 7; i >= 0; --i, counter >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter);
  return b;
}

}  // namespace varkel::vkey::otp
