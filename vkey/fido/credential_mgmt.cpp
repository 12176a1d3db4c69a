// Credential management (0x0A, and the preview command 0x41): metadata, enumerating
// RPs and their resident credentials, deleting a credential, updating its user.
#include <algorithm>

#include "vkey/fido/state.hpp"

namespace varkel::vkey::fido {

namespace {

// The range check in credential_mgmt relies on these being consecutive, from metadata to updating
// the user.
constexpr uint64_t GET_CREDS_METADATA = 0x01, ENUMERATE_RPS_BEGIN = 0x02, ENUMERATE_RPS_NEXT = 0x03,
                   ENUMERATE_CREDENTIALS_BEGIN = 0x04, ENUMERATE_CREDENTIALS_NEXT = 0x05, DELETE_CREDENTIAL = 0x06,
                   UPDATE_USER_INFORMATION = 0x07;

// The id of the credential descriptor at `key` of the sub-command's parameters.
Bytes descriptor_id(const Value* params, int64_t key) {
  if (!params) refuse(status::MISSING_PARAMETER);
  const Value* d = field(*params, key);
  if (!d) refuse(status::MISSING_PARAMETER);
  if (!d->is_map()) refuse(status::CBOR_UNEXPECTED_TYPE);
  const Value* id = text_field(*d, "id");
  if (!id) refuse(status::MISSING_PARAMETER);
  if (!id->is_bytes()) refuse(status::CBOR_UNEXPECTED_TYPE);
  return id->as_bytes();
}

}  // namespace

Bytes Authenticator::State::credential_mgmt(uint8_t cmd, const Value& req) {
  const bool preview = cmd == CMD_CREDENTIAL_MGMT_PRE;
  // Without clientPIN no token can be issued, so the command is refused even if the profile turns
  // credential management on.
  if (!(preview ? profile.cred_mgmt_preview : profile.cred_mgmt) || !profile.client_pin)
    refuse(status::INVALID_COMMAND);
  const uint64_t sub = as_unsigned(required_of(req, 1, Value::Kind::Integer));
  const Value* params = optional_of(req, 2, Value::Kind::Map);
  if (sub < GET_CREDS_METADATA || sub > UPDATE_USER_INFORMATION) refuse(status::INVALID_SUBCOMMAND);

  // NEXT requests carry no authentication: they continue the enumeration begun just before.
  if (sub == ENUMERATE_RPS_NEXT || sub == ENUMERATE_CREDENTIALS_NEXT) return enumerate_next(sub);
  // Any other sub-command ends a running enumeration, even if its token is then refused. A
  // deletion between two NEXT requests therefore makes the second answer NOT_ALLOWED instead of
  // walking an outdated list.
  enumeration.reset();

  // Everything else is authenticated with the token over subCommand || subCommandParams.
  check_management_auth(req, 4, 3, Bytes{static_cast<uint8_t>(sub)}, params, preview ? 0 : PERM_CM);
  switch (sub) {
    case GET_CREDS_METADATA:
      return creds_metadata(preview);
    case ENUMERATE_RPS_BEGIN:
      return enumerate_rps_begin(preview);
    case ENUMERATE_CREDENTIALS_BEGIN:
      return enumerate_credentials_begin(params);
    case DELETE_CREDENTIAL:
      return delete_credential(params);
    case UPDATE_USER_INFORMATION:
      return update_user_information(params);
    default:
      refuse(status::INVALID_SUBCOMMAND);
  }
}

Bytes Authenticator::State::enumerate_next(uint64_t sub) {
  // A NEXT of the wrong kind also throws the enumeration away, so the platform has to begin again.
  if (!enumeration || enumeration->next_sub != sub || enumeration->items.empty()) {
    enumeration.reset();
    refuse(status::NOT_ALLOWED);
  }
  // Copied because the erase destroys the front element. The list holds just RP hashes or
  // credential ids, and the entry is built from creds at the time of the call, without the total
  // that the first answer carried.
  Bytes item = enumeration->items.front();
  enumeration->items.erase(enumeration->items.begin());
  if (enumeration->items.empty()) enumeration.reset();
  return with_status(sub == ENUMERATE_RPS_NEXT ? rp_entry(item, std::nullopt) : cred_entry(item, std::nullopt));
}

// A token bound to an RP manages that RP's credentials only.
void Authenticator::State::check_rp_bound(const Bytes& rp_hash) const {
  // Credentials store the hash and the token the RP's text, so the text is hashed to compare. An
  // unbound token passes for every RP.
  if (token_rp && sha256_of(*token_rp) != rp_hash) refuse(status::PIN_AUTH_INVALID);
}

Bytes Authenticator::State::creds_metadata(bool preview) const {
  // The counts span all RPs, so a token bound to one may not read them, except through the preview
  // command.
  if (token_rp && !preview) refuse(status::PIN_AUTH_INVALID);
  Map out;
  out.emplace_back(1, resident_count());
  out.emplace_back(2, resident_remaining());
  return with_status(Value(std::move(out)));
}

Bytes Authenticator::State::enumerate_rps_begin(bool preview) {
  if (token_rp && !preview) refuse(status::PIN_AUTH_INVALID);
  std::vector<Bytes> rps;
  // Collects each RP once, in storage order. Credentials for A, B, A give the list A, B: A is
  // answered now with a total of 2, and B is kept for the NEXT request.
  for (const Credential& c : creds)
    if (c.resident && std::find(rps.begin(), rps.end(), c.rp_id_hash) == rps.end()) rps.push_back(c.rp_id_hash);
  if (rps.empty()) refuse(status::NO_CREDENTIALS);
  Value first = rp_entry(rps.front(), rps.size());
  if (rps.size() > 1) enumeration = Enumeration{ENUMERATE_RPS_NEXT, std::vector<Bytes>(rps.begin() + 1, rps.end())};
  return with_status(first);
}

Bytes Authenticator::State::enumerate_credentials_begin(const Value* params) {
  if (!params) refuse(status::MISSING_PARAMETER);
  const Bytes& hash = required_of(*params, 1, Value::Kind::Bytes).as_bytes();
  // Checked before the search, so a token bound to another RP gets PIN_AUTH_INVALID whether or not
  // this RP has credentials.
  check_rp_bound(hash);
  std::vector<Bytes> ids;
  for (const Credential& c : creds)
    if (c.resident && c.rp_id_hash == hash) ids.push_back(c.id);
  if (ids.empty()) refuse(status::NO_CREDENTIALS);
  Value first = cred_entry(ids.front(), ids.size());
  // With a single credential nothing is stored, and a NEXT request is refused.
  if (ids.size() > 1)
    enumeration = Enumeration{ENUMERATE_CREDENTIALS_NEXT, std::vector<Bytes>(ids.begin() + 1, ids.end())};
  return with_status(first);
}

Bytes Authenticator::State::delete_credential(const Value* params) {
  const Bytes id = descriptor_id(params, 2);
  const Credential* c = resident_by_id(id);
  if (!c) refuse(status::NO_CREDENTIALS);
  check_rp_bound(c->rp_id_hash);
  // c points into creds and is invalid once this runs, so the binding check has to come first.
  std::erase_if(creds, [&](const Credential& x) { return x.resident && x.id == id; });
  return {status::OK};
}

Bytes Authenticator::State::update_user_information(const Value* params) {
  const Bytes id = descriptor_id(params, 2);
  // descriptor_id has already refused absent parameters, so params can be dereferenced here.
  const Value& user = required_of(*params, 3, Value::Kind::Map);
  const Value* user_id = text_field(user, "id");
  if (!user_id) refuse(status::MISSING_PARAMETER);
  if (!user_id->is_bytes()) refuse(status::CBOR_UNEXPECTED_TYPE);
  check_user_texts(user);
  for (Credential& c : creds) {
    if (!c.resident || c.id != id) continue;
    check_rp_bound(c.rp_id_hash);
    // The user id identifies the account and cannot be changed this way; a different one is
    // refused.
    if (c.user_id != user_id->as_bytes()) refuse(status::INVALID_PARAMETER);
    // The whole entity is replaced, not merged: if the new map has a name but no displayName, a
    // stored displayName is gone.
    c.user = user;
    return {status::OK};
  }
  refuse(status::NO_CREDENTIALS);
}

Value Authenticator::State::rp_entry(const Bytes& rp_hash, std::optional<size_t> total) const {
  const Credential* c = nullptr;
  // The loop runs to the end on purpose of its result: among several credentials of one RP, the
  // last stored supplies the RP entity.
  for (const Credential& x : creds)
    if (x.resident && x.rp_id_hash == rp_hash) c = &x;
  if (!c) refuse(status::NO_CREDENTIALS);
  Map out;
  out.emplace_back(3, c->rp);
  out.emplace_back(4, c->rp_id_hash);
  if (total) out.emplace_back(5, *total);
  return Value(std::move(out));
}

Value Authenticator::State::cred_entry(const Bytes& id, std::optional<size_t> total) const {
  // Looked up again by id, so a credential that has gone since the list was made is refused here.
  const Credential* c = resident_by_id(id);
  if (!c) refuse(status::NO_CREDENTIALS);
  Map descriptor;
  descriptor.emplace_back("id", c->id);
  descriptor.emplace_back("type", "public-key");
  Map out;
  out.emplace_back(6, c->user);
  out.emplace_back(7, std::move(descriptor));
  out.emplace_back(8, cose_public_key(c->key, COSE_ES256));
  if (total) out.emplace_back(9, *total);
  if (profile.is_fido21()) out.emplace_back(10, c->protect);
  return Value(std::move(out));
}

}  // namespace varkel::vkey::fido
