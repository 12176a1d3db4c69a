// clientPIN: PIN retries, key agreement, setting and changing the PIN, PIN/UV auth
// tokens (protocols 1 and 2); and the pinUvAuthParam checks the other commands make
// with those tokens.
#include <algorithm>

#include "vkey/fido/state.hpp"

namespace varkel::vkey::fido {

namespace {

// Runs f with the shared secret, which is wiped afterwards however f ends.
template <class F>
auto with_secret(Bytes secret, F f) {
  // f works on this function's own copy by reference and its result is finished before the wipe,
  // so the result must not point into the secret. A refusal inside f passes through the catch and
  // is thrown on.
  try {
    auto result = f(secret);
    wipe(secret);
    return result;
  } catch (...) {
    wipe(secret);
    throw;
  }
}

}  // namespace

Bytes Authenticator::State::client_pin(const Value& req) {
  if (!profile.client_pin) refuse(status::INVALID_COMMAND);
  const uint64_t sub = as_unsigned(required_of(req, 2, Value::Kind::Integer));
  switch (sub) {
    case 0x01:
      return get_pin_retries(req);
    case 0x02:
      return get_key_agreement(req);
    case 0x03:
      return set_pin(req);
    case 0x04:
      return change_pin(req);
    case 0x05:
      return get_pin_token(req, false);  // getPinToken
    case 0x07:
      return get_uv_retries();
    case 0x09:
      return get_pin_token(req, true);  // getPinUvAuthTokenUsingPinWithPermissions
    default:
      refuse(status::INVALID_SUBCOMMAND);
  }
}

Bytes Authenticator::State::get_pin_retries(const Value& req) const {
  // The protocol is optional here and not otherwise used: leaving it out is fine, but naming one
  // the profile lacks is refused.
  if (const Value* p = field(req, 1); p && !supports_protocol(as_unsigned(*p))) refuse(status::INVALID_PARAMETER);
  Map out;
  out.emplace_back(3, pin_retries);
  // Tells the platform that further PIN attempts need a power cycle first; it turns true at the
  // same count at which check_pin_usable starts refusing.
  if (profile.is_fido21()) out.emplace_back(4, pin_failures >= PIN_FAILURES_BEFORE_POWER_CYCLE);
  return with_status(Value(std::move(out)));
}

Bytes Authenticator::State::get_key_agreement(const Value& req) const {
  // Called for its checks alone: the key returned is the same for every protocol.
  protocol_of(req, 1);
  Map out;
  out.emplace_back(1, cose_public_key(*agreement, -25));
  return with_status(Value(std::move(out)));
}

Bytes Authenticator::State::set_pin(const Value& req) {
  const PinProtocol proto = protocol_of(req, 1);
  required_of(req, 3, Value::Kind::Map);
  const Bytes& auth = required_of(req, 4, Value::Kind::Bytes).as_bytes();
  const Bytes& new_pin_enc = required_of(req, 5, Value::Kind::Bytes).as_bytes();
  // An existing PIN can be replaced through change_pin alone, which asks for the old one.
  if (pin_set) refuse(status::NOT_ALLOWED);
  // pin_hash is assigned when the lambda returns, so a bad MAC or a PIN that breaks the policy
  // leaves the state as it was. The flag and counters follow after that.
  pin_hash = with_secret(shared_secret(proto, req), [&](const Bytes& secret) {
    if (!proto.verify(secret, new_pin_enc, auth)) refuse(status::PIN_AUTH_INVALID);
    return new_pin_hash(proto, secret, new_pin_enc);
  });
  pin_set = true;
  pin_retries = PIN_RETRIES_MAX;
  pin_failures = 0;
  return {status::OK};
}

Bytes Authenticator::State::change_pin(const Value& req) {
  const PinProtocol proto = protocol_of(req, 1);
  required_of(req, 3, Value::Kind::Map);
  const Bytes& auth = required_of(req, 4, Value::Kind::Bytes).as_bytes();
  const Bytes& new_pin_enc = required_of(req, 5, Value::Kind::Bytes).as_bytes();
  const Bytes& pin_hash_enc = required_of(req, 6, Value::Kind::Bytes).as_bytes();
  check_pin_usable();
  // The platform's MAC covers both ciphertexts, new PIN first and old PIN hash second; the order
  // must stay the same or no request verifies.
  Bytes message = new_pin_enc;
  message.insert(message.end(), pin_hash_enc.begin(), pin_hash_enc.end());
  pin_hash = with_secret(shared_secret(proto, req), [&](const Bytes& secret) {
    // The MAC comes first, so a damaged request costs no PIN attempt. The old PIN is then checked
    // before the new one is looked at; if it is right, the retry counter is refilled even when the
    // new PIN is refused by policy.
    if (!proto.verify(secret, message, auth)) refuse(status::PIN_AUTH_INVALID);
    verify_pin_hash(proto, secret, pin_hash_enc);
    return new_pin_hash(proto, secret, new_pin_enc);
  });
  // Reached after a successful change, so tokens handed out under the old PIN stop working, while
  // a failed change leaves them alone.
  reset_token();
  return {status::OK};
}

Bytes Authenticator::State::get_uv_retries() const {
  if (!profile.fingerprint) refuse(status::INVALID_SUBCOMMAND);
  Map out;
  out.emplace_back(5, uv_retries);
  return with_status(Value(std::move(out)));
}

Bytes Authenticator::State::get_pin_token(const Value& req, bool with_permissions) {
  if (with_permissions && !profile.pin_uv_auth_token) refuse(status::INVALID_SUBCOMMAND);
  const PinProtocol proto = protocol_of(req, 1);
  required_of(req, 3, Value::Kind::Map);
  const Bytes& pin_hash_enc = required_of(req, 6, Value::Kind::Bytes).as_bytes();
  const Value* perm_v = field(req, 9);
  const Value* rp_v = optional_of(req, 10, Value::Kind::Text);
  uint8_t permissions = profile.legacy_token_permissions;
  if (!with_permissions) {
    // The older sub-command has no say in permissions or RP, so sending either field is an error
    // and the profile's fixed set applies.
    if (perm_v || rp_v) refuse(status::INVALID_PARAMETER);
  } else {
    if (!perm_v) refuse(status::MISSING_PARAMETER);
    const uint64_t p = as_unsigned(*perm_v);
    // The upper bound makes the later cast to one byte exact. Zero is refused because a token
    // without permissions would be of no use.
    if (p == 0 || p > 0xFF) refuse(status::INVALID_PARAMETER);
    uint8_t allowed = PERM_MC | PERM_GA;
    if (profile.cred_mgmt || profile.cred_mgmt_preview) allowed |= PERM_CM;
    if (profile.fingerprint && (profile.bio_enroll || profile.uv_mgmt_preview)) allowed |= PERM_BE;
    // One bit outside the allowed set refuses the whole request instead of being dropped. Asking
    // for PERM_MC and PERM_CM on a profile without credential management therefore yields no
    // token.
    if (p & ~uint64_t{allowed}) refuse(status::UNAUTHORIZED_PERMISSION);
    permissions = static_cast<uint8_t>(p);
  }
  // Comes after the parameter checks, so a malformed request is reported as such even while the
  // PIN is locked.
  check_pin_usable();
  return with_secret(shared_secret(proto, req), [&](const Bytes& secret) {
    verify_pin_hash(proto, secret, pin_hash_enc);
    // The old token survives a wrong PIN, since the reset follows the check. The reset must also
    // precede the assignments, which describe the new token.
    reset_token();
    token_in_use = true;
    token_permissions = permissions;
    // A token requested without an RP is not bound here; check_token binds an unbound one to the
    // first RP it is used for.
    if (rp_v) token_rp = rp_v->as_text();
    Map out;
    out.emplace_back(2, proto.encrypt(secret, token));
    return with_status(Value(std::move(out)));
  });
}

// ---- PIN protocol helpers ----------------------------------------------------------

PinProtocol Authenticator::State::protocol_of(const Value& req, int64_t key) const {
  const Value* v = field(req, key);
  if (!v) refuse(status::MISSING_PARAMETER);
  uint64_t ver = as_unsigned(*v);
  if (!supports_protocol(ver)) refuse(status::INVALID_PARAMETER);
  return PinProtocol(ver);
}

Bytes Authenticator::State::shared_secret(const PinProtocol& proto, const Value& req) {
  const Value& ka = required_of(req, 3, Value::Kind::Map);
  const Value* kty = field(ka, 1);
  const Value* x = field(ka, -2);
  const Value* y = field(ka, -3);
  if (!kty || !x || !y) refuse(status::MISSING_PARAMETER);
  if (!kty->is_int() || !x->is_bytes() || !y->is_bytes()) refuse(status::CBOR_UNEXPECTED_TYPE);
  if (kty->get_int() != 2) refuse(status::INVALID_PARAMETER);
  if (const Value* crv = field(ka, -1); crv && crv->get_int() != 1) refuse(status::INVALID_PARAMETER);
  // An empty result means the platform's point could not be used. The raw value is wiped as soon
  // as the key is derived, and the caller hands the derived secret to with_secret to be wiped in
  // turn.
  auto z = agreement->ecdh(x->as_bytes(), y->as_bytes());
  if (!z) refuse(status::INVALID_PARAMETER);
  Bytes secret = proto.kdf(*z);
  wipe(*z);
  return secret;
}

void Authenticator::State::check_pin_usable() const {
  if (!pin_set) refuse(status::PIN_NOT_SET);
  // With no retries left, PIN_BLOCKED wins over PIN_AUTH_BLOCKED, because a power cycle clears the
  // second but does not bring retries back.
  if (pin_retries == 0) refuse(status::PIN_BLOCKED);
  if (pin_failures >= PIN_FAILURES_BEFORE_POWER_CYCLE) refuse(status::PIN_AUTH_BLOCKED);
}

void Authenticator::State::verify_pin_hash(const PinProtocol& proto, const Bytes& secret, const Bytes& pin_hash_enc) {
  auto plain = proto.decrypt(secret, pin_hash_enc);
  // A hash of the wrong size is a malformed request and is refused before an attempt is counted.
  if (!plain || plain->size() != 16) refuse(status::INVALID_PARAMETER);
  // Counted down before the comparison, so an attempt is spent before its outcome is known.
  // Callers run check_pin_usable first, which guarantees at least one is left to take.
  --pin_retries;
  const bool match = equal_ct(*plain, pin_hash);
  wipe(*plain);
  if (!match) {
    // After a wrong PIN the platform's shared secret is void, and it must call getKeyAgreement
    // again before the next try.
    new_agreement_key();
    ++pin_failures;
    if (pin_retries == 0) refuse(status::PIN_BLOCKED);
    if (pin_failures >= PIN_FAILURES_BEFORE_POWER_CYCLE) refuse(status::PIN_AUTH_BLOCKED);
    refuse(status::PIN_INVALID);
  }
  pin_retries = PIN_RETRIES_MAX;
  pin_failures = 0;
}

Bytes Authenticator::State::new_pin_hash(const PinProtocol& proto, const Bytes& secret, const Bytes& new_pin_enc) {
  auto padded = proto.decrypt(secret, new_pin_enc);
  if (!padded) refuse(status::INVALID_PARAMETER);
  if (padded->size() != 64) {
    wipe(*padded);
    refuse(status::INVALID_PARAMETER);
  }
  // The PIN ends at the first zero byte: "1234" and 60 zeros give 4 bytes. Without any zero the
  // PIN is the full 64 bytes, left to the length test below.
  auto end = std::find(padded->begin(), padded->end(), uint8_t{0});
  std::span<const uint8_t> pin(padded->data(), static_cast<size_t>(end - padded->begin()));
  // The maximum is in bytes but the minimum in code points: four two-byte letters fill 8 bytes and
  // just meet a minimum of 4.
  const bool ok = pin.size() <= MAX_PIN_BYTES && code_points(pin) >= profile.min_pin_length;
  // pin is a view into padded, so both the verdict and the hash must be taken before the wipe, and
  // the refusal waits until after it. The first 16 of the 32 hash bytes are kept, the size
  // verify_pin_hash expects.
  Bytes hash = sha256(pin);
  wipe(*padded);
  hash.resize(16);
  if (!ok) refuse(status::PIN_POLICY_VIOLATION);
  return hash;
}

// ---- pinUvAuthParam checks ---------------------------------------------------------

void Authenticator::State::verify_token(const PinProtocol& proto, std::span<const uint8_t> message,
                                        std::span<const uint8_t> param, uint8_t permission) {
  if (!pin_set) refuse(status::PIN_NOT_SET);
  // token_in_use is tested first, so a token value that has not been issued to a platform verifies
  // nothing.
  if (!token_in_use || !proto.verify(token, message, param)) refuse(status::PIN_AUTH_INVALID);
  // Permission 0 asks for no particular right. Otherwise one shared bit is enough: a token with
  // 0x03 passes for PERM_MC but not for PERM_CM.
  if (permission && !(token_permissions & permission)) refuse(status::PIN_AUTH_INVALID);
}

void Authenticator::State::check_token(const Value& req, int64_t param_key, int64_t proto_key,
                                       std::span<const uint8_t> message, uint8_t permission, const std::string* rp_id) {
  const Bytes& param = required_of(req, param_key, Value::Kind::Bytes).as_bytes();
  verify_token(protocol_of(req, proto_key), message, param, permission);
  // Binding happens after the token has verified, so a failed request cannot tie it to an RP. Once
  // bound to one RP, the token is refused for any other.
  if (rp_id) {
    if (token_rp && *token_rp != *rp_id) refuse(status::PIN_AUTH_INVALID);
    if (!token_rp) token_rp = *rp_id;
  }
}

void Authenticator::State::check_management_auth(const Value& req, int64_t param_key, int64_t proto_key, Bytes prefix,
                                                 const Value* params, uint8_t permission) {
  const Value* auth = optional_of(req, param_key, Value::Kind::Bytes);
  if (!auth) refuse(status::PUAT_REQUIRED);
  Bytes message = std::move(prefix);
  if (params) {
    // The MAC is checked over the parameters as encoded again here, not over the bytes received,
    // so it matches when the platform used the same encoding. RP binding is left to the
    // sub-commands.
    Bytes enc = cb::encode(*params);
    message.insert(message.end(), enc.begin(), enc.end());
  }
  verify_token(protocol_of(req, proto_key), message, auth->as_bytes(), permission);
}

}  // namespace varkel::vkey::fido
