#pragma once
// COSE public keys (CBOR maps with integer labels), typed by algorithm, with
// signature verification through OpenSSL.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "fido2/cbor.hpp"
#include "base/failure.hpp"

namespace varkel::fido2 {

// A signature that does not verify under the key.
class InvalidSignature : public Failure {
 public:
  InvalidSignature();
};

// Key kinds in the order for_alg searches them.
enum class CoseKind { UnsupportedKey, ES256, RS256, PS256, EdDSA, RS1 };

class CoseKey {
 public:
  // COSE algorithm identifier of the kind; none for the base.
  static constexpr std::optional<std::int64_t> ALGORITHM = std::nullopt;

  explicit CoseKey(cbor::Value::Map entries) : entries_(std::move(entries)) {}
  virtual ~CoseKey() = default;

  virtual CoseKind kind() const { return CoseKind::UnsupportedKey; }
  virtual std::optional<std::int64_t> algorithm() const { return ALGORITHM; }
  // Fails with InvalidSignature when the signature does not verify, and with a
  // Failure when the key cannot verify at all (unsupported kind, wrong curve,
  // missing or malformed key material).
  virtual void verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

  const cbor::Value::Map& entries() const { return entries_; }
  // The key's map, entries unchanged, for encoding it again.
  cbor::Value to_value() const { return cbor::Value(entries_); }
  // The value under an integer label, or nullptr.
  const cbor::Value* get(std::int64_t label) const;

  // Builds the kind named by label 3; fails with "COSE alg identifier must be provided."
  // when the label is absent or 0.
  static std::unique_ptr<CoseKey> parse(const cbor::Value& map);

 private:
  cbor::Value::Map entries_;
};

class UnsupportedKey : public CoseKey {
 public:
  using CoseKey::CoseKey;
};

class ES256 : public CoseKey {
 public:
  static constexpr std::int64_t ALGORITHM = -7;
  using CoseKey::CoseKey;
  CoseKind kind() const override { return CoseKind::ES256; }
  std::optional<std::int64_t> algorithm() const override { return ALGORITHM; }
  void verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const override;
};

class RS256 : public CoseKey {
 public:
  static constexpr std::int64_t ALGORITHM = -257;
  using CoseKey::CoseKey;
  CoseKind kind() const override { return CoseKind::RS256; }
  std::optional<std::int64_t> algorithm() const override { return ALGORITHM; }
  void verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const override;
};

class PS256 : public CoseKey {
 public:
  static constexpr std::int64_t ALGORITHM = -37;
  using CoseKey::CoseKey;
  CoseKind kind() const override { return CoseKind::PS256; }
  std::optional<std::int64_t> algorithm() const override { return ALGORITHM; }
  void verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const override;
};

class EdDSA : public CoseKey {
 public:
  static constexpr std::int64_t ALGORITHM = -8;
  using CoseKey::CoseKey;
  CoseKind kind() const override { return CoseKind::EdDSA; }
  std::optional<std::int64_t> algorithm() const override { return ALGORITHM; }
  void verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const override;
};

class RS1 : public CoseKey {
 public:
  static constexpr std::int64_t ALGORITHM = -65535;
  using CoseKey::CoseKey;
  CoseKind kind() const override { return CoseKind::RS1; }
  std::optional<std::int64_t> algorithm() const override { return ALGORITHM; }
  void verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const override;
};

// The first kind whose ALGORITHM equals alg; UnsupportedKey for unknown identifiers
// (and for -8 when the crypto library lacks Ed25519).
CoseKind for_alg(std::int64_t alg);
// A key of the given kind holding the entries.
std::unique_ptr<CoseKey> make_cose_key(CoseKind kind, cbor::Value::Map entries);

}  // namespace varkel::fido2
