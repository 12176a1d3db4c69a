#pragma once
// The key's PIV application (NIST SP 800-73-4 plus the maker's instructions): its vocabulary
// and the low-level operations the `piv` commands are built from. Nothing is cached between
// operations; every operation that needs the PIN sends it again. PINs, PUKs, management keys
// and private key parts live in SecretBytes and never reach a message or the debug log.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/ossl.hpp"
#include "base/secret.hpp"
#include "channel/device.hpp"

namespace varkel::piv {

using Bytes = std::vector<std::uint8_t>;

namespace INS {
inline constexpr std::uint8_t VERIFY = 0x20;
inline constexpr std::uint8_t CHANGE_REFERENCE = 0x24;
inline constexpr std::uint8_t RESET_RETRY = 0x2C;
inline constexpr std::uint8_t GENERATE_ASYMMETRIC = 0x47;
inline constexpr std::uint8_t AUTHENTICATE = 0x87;
inline constexpr std::uint8_t SEND_REMAINING = 0xC0;
inline constexpr std::uint8_t GET_DATA = 0xCB;
inline constexpr std::uint8_t SET_MGMKEY = 0xCF;
inline constexpr std::uint8_t PUT_DATA = 0xDB;
inline constexpr std::uint8_t APPLICATION = 0xE1;
inline constexpr std::uint8_t GET_VERSION = 0xE2;
inline constexpr std::uint8_t IMPORT_KEY = 0xE3;
inline constexpr std::uint8_t SET_CACHEDTIME = 0xEB;
inline constexpr std::uint8_t SET_BIOPOLICY = 0xED;
inline constexpr std::uint8_t ATTEST = 0xFB;
inline constexpr std::uint8_t RESET = 0xFC;
inline constexpr std::uint8_t SET_PIN_RETRIES = 0xFE;
inline constexpr std::uint8_t GET_MGMKEY = 0xFF;
}  // namespace INS

// The maker's fingerprint query ("has_fingerprint"): INS 0xFD, P2 0x84.
inline constexpr std::uint8_t INS_HAS_FINGERPRINT = 0xFD;

// Key references of VERIFY and CHANGE REFERENCE (P2).
inline constexpr std::uint8_t PIN = 0x80;
inline constexpr std::uint8_t PUK = 0x81;

enum class ALGO : std::uint8_t {
  TDES = 0x03,
  RSA1024 = 0x06,
  RSA2048 = 0x07,
  ECCP256 = 0x11,
  ECCP384 = 0x14,
  RSA3072 = 0x21,
  RSA4096 = 0x22,
};

// Names in the order the `-a` option lists them: TDES, RSA1024, RSA2048, RSA3072, RSA4096,
// ECCP256, ECCP384.
const std::vector<std::string>& algorithm_names();
// The algorithm of an upper-case name from algorithm_names().
std::optional<ALGO> algorithm_named(const std::string& name);

namespace SLOT {
inline constexpr std::uint8_t AUTHENTICATION = 0x9A;
inline constexpr std::uint8_t CARD_MANAGEMENT = 0x9B;
inline constexpr std::uint8_t SIGNATURE = 0x9C;
inline constexpr std::uint8_t KEY_MANAGEMENT = 0x9D;
inline constexpr std::uint8_t CARD_AUTH = 0x9E;
inline constexpr std::uint8_t RETIRED1 = 0x82;   // the n-th retired slot is 0x81 + n
inline constexpr std::uint8_t RETIRED20 = 0x95;
inline constexpr std::uint8_t ATTESTATION = 0xF9;
}  // namespace SLOT

// True for the SLOT values.
bool is_slot(unsigned value);
// A slot written as hexadecimal digits in any letter case ("9a", "9A", "82"); nothing when the
// text is not hexadecimal or not a SLOT value.
std::optional<std::uint8_t> parse_slot(const std::string& text);

namespace OBJ {
inline constexpr std::uint32_t CAPABILITY = 0x5FC107;
inline constexpr std::uint32_t CHUID = 0x5FC102;
inline constexpr std::uint32_t AUTHENTICATION = 0x5FC105;
inline constexpr std::uint32_t FINGERPRINTS = 0x5FC103;
inline constexpr std::uint32_t SECURITY = 0x5FC106;
inline constexpr std::uint32_t FACIAL = 0x5FC108;
inline constexpr std::uint32_t SIGNATURE = 0x5FC10A;
inline constexpr std::uint32_t KEY_MANAGEMENT = 0x5FC10B;
inline constexpr std::uint32_t KEY_HISTORY = 0x5FC10C;
inline constexpr std::uint32_t CARD_AUTH = 0x5FC101;
inline constexpr std::uint32_t RETIRED1 = 0x5FC10D;  // the n-th retired slot's object is 0x5FC10C + n
inline constexpr std::uint32_t IRIS = 0x5FC121;
inline constexpr std::uint32_t ATTESTATION = 0x5FFF01;
inline constexpr std::uint32_t DISCOVERY = 0x7E;
}  // namespace OBJ

// The certificate object of a slot. Failure "Slot 9b has no certificate object." for the
// management key's slot (and any value that is not a slot).
std::uint32_t object_from_slot(std::uint8_t slot);

namespace TAG {
inline constexpr unsigned DYN_AUTH = 0x7C;
inline constexpr unsigned OBJ_ID = 0x5C;
inline constexpr unsigned OBJ_DATA = 0x53;
inline constexpr unsigned CERTIFICATE = 0x70;
inline constexpr unsigned CERT_INFO = 0x71;
inline constexpr unsigned ALGO = 0x80;
inline constexpr unsigned PIN_POLICY = 0xAA;
inline constexpr unsigned BIO_POLICY = 0xBC;
inline constexpr unsigned LRC = 0xFE;
}  // namespace TAG

enum class PIN_POLICY : std::uint8_t { DEFAULT = 0, NEVER = 1, ONCE = 2, ALWAYS = 3 };
enum class BIO_POLICY : std::uint8_t { DEFAULT = 0, NEVER = 1, ALWAYS = 2, CACHED = 3 };

// DEFAULT, NEVER, ONCE, ALWAYS / DEFAULT, NEVER, ALWAYS, CACHED, and the member of a name.
const std::vector<std::string>& pin_policy_names();
const std::vector<std::string>& bio_policy_names();
std::optional<PIN_POLICY> pin_policy_named(const std::string& name);
std::optional<BIO_POLICY> bio_policy_named(const std::string& name);

// A value in the wrong format; the message never holds a secret.
class BadFormat : public Failure {
 public:
  BadFormat(const std::string& message, std::string bad_value) : Failure(message), bad_value_(std::move(bad_value)) {}
  const std::string& bad_value() const { return bad_value_; }

 private:
  std::string bad_value_;
};

// "Failed to parse certificate in slot 9a".
class InvalidCertificate : public Failure {
 public:
  explicit InvalidCertificate(std::uint8_t slot);
  std::uint8_t slot() const { return slot_; }

 private:
  std::uint8_t slot_;
};

// The PIN (or PUK) as UTF-8, padded with 0xFF to 8 bytes. BadFormat "PIN/PUK too large (max 8
// bytes, was N)" when longer.
SecretBytes pack_pin(const std::string& pin);
// True when the PIN has 6 to 8 characters (code points of its UTF-8 text).
bool valid_pin_length(const std::string& pin);

// The algorithm of a public key: RSA 1024/2048/3072/4096 bits, EC on P-256 or P-384. Failure
// "Unsupported key type: {}" for any other key.
ALGO algorithm_of(const EVP_PKEY* public_key);

// The key parts of a private key as IMPORT KEY takes them (01..05 for RSA, 06 for EC).
struct KeyData {
  ALGO algorithm;
  SecretBytes data;
};
// Failure "Certificate key length is not supported!" / "Certificate key type is not supported!".
KeyData get_key_data(const EVP_PKEY* private_key);

// The PIV application of an opened device (the CCID channel with the PIV applet selected).
class Piv {
 public:
  explicit Piv(ApduDevice& device) : device_(device) {}

  ApduDevice& device() { return device_; }

  // One command with chaining (CLA 0x10 parts of 255 bytes) and the 61xx remaining-bytes
  // rounds. Any failure of the exchange gives an empty answer and status 0x6F00.
  ApduResponse send_cmd(std::uint8_t ins, std::uint8_t p1 = 0, std::uint8_t p2 = 0,
                        std::span<const std::uint8_t> data = {});

  // VERIFY of the PIN; true when the key answered 9000. A missing PIN fails the operation
  // (Failure "PIN is required.").
  bool verify_pin(const std::optional<std::string>& pin);

  // PIN verification, then the management key's 3DES challenge-response in both directions.
  // False when the PIN was refused; Failure/BadFormat as the protocol says.
  bool ensure_authenticated(const std::optional<std::string>& pin, std::span<const std::uint8_t> management_key);

  // GET DATA of an object: the value of the 53 (or 7E) element. Failure "Failed to export
  // certificate data!" / "Wrong tag in response data!".
  Bytes get_data(std::uint32_t object_id);
  // The same check on an answer already received.
  static Bytes get_data(const ApduResponse& answer);
  // PUT DATA: 5C id 53 data. Failure "Failed to import certificate data!".
  void put_data(std::uint32_t object_id, std::span<const std::uint8_t> data);

  // GENERATE ASYMMETRIC KEY PAIR; the public key (null for TDES). Failure "Failed to generate
  // key pair!" or the TLV codec's message.
  ossl::Pkey generate_key(std::uint8_t slot, ALGO algorithm, PIN_POLICY pin_policy, BIO_POLICY bio_policy);

  // IMPORT KEY; the algorithm. Failure "Failed to import certificate private key!".
  ALGO put_private_key(std::uint8_t slot, const EVP_PKEY* private_key, PIN_POLICY pin_policy, BIO_POLICY bio_policy);

  // A signature made on the key: SHA-256 of the message, EMSA-PKCS1-v1_5 for RSA; for EC the
  // key's DER-encoded ECDSA signature. The PIN is verified first.
  Bytes sign(std::uint8_t slot, const std::optional<std::string>& pin, ALGO algorithm,
             std::span<const std::uint8_t> message);
  // GENERAL AUTHENTICATE on a prepared input, checked against the algorithm's input length
  // (BadFormat "Input has invalid length for algorithm N").
  Bytes sign_raw(std::uint8_t slot, ALGO algorithm, std::span<const std::uint8_t> input);

 private:
  ApduDevice& device_;
};

// The public key in a GENERATE ASYMMETRIC answer (7F49 { 81 modulus, 82 exponent } or
// 7F49 { 86 point }); null for TDES. Failure for a wrong tag or a malformed key.
ossl::Pkey public_key_from_answer(ALGO algorithm, std::span<const std::uint8_t> answer);

}  // namespace varkel::piv
