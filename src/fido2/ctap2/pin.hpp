#pragma once
// The PIN/UV auth protocols (one and two) and authenticatorClientPIN: retry counters,
// setting and changing the PIN, and PIN/UV auth tokens.
//
// Nothing here keeps a secret between operations: every operation runs its own key
// agreement with a fresh ephemeral key, and shared secrets and padded PINs are wiped
// when the operation ends. No message carries a PIN.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/secret.hpp"
#include "fido2/cbor.hpp"
#include "fido2/ctap.hpp"
#include "fido2/ctap2/base.hpp"

namespace varkel::fido2 {

using varkel::SecretBytes;

class PinProtocolV1 {
 public:
  static constexpr std::uint64_t VERSION = 1;
  static inline const Bytes IV = Bytes(16, 0);

  virtual ~PinProtocolV1() = default;
  virtual std::uint64_t version() const { return VERSION; }

  // Shared secret from the raw ECDH value (the x coordinate of the shared point).
  virtual SecretBytes kdf(std::span<const std::uint8_t> z) const;
  // (platform key-agreement COSE map, shared secret) for the authenticator's COSE key.
  std::pair<cbor::Value, SecretBytes> encapsulate(const cbor::Value& peer_cose_key) const;
  virtual Bytes encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext) const;
  virtual Bytes decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> ciphertext) const;
  // pinUvAuthParam over message.
  virtual Bytes authenticate(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) const;
  // The token when its length fits the protocol, else a Failure.
  virtual Bytes validate_token(Bytes token) const;
};

class PinProtocolV2 : public PinProtocolV1 {
 public:
  static constexpr std::uint64_t VERSION = 2;
  static inline const Bytes HKDF_SALT = Bytes(32, 0);
  static inline const std::string HKDF_INFO_HMAC = "CTAP2 HMAC key";
  static inline const std::string HKDF_INFO_AES = "CTAP2 AES key";

  std::uint64_t version() const override { return VERSION; }
  SecretBytes kdf(std::span<const std::uint8_t> z) const override;
  Bytes encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext) const override;
  Bytes decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> ciphertext) const override;
  Bytes authenticate(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) const override;
  Bytes validate_token(Bytes token) const override;
};

class ClientPin {
 public:
  struct CMD {
    static constexpr std::uint64_t GET_PIN_RETRIES = 0x01;
    static constexpr std::uint64_t GET_KEY_AGREEMENT = 0x02;
    static constexpr std::uint64_t SET_PIN = 0x03;
    static constexpr std::uint64_t CHANGE_PIN = 0x04;
    static constexpr std::uint64_t GET_TOKEN_USING_PIN_LEGACY = 0x05;
    static constexpr std::uint64_t GET_TOKEN_USING_UV = 0x06;
    static constexpr std::uint64_t GET_UV_RETRIES = 0x07;
    static constexpr std::uint64_t GET_TOKEN_USING_PIN = 0x09;
  };
  struct RESULT {
    static constexpr std::int64_t KEY_AGREEMENT = 1;
    static constexpr std::int64_t PIN_UV_TOKEN = 2;
    static constexpr std::int64_t PIN_RETRIES = 3;
    static constexpr std::int64_t POWER_CYCLE_STATE = 4;
    static constexpr std::int64_t UV_RETRIES = 5;
  };
  struct PERMISSION {
    static constexpr std::uint64_t MAKE_CREDENTIAL = 0x01;
    static constexpr std::uint64_t GET_ASSERTION = 0x02;
    static constexpr std::uint64_t CREDENTIAL_MGMT = 0x04;
    static constexpr std::uint64_t BIO_ENROLL = 0x08;
    static constexpr std::uint64_t LARGE_BLOB_WRITE = 0x10;
    static constexpr std::uint64_t AUTHENTICATOR_CFG = 0x20;
  };

  // A retry counter with the power-cycle state, when the key reports one.
  using Retries = std::pair<std::uint64_t, std::optional<bool>>;

  // Chooses the protocol (version 2 before 1 unless one is given); sends nothing.
  explicit ClientPin(Ctap2& ctap, std::shared_ptr<const PinProtocolV1> protocol = nullptr);

  // True when the key reports the option "clientPin" (whatever its value).
  static bool is_supported(const Info& info);

  const PinProtocolV1& protocol() const { return *protocol_; }
  std::shared_ptr<const PinProtocolV1> protocol_ptr() const { return protocol_; }

  // PINs are taken as views: no copy of one is made on the way in.
  Bytes get_pin_token(std::string_view pin, std::optional<std::uint64_t> permissions = std::nullopt,
                      const std::optional<std::string>& permissions_rpid = std::nullopt);
  Bytes get_uv_token(std::optional<std::uint64_t> permissions,
                     const std::optional<std::string>& permissions_rpid = std::nullopt,
                     const CancelEvent* event = nullptr, const KeepaliveCallback& on_keepalive = {});
  Retries get_pin_retries();
  Retries get_uv_retries();
  void set_pin(std::string_view pin);
  void change_pin(std::string_view old_pin, std::string_view new_pin);

  // The PIN as UTF-8, zero-padded to 64 bytes and then to a multiple of 16 (made in one buffer
  // of its final size, wiped when it goes); enforces the length rules (at least 4 characters,
  // at most 255 bytes padded).
  static SecretBytes _pad_pin(std::string_view pin);

 private:
  std::pair<cbor::Value, SecretBytes> _get_shared_secret();
  Bytes token_from(const std::optional<cbor::Value>& answer, const SecretBytes& shared_secret);

  Ctap2& ctap_;
  std::shared_ptr<const PinProtocolV1> protocol_;
  bool supports_permissions_ = false;
};

}  // namespace varkel::fido2
