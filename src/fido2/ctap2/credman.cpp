/*
 * Lists, deletes and updates the credentials stored on a key through Ctap2's credential management
 * command. Each sub-command is built by request(), which adds the PIN/UV parameter when asked, and
 * sent by call(), which hands back a map. The two enumerations share one pattern: a begin request
 * returns the first entry together with the total, then next requests fetch the others one at a
 * time. The next requests name no position, so the key tracks it and other commands should not
 * come in between.
 */
#include "fido2/ctap2/credman.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/failure.hpp"
#include "base/i18n.hpp"
#include "base/secret.hpp"

namespace varkel::fido2 {

namespace {

using cbor::Value;

// More relying parties or credentials than any key stores: an answer announcing more is
// refused rather than walked with as many requests.
constexpr std::uint64_t MAX_ENUMERATED = 4096;

bool has_version(const Info& info, const char* version) {
  return std::find(info.versions.begin(), info.versions.end(), version) != info.versions.end();
}

// A reply without content becomes an empty map, which suits sub-commands that return nothing, such
// as deletion. Any other non-map reply is refused, so callers can use find() on the result.
Value answer_of(std::optional<Value> answer) {
  if (!answer) return Value::map();
  if (!answer->is_map()) throw MalformedAnswer(_("Malformed answer: credential management answer is not a map"));
  return std::move(*answer);
}

// The count under `key` of a first enumeration answer, checked against MAX_ENUMERATED.
std::uint64_t count_of(const Value& first, std::int64_t key, const char* what) {
  const Value* n = first.find(Value(key));
  if (n == nullptr || !n->is_int() || n->as_integer().negative) {
    throw MalformedAnswer(_("Malformed answer: no number of ") + what);
  }
  // The total comes from the key and sets how many requests the loops send, so it is bounded
  // before any loop starts: 4096 passes, 4097 throws.
  if (n->as_integer().arg > MAX_ENUMERATED) {
    throw MalformedAnswer(_("Malformed answer: ") + std::to_string(n->as_integer().arg) + " " + what);
  }
  return n->as_integer().arg;
}

// CTAP reports an empty store as an error, not as a total of zero. Both enumerations use this test
// to turn that case into an empty list.
bool no_credentials(const CtapError& e) { return e.code() == ERR::NO_CREDENTIALS; }

}  // namespace

// The option credMgmt must be present and true. Otherwise the key needs both the FIDO_2_1_PRE
// version and a true credentialMgmtPreview.
bool CredentialManagement::is_supported(const Info& info) {
  if (info.option("credMgmt").value_or(false)) return true;
  return has_version(info, "FIDO_2_1_PRE") && info.option("credentialMgmtPreview").value_or(false);
}

CredentialManagement::CredentialManagement(Ctap2& ctap, std::shared_ptr<const PinProtocolV1> pin_uv_protocol,
                                           Bytes pin_uv_token)
    : ctap_(ctap), protocol_(std::move(pin_uv_protocol)), token_(std::move(pin_uv_token)) {
  if (!is_supported(ctap_.info())) throw Failure(_("Authenticator does not support Credential Management"));
}

// Clears the token held by this object before its memory is released.
CredentialManagement::~CredentialManagement() { wipe(token_.data(), token_.size()); }

CredentialMgmtRequest CredentialManagement::request(std::uint64_t sub_cmd, const std::optional<Value>& params,
                                                    bool auth) const {
  CredentialMgmtRequest r{.sub_cmd = sub_cmd, .sub_cmd_params = params};
  if (auth && protocol_) {
    // Unlike the bio enrollment message, this one has no modality byte: it is the sub-command
    // byte, then the CBOR of the params if there are any. The key recomputes it from what it
    // receives, so the params sent must encode to these same bytes.
    Bytes message{static_cast<std::uint8_t>(sub_cmd)};
    if (params) {
      const Bytes p = cbor::encode(*params);
      message.insert(message.end(), p.begin(), p.end());
    }
    r.pin_uv_protocol = protocol_->version();
    r.pin_uv_param = protocol_->authenticate(token_, message);
  }
  return r;
}

Value CredentialManagement::call(std::uint64_t sub_cmd, const std::optional<Value>& params, bool auth) {
  return answer_of(ctap_.credential_mgmt(request(sub_cmd, params, auth)));
}

Value CredentialManagement::get_metadata() { return call(CMD::GET_CREDS_METADATA); }

Value CredentialManagement::enumerate_rps_begin() { return call(CMD::ENUMERATE_RPS_BEGIN); }

// Sent without authentication and without params: it continues the listing that
// enumerate_rps_begin() opened, so it makes sense only after that call.
Value CredentialManagement::enumerate_rps_next() { return call(CMD::ENUMERATE_RPS_NEXT, std::nullopt, false); }

std::vector<Value> CredentialManagement::enumerate_rps() {
  std::vector<Value> rps;
  Value first;
  try {
    first = enumerate_rps_begin();
  } catch (const CtapError& e) {
    if (no_credentials(e)) return rps;
    throw;
  }
  const std::uint64_t n = count_of(first, RESULT::TOTAL_RPS, "relying parties");
  // With a total of zero the first answer describes no relying party, so it must not be pushed as
  // an entry.
  if (n == 0) return rps;
  rps.push_back(std::move(first));
  // Starts at 1 because the begin answer already is the first entry: a total of 3 takes two more
  // requests. If one of them fails, the exception drops the partial list.
  for (std::uint64_t i = 1; i < n; ++i) rps.push_back(enumerate_rps_next());
  return rps;
}

Value CredentialManagement::enumerate_creds_begin(const Bytes& rp_id_hash) {
  Value params = Value::map();
  params.set(Value(PARAM::RP_ID_HASH), Value(rp_id_hash));
  return call(CMD::ENUMERATE_CREDS_BEGIN, params);
}

Value CredentialManagement::enumerate_creds_next() { return call(CMD::ENUMERATE_CREDS_NEXT, std::nullopt, false); }

std::vector<Value> CredentialManagement::enumerate_creds(const Bytes& rp_id_hash) {
  std::vector<Value> creds;
  Value first;
  try {
    first = enumerate_creds_begin(rp_id_hash);
  } catch (const CtapError& e) {
    if (no_credentials(e)) return creds;
    throw;
  }
  // An answer without a total is taken as a single credential, so nothing more is requested. A
  // total that is present goes through count_of() and its limit.
  const std::uint64_t n =
      first.find(Value(RESULT::TOTAL_CREDENTIALS)) ? count_of(first, RESULT::TOTAL_CREDENTIALS, "credentials") : 1;
  creds.push_back(std::move(first));
  for (std::uint64_t i = 1; i < n; ++i) creds.push_back(enumerate_creds_next());
  return creds;
}

void CredentialManagement::delete_cred(const Value& cred_id) {
  Value params = Value::map();
  // cred_id goes in unchanged as a CBOR value, so it must already have the form the key expects
  // for a credential ID.
  params.set(Value(PARAM::CREDENTIAL_ID), cred_id);
  call(CMD::DELETE_CREDENTIAL, params);
}

void CredentialManagement::update_user_info(const Value& cred_id, const Value& user_info) {
  Value params = Value::map();
  params.set(Value(PARAM::CREDENTIAL_ID), cred_id);
  params.set(Value(PARAM::USER), user_info);
  call(CMD::UPDATE_USER_INFO, params);
}

}  // namespace varkel::fido2
