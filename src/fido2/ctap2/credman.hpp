#pragma once
// authenticatorCredentialManagement: the resident-credential metadata, the relying parties
// with resident credentials and the credentials of each, deleting a credential and updating
// its user entity. Requests that need it carry a pinUvAuthParam made with the PIN/UV auth
// token given at construction.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fido2/cbor.hpp"
#include "fido2/ctap2/base.hpp"
#include "fido2/ctap2/pin.hpp"

namespace varkel::fido2 {

class CredentialManagement {
 public:
  struct CMD {
    static constexpr std::uint64_t GET_CREDS_METADATA = 0x01;
    static constexpr std::uint64_t ENUMERATE_RPS_BEGIN = 0x02;
    static constexpr std::uint64_t ENUMERATE_RPS_NEXT = 0x03;
    static constexpr std::uint64_t ENUMERATE_CREDS_BEGIN = 0x04;
    static constexpr std::uint64_t ENUMERATE_CREDS_NEXT = 0x05;
    static constexpr std::uint64_t DELETE_CREDENTIAL = 0x06;
    static constexpr std::uint64_t UPDATE_USER_INFO = 0x07;
  };
  struct PARAM {
    static constexpr std::int64_t RP_ID_HASH = 1;
    static constexpr std::int64_t CREDENTIAL_ID = 2;
    static constexpr std::int64_t USER = 3;
  };
  struct RESULT {
    static constexpr std::int64_t EXISTING_CRED_COUNT = 1;
    static constexpr std::int64_t MAX_REMAINING_COUNT = 2;
    static constexpr std::int64_t RP = 3;
    static constexpr std::int64_t RP_ID_HASH = 4;
    static constexpr std::int64_t TOTAL_RPS = 5;
    static constexpr std::int64_t USER = 6;
    static constexpr std::int64_t CREDENTIAL_ID = 7;
    static constexpr std::int64_t PUBLIC_KEY = 8;
    static constexpr std::int64_t TOTAL_CREDENTIALS = 9;
    static constexpr std::int64_t CRED_PROTECT = 10;
    static constexpr std::int64_t LARGE_BLOB_KEY = 11;
  };

  // Fails with "Authenticator does not support Credential Management" (nothing sent) when the
  // key has neither "credMgmt" nor the 2.1 preview with "credentialMgmtPreview".
  CredentialManagement(Ctap2& ctap, std::shared_ptr<const PinProtocolV1> pin_uv_protocol, Bytes pin_uv_token);
  ~CredentialManagement();
  CredentialManagement(const CredentialManagement&) = delete;
  CredentialManagement& operator=(const CredentialManagement&) = delete;

  static bool is_supported(const Info& info);

  // Answer maps, keyed by RESULT.
  cbor::Value get_metadata();
  cbor::Value enumerate_rps_begin();
  cbor::Value enumerate_rps_next();
  // Every relying party with resident credentials; none: an empty list.
  std::vector<cbor::Value> enumerate_rps();
  cbor::Value enumerate_creds_begin(const Bytes& rp_id_hash);
  cbor::Value enumerate_creds_next();
  // Every credential of one relying party; none: an empty list.
  std::vector<cbor::Value> enumerate_creds(const Bytes& rp_id_hash);
  // cred_id: a credential descriptor map {"id": bytes, "type": text}.
  void delete_cred(const cbor::Value& cred_id);
  void update_user_info(const cbor::Value& cred_id, const cbor::Value& user_info);

  // The request an authenticated sub-command sends: its pinUvAuthParam covers the sub-command
  // byte followed by the CBOR of params.
  CredentialMgmtRequest request(std::uint64_t sub_cmd, const std::optional<cbor::Value>& params, bool auth) const;

 private:
  cbor::Value call(std::uint64_t sub_cmd, const std::optional<cbor::Value>& params = std::nullopt, bool auth = true);

  Ctap2& ctap_;
  std::shared_ptr<const PinProtocolV1> protocol_;
  Bytes token_;
};

}  // namespace varkel::fido2
