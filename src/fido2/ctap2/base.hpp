#pragma once
// The CTAP2 command layer: one authenticator command per CTAPHID CBOR message, the
// status byte and the canonical form of every answer checked, and the answers parsed
// into records (authenticatorGetInfo, authenticator data, attestation objects and
// assertions).
//
// Everything an authenticator sends is untrusted: records check the kind of every
// field they read and fail with a Failure (a malformed answer) otherwise.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fido2/cbor.hpp"
#include "fido2/cose.hpp"
#include "fido2/ctap.hpp"
#include "base/failure.hpp"

namespace varkel::fido2 {

namespace hid {
class CtapHidDevice;
}

// An answer that does not have the shape its command promises.
class MalformedAnswer : public Failure {
 public:
  explicit MalformedAnswer(const std::string& what) : Failure(what) {}
};

// The parsed answer of authenticatorGetInfo.
class Info {
 public:
  enum class KEY : std::uint8_t {
    VERSIONS = 0x01,
    EXTENSIONS = 0x02,
    AAGUID = 0x03,
    OPTIONS = 0x04,
    MAX_MSG_SIZE = 0x05,
    PIN_UV_PROTOCOLS = 0x06,
    MAX_CREDS_IN_LIST = 0x07,
    MAX_CRED_ID_LENGTH = 0x08,
    TRANSPORTS = 0x09,
    ALGORITHMS = 0x0A,
    MAX_LARGE_BLOB = 0x0B,
    FORCE_PIN_CHANGE = 0x0C,
    MIN_PIN_LENGTH = 0x0D,
    FIRMWARE_VERSION = 0x0E,
    MAX_CRED_BLOB_LENGTH = 0x0F,
    MAX_RPIDS_FOR_MIN_PIN = 0x10,
    PREFERRED_PLATFORM_UV_ATTEMPTS = 0x11,
    UV_MODALITY = 0x12,
    CERTIFICATIONS = 0x13,
    REMAINING_DISC_CREDS = 0x14,
  };
  // Member name of a known key ("VERSIONS"), or nullptr.
  static const char* key_name(std::uint64_t key);

  // Parses the CBOR bytes of a getInfo answer (a map with integer keys).
  static Info from_bytes(std::span<const std::uint8_t> data);
  // Builds an Info from its first ten members, encoded as a map with keys 1 to 10.
  static Info create(std::vector<std::string> versions, std::vector<std::string> extensions = {},
                     Bytes aaguid = Bytes(16, 0), std::vector<std::pair<std::string, bool>> options = {},
                     std::uint64_t max_msg_size = 1024, std::vector<std::uint64_t> pin_uv_protocols = {},
                     std::optional<std::uint64_t> max_creds_in_list = std::nullopt,
                     std::optional<std::uint64_t> max_cred_id_length = std::nullopt,
                     std::vector<std::string> transports = {}, std::optional<cbor::Value> algorithms = std::nullopt);

  std::vector<std::string> versions;
  std::vector<std::string> extensions;
  Bytes aaguid;
  std::vector<std::pair<std::string, bool>> options;  // in the order the key sent them
  std::uint64_t max_msg_size = 1024;
  std::vector<std::uint64_t> pin_uv_protocols;
  std::optional<std::uint64_t> max_creds_in_list;
  std::optional<std::uint64_t> max_cred_id_length;
  std::vector<std::string> transports;
  std::optional<cbor::Value> algorithms;
  std::optional<std::uint64_t> max_large_blob;
  bool force_pin_change = false;
  std::uint64_t min_pin_length = 4;
  std::optional<std::uint64_t> firmware_version;
  std::optional<std::uint64_t> max_cred_blob_length;
  std::uint64_t max_rpids_for_min_pin = 0;
  std::optional<std::uint64_t> uv_modality;
  cbor::Value certifications = cbor::Value::map();
  std::optional<std::uint64_t> remaining_disc_creds;

  // The option's value, or nothing when the key did not report it.
  std::optional<bool> option(const std::string& name) const;
  bool has_option(const std::string& name) const { return option(name).has_value(); }

  // The bytes the Info was parsed from, and the decoded map in the key's order.
  const Bytes& raw() const { return raw_; }
  const cbor::Value& data() const { return data_; }

  // The map in record notation, known keys written <NAME: 0xNN>:
  // {<VERSIONS: 0x01>: ['FIDO_2_0'], <AAGUID: 0x03>: b'...', 21: 5}
  std::string repr() const;
  // The map as a JSON object, every key as its decimal text: {"1": ["FIDO_2_0"], "3": "..."}.
  std::string json() const;

 private:
  Bytes raw_;
  cbor::Value data_ = cbor::Value::map();
};

// Record text of a CBOR value in the notation of result records ('text', b'..', True, [..], {k: v}).
std::string record_text(const cbor::Value& value);
// The same in JSON (bytes as lower-case hexadecimal text, like base's Value::json).
std::string record_json(const cbor::Value& value);
// A map key as a JSON object key: a text as itself, bytes as their hexadecimal text, any other key
// as the text of its JSON value (an integer in decimal).
std::string json_key(const cbor::Value& key);

// WebAuthn attested credential data.
class AttestedCredentialData {
 public:
  // One from the front of data, and the bytes after it.
  static std::pair<AttestedCredentialData, Bytes> unpack_from(std::span<const std::uint8_t> data);
  // Exactly one; bytes after the public key fail with "Wrong length".
  static AttestedCredentialData parse(std::span<const std::uint8_t> data);
  static AttestedCredentialData create(std::span<const std::uint8_t> aaguid,
                                       std::span<const std::uint8_t> credential_id, const cbor::Value& public_key);

  Bytes aaguid;
  Bytes credential_id;
  std::shared_ptr<const CoseKey> public_key;
  const Bytes& raw() const { return raw_; }

 private:
  Bytes raw_;
};

// WebAuthn authenticator data.
class AuthenticatorData {
 public:
  enum FLAG : std::uint8_t { USER_PRESENT = 0x01, USER_VERIFIED = 0x04, ATTESTED = 0x40, EXTENSION_DATA = 0x80 };

  static AuthenticatorData parse(std::span<const std::uint8_t> data);
  static AuthenticatorData create(std::span<const std::uint8_t> rp_id_hash, std::uint8_t flags, std::uint32_t counter,
                                  std::span<const std::uint8_t> credential_data = {},
                                  const std::optional<cbor::Value>& extensions = std::nullopt);

  Bytes rp_id_hash;
  std::uint8_t flags = 0;
  std::uint32_t counter = 0;
  std::optional<AttestedCredentialData> credential_data;
  std::optional<cbor::Value> extensions;

  bool is_user_present() const { return (flags & USER_PRESENT) != 0; }
  bool is_user_verified() const { return (flags & USER_VERIFIED) != 0; }
  bool is_attested() const { return (flags & ATTESTED) != 0; }
  bool has_extension_data() const { return (flags & EXTENSION_DATA) != 0; }
  const Bytes& raw() const { return raw_; }

 private:
  Bytes raw_;
};

// The answer of authenticatorMakeCredential.
class AttestationObject {
 public:
  enum class KEY : std::uint8_t { FMT = 1, AUTH_DATA = 2, ATT_STMT = 3, EP_ATT = 4, LARGE_BLOB_KEY = 5 };

  // Keys as integers or as the WebAuthn names (fmt, authData, attStmt, epAtt, largeBlobKey).
  static AttestationObject from_value(const cbor::Value& map);
  static AttestationObject from_bytes(std::span<const std::uint8_t> data);

  std::string fmt;
  AuthenticatorData auth_data;
  cbor::Value att_statement = cbor::Value::map();
  std::optional<cbor::Value> ep_att;
  std::optional<cbor::Value> large_blob_key;

  cbor::Value with_int_keys() const;
  cbor::Value with_string_keys() const;
};

// One answer of authenticatorGetAssertion / authenticatorGetNextAssertion.
class AssertionResponse {
 public:
  enum class KEY : std::uint8_t {
    CREDENTIAL = 1,
    AUTH_DATA = 2,
    SIGNATURE = 3,
    USER = 4,
    N_CREDS = 5,
    USER_SELECTED = 6,
    LARGE_BLOB_KEY = 7
  };

  static AssertionResponse from_value(const cbor::Value& map);
  static AssertionResponse from_bytes(std::span<const std::uint8_t> data);

  std::optional<cbor::Value> credential;
  AuthenticatorData auth_data;
  Bytes signature;
  std::optional<cbor::Value> user;
  std::optional<std::uint64_t> number_of_credentials;
  bool user_selected = false;
  std::optional<cbor::Value> large_blob_key;

  // Checks the signature over the authenticator data followed by client_param.
  void verify(std::span<const std::uint8_t> client_param, const CoseKey& public_key) const;
};

// Builds a request map: the n-th parameter gets key n; absent parameters are left out.
cbor::Value args(std::initializer_list<std::optional<cbor::Value>> params);

// The parameters of authenticatorClientPIN, by their CTAP names; absent members are left out.
// Written with designated initializers: {.pin_uv_protocol = 2, .sub_cmd = CMD::SET_PIN, ...}.
struct ClientPinRequest {
  std::uint64_t pin_uv_protocol = 0;
  std::uint64_t sub_cmd = 0;
  std::optional<cbor::Value> key_agreement = std::nullopt;
  std::optional<Bytes> pin_uv_param = std::nullopt;
  std::optional<Bytes> new_pin_enc = std::nullopt;
  std::optional<Bytes> pin_hash_enc = std::nullopt;
  std::optional<std::uint64_t> permissions = std::nullopt;
  std::optional<std::string> permissions_rpid = std::nullopt;
};

// The parameters of authenticatorCredentialManagement (final or preview command).
struct CredentialMgmtRequest {
  std::uint64_t sub_cmd = 0;
  std::optional<cbor::Value> sub_cmd_params = std::nullopt;
  std::optional<std::uint64_t> pin_uv_protocol = std::nullopt;
  std::optional<Bytes> pin_uv_param = std::nullopt;
};

// The parameters of authenticatorBioEnrollment (final or preview command).
struct BioEnrollmentRequest {
  std::optional<std::uint64_t> modality = std::nullopt;
  std::optional<std::uint64_t> sub_cmd = std::nullopt;
  std::optional<cbor::Value> sub_cmd_params = std::nullopt;
  std::optional<std::uint64_t> pin_uv_protocol = std::nullopt;
  std::optional<Bytes> pin_uv_param = std::nullopt;
  std::optional<bool> get_modality = std::nullopt;
};

class Ctap2 {
 public:
  enum class CMD : std::uint8_t {
    MAKE_CREDENTIAL = 0x01,
    GET_ASSERTION = 0x02,
    GET_INFO = 0x04,
    CLIENT_PIN = 0x06,
    RESET = 0x07,
    GET_NEXT_ASSERTION = 0x08,
    BIO_ENROLLMENT = 0x09,
    CREDENTIAL_MGMT = 0x0A,
    SELECTION = 0x0B,
    LARGE_BLOBS = 0x0C,
    CONFIG = 0x0D,
    BIO_ENROLLMENT_PRE = 0x40,
    CREDENTIAL_MGMT_PRE = 0x41,
  };

  // The CTAPHID capability bit that says the device speaks CTAP2.
  static constexpr std::uint8_t CAPABILITY_CBOR = 0x04;
  // SELECT of the FIDO application, sent as a CTAPHID MSG before getInfo.
  static const Bytes SELECT_FIDO;

  // Binds to a device whose CTAPHID capability flags are `capabilities`: checks the CBOR
  // bit, then reads and caches the Info. The device must outlive this object.
  Ctap2(CtapDevice& device, std::uint8_t capabilities, bool strict_cbor = true);
  explicit Ctap2(hid::CtapHidDevice& device, bool strict_cbor = true);

  CtapDevice& device() { return device_; }
  // The Info read at construction; never refreshed.
  const Info& info() const { return info_; }

  // Sends one command; the payload of the answer after the status and canonical-form
  // checks, or nothing for a status-only answer.
  std::optional<Bytes> send_cbor_raw(std::uint8_t cmd, const std::optional<cbor::Value>& data = std::nullopt,
                                     const CancelEvent* event = nullptr, const KeepaliveCallback& on_keepalive = {});
  // The same, decoded.
  std::optional<cbor::Value> send_cbor(std::uint8_t cmd, const std::optional<cbor::Value>& data = std::nullopt,
                                       const CancelEvent* event = nullptr, const KeepaliveCallback& on_keepalive = {});

  // A fresh Info (the cached one stays).
  Info get_info();

  std::optional<cbor::Value> client_pin(const ClientPinRequest& request, const CancelEvent* event = nullptr,
                                        const KeepaliveCallback& on_keepalive = {});
  void reset(const CancelEvent* event = nullptr, const KeepaliveCallback& on_keepalive = {});
  AttestationObject make_credential(const Bytes& client_data_hash, const cbor::Value& rp, const cbor::Value& user,
                                    const cbor::Value& key_params,
                                    const std::optional<cbor::Value>& exclude_list = std::nullopt,
                                    const std::optional<cbor::Value>& extensions = std::nullopt,
                                    const std::optional<cbor::Value>& options = std::nullopt,
                                    const std::optional<Bytes>& pin_uv_param = std::nullopt,
                                    std::optional<std::uint64_t> pin_uv_protocol = std::nullopt,
                                    const CancelEvent* event = nullptr, const KeepaliveCallback& on_keepalive = {});
  AssertionResponse get_assertion(const std::string& rp_id, const Bytes& client_data_hash,
                                  const std::optional<cbor::Value>& allow_list = std::nullopt,
                                  const std::optional<cbor::Value>& extensions = std::nullopt,
                                  const std::optional<cbor::Value>& options = std::nullopt,
                                  const std::optional<Bytes>& pin_uv_param = std::nullopt,
                                  std::optional<std::uint64_t> pin_uv_protocol = std::nullopt,
                                  const CancelEvent* event = nullptr, const KeepaliveCallback& on_keepalive = {});
  AssertionResponse get_next_assertion();
  std::vector<AssertionResponse> get_assertions(const std::string& rp_id, const Bytes& client_data_hash,
                                                const std::optional<cbor::Value>& allow_list = std::nullopt,
                                                const std::optional<cbor::Value>& extensions = std::nullopt,
                                                const std::optional<cbor::Value>& options = std::nullopt,
                                                const std::optional<Bytes>& pin_uv_param = std::nullopt,
                                                std::optional<std::uint64_t> pin_uv_protocol = std::nullopt,
                                                const CancelEvent* event = nullptr,
                                                const KeepaliveCallback& on_keepalive = {});
  std::optional<cbor::Value> credential_mgmt(const CredentialMgmtRequest& request);
  std::optional<cbor::Value> bio_enrollment(const BioEnrollmentRequest& request, const CancelEvent* event = nullptr,
                                            const KeepaliveCallback& on_keepalive = {});
  void selection(const CancelEvent* event = nullptr, const KeepaliveCallback& on_keepalive = {});
  std::optional<cbor::Value> large_blobs(std::optional<std::uint64_t> offset,
                                         std::optional<std::uint64_t> get = std::nullopt,
                                         const std::optional<Bytes>& set = std::nullopt,
                                         std::optional<std::uint64_t> length = std::nullopt,
                                         const std::optional<Bytes>& pin_uv_param = std::nullopt,
                                         std::optional<std::uint64_t> pin_uv_protocol = std::nullopt);
  std::optional<cbor::Value> config(std::uint64_t sub_cmd,
                                    const std::optional<cbor::Value>& sub_cmd_params = std::nullopt,
                                    std::optional<std::uint64_t> pin_uv_protocol = std::nullopt,
                                    const std::optional<Bytes>& pin_uv_param = std::nullopt);

  // The command codes credential management and bio enrollment use with this key.
  std::uint8_t credential_mgmt_cmd() const;
  std::uint8_t bio_enrollment_cmd() const;

 private:
  CtapDevice& device_;
  bool strict_cbor_;
  Info info_;
};

using CTAP2 = Ctap2;

}  // namespace varkel::fido2
