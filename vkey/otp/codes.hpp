#pragma once
// The OTP applet's computations: HMAC under a credential's key, and the dynamic
// truncation of HOTP (RFC 4226), which TOTP (RFC 6238) shares.
#include <cstdint>
#include <span>
#include <vector>

namespace varkel::vkey::otp {

inline constexpr std::uint8_t HASH_SHA1 = 1;
inline constexpr std::uint8_t HASH_SHA256 = 2;

// HMAC-SHA1 (hash 1) or HMAC-SHA256 (hash 2) of data under key.
std::vector<std::uint8_t> hmac(std::uint8_t hash, std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> data);

// The 31-bit value that dynamic truncation takes from a MAC (its last byte's low nibble
// is the offset), big-endian in four bytes.
std::vector<std::uint8_t> truncate(std::span<const std::uint8_t> mac);

// The 8-byte big-endian moving factor of HOTP.
std::vector<std::uint8_t> counter_bytes(std::uint64_t counter);

}  // namespace varkel::vkey::otp
