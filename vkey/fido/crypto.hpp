// Cryptography of the virtual authenticator (OpenSSL 3 EVP): hashes, P-256
// keys for credentials and key agreement, and the two PIN/UV auth protocols
// as the authenticator side runs them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varkel::vkey::fido {

using Bytes = std::vector<uint8_t>;

Bytes sha256(std::span<const uint8_t> data);
Bytes hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes random_bytes(size_t n);
// Constant-time comparison of two byte strings (false when lengths differ).
bool equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Overwrites a secret before it is released.
void wipe(Bytes& b);

// A P-256 key pair.
class EcKey {
 public:
  static EcKey generate();
  EcKey(EcKey&&) noexcept;
  EcKey& operator=(EcKey&&) noexcept;
  ~EcKey();

  // Affine coordinates, 32 bytes each, big-endian with leading zeros kept.
  std::array<uint8_t, 32> x() const;
  std::array<uint8_t, 32> y() const;
  Bytes private_scalar() const;  // 32 bytes; a secret
  // ECDSA-SHA-256 over message, DER-encoded signature.
  Bytes sign(std::span<const uint8_t> message) const;
  // ECDH with the peer point (x, y): the 32-byte x coordinate of the shared point.
  // Empty when the point is not on the curve.
  std::optional<Bytes> ecdh(std::span<const uint8_t> peer_x, std::span<const uint8_t> peer_y) const;
  // A self-signed X.509 v3 certificate (DER) for this key, ECDSA-SHA-256, valid for 20 years.
  Bytes self_signed_certificate(std::string_view common_name) const;

 private:
  struct Impl;
  explicit EcKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> p_;
};

// Verifies an ECDSA-SHA-256 DER signature with a public point (used by tests).
bool ecdsa_verify(std::span<const uint8_t> x, std::span<const uint8_t> y, std::span<const uint8_t> message,
                  std::span<const uint8_t> der_sig);

// One PIN/UV auth protocol on the authenticator's side (1 or 2).
class PinProtocol {
 public:
  explicit PinProtocol(uint64_t version) : version_(version) {}
  uint64_t version() const { return version_; }
  // Shared secret from the raw ECDH x coordinate: v1 SHA-256(Z) (32 bytes),
  // v2 HKDF-SHA-256 HMAC key || AES key (64 bytes).
  Bytes kdf(std::span<const uint8_t> z) const;
  // v1: AES-256-CBC, zero IV, whole blocks; v2: random IV prepended.
  Bytes encrypt(std::span<const uint8_t> key, std::span<const uint8_t> plain) const;
  // Empty when the ciphertext is not whole blocks (plus the IV for v2).
  std::optional<Bytes> decrypt(std::span<const uint8_t> key, std::span<const uint8_t> cipher) const;
  // v1: HMAC-SHA-256 truncated to 16 bytes; v2: full 32 bytes with the HMAC half of the key.
  Bytes authenticate(std::span<const uint8_t> key, std::span<const uint8_t> message) const;
  // Checks a pinUvAuthParam (length and value) in constant time.
  bool verify(std::span<const uint8_t> key, std::span<const uint8_t> message, std::span<const uint8_t> signature) const;

 private:
  uint64_t version_;
};

}  // namespace varkel::vkey::fido
