// makeCredential, getAssertion and getNextAssertion: ES256 credentials, resident or
// not, with "packed" self attestation and the credProtect extension.
#include <algorithm>

#include "vkey/fido/state.hpp"

namespace varkel::vkey::fido {

namespace {

// makeCredential's parameters, read and type-checked in the order the key checks them.
struct NewCredential {
  Bytes cdh;
  Value rp, user;
  std::string rp_id;
  Bytes user_id;
  std::vector<Bytes> exclude;
  std::optional<uint64_t> protect;  // credProtect as asked for
  Options opts;
};

// The result stays empty when the profile does not list credProtect, so such a key ignores the
// request's value instead of refusing it. Where it is listed, 1 to 3 pass and 0 or 4 end in
// INVALID_PARAMETER.
std::optional<uint64_t> read_cred_protect(const Value* ext, const AuthenticatorProfile& profile) {
  std::optional<uint64_t> protect;
  if (ext &&
      std::find(profile.extensions.begin(), profile.extensions.end(), "credProtect") != profile.extensions.end()) {
    if (const Value* cp = text_field(*ext, "credProtect")) {
      protect = as_unsigned(*cp);
      if (*protect < 1 || *protect > 3) refuse(status::INVALID_PARAMETER);
    }
  }
  return protect;
}

// pubKeyCredParams: every entry well-formed, and ES256 among them.
void check_algorithms(const Value& params) {
  bool es256 = false;
  // The loop does not stop at the first ES256 entry, so a malformed entry after it still gets the
  // request refused. An empty array falls through to UNSUPPORTED_ALGORITHM.
  for (const Value& p : params.as_array()) {
    if (!p.is_map()) refuse(status::CBOR_UNEXPECTED_TYPE);
    const Value* alg = text_field(p, "alg");
    const Value* type = text_field(p, "type");
    if (!alg || !type) refuse(status::MISSING_PARAMETER);
    if (!alg->is_int() || !type->is_text()) refuse(status::CBOR_UNEXPECTED_TYPE);
    // Other types and algorithms are skipped without an error; they only fail to set es256.
    if (type->as_text() == "public-key" && alg->get_int() == COSE_ES256) es256 = true;
  }
  if (!es256) refuse(status::UNSUPPORTED_ALGORITHM);
}

// The order of the reads decides which status a request with several faults gets. The kinds of
// parameters 1 to 6 come first, then the options, the two ids, and the algorithm list last: with
// no RP id and no ES256 the answer is MISSING_PARAMETER, not UNSUPPORTED_ALGORITHM.
NewCredential read_new_credential(const Value& req, const AuthenticatorProfile& profile) {
  NewCredential n;
  n.cdh = required_of(req, 1, Value::Kind::Bytes).as_bytes();
  n.rp = required_of(req, 2, Value::Kind::Map);
  n.user = required_of(req, 3, Value::Kind::Map);
  // Only the kind is checked here; the entries wait for check_algorithms at the end.
  const Value& params = required_of(req, 4, Value::Kind::Array);
  n.exclude = read_descriptors(optional_of(req, 5, Value::Kind::Array));
  n.protect = read_cred_protect(optional_of(req, 6, Value::Kind::Map), profile);
  n.opts = read_options(field(req, 7));

  const Value* rp_id = text_field(n.rp, "id");
  if (!rp_id) refuse(status::MISSING_PARAMETER);
  if (!rp_id->is_text()) refuse(status::CBOR_UNEXPECTED_TYPE);
  n.rp_id = rp_id->as_text();
  const Value* user_id = text_field(n.user, "id");
  if (!user_id) refuse(status::MISSING_PARAMETER);
  if (!user_id->is_bytes()) refuse(status::CBOR_UNEXPECTED_TYPE);
  // The limit is inclusive: an id of exactly MAX_USER_ID bytes is accepted.
  if (user_id->as_bytes().size() > MAX_USER_ID) refuse(status::INVALID_LENGTH);
  n.user_id = user_id->as_bytes();
  check_user_texts(n.user);
  check_algorithms(params);
  return n;
}

}  // namespace

// Answers a request whose auth parameter is present but zero bytes long. pin_set is read after the
// wait, so the status reflects the PIN state at the time of the touch.
[[noreturn]] void Authenticator::State::touch_probe(RequestContext& ctx, Lock& lock) {
  wait_for_touch(ctx, lock);
  refuse(pin_set ? status::PIN_INVALID : status::PIN_NOT_SET);
}

// Checks run from cheap to lasting: parameters, authorization, exclude list, room, touch.
// Credentials are added or removed only after the touch, so a request refused earlier leaves the
// stored ones as they were.
Bytes Authenticator::State::make_credential(const Value& req, RequestContext& ctx, Lock& lock) {
  const Value* auth_v = optional_of(req, 8, Value::Kind::Bytes);
  // This comes before the other parameters are read, so the probe works even when the rest of the
  // request is incomplete. Without client_pin an empty value is treated like any other auth
  // parameter.
  if (auth_v && auth_v->as_bytes().empty() && profile.client_pin) touch_probe(ctx, lock);
  if (auth_v && !field(req, 9)) refuse(status::MISSING_PARAMETER);
  const NewCredential n = read_new_credential(req, profile);

  // An absent "up" passes, since an empty optional never equals false; only an explicit false is
  // refused.
  if (n.opts.up == false) refuse(status::INVALID_OPTION);
  const bool rk = n.opts.rk.value_or(false);
  bool uv = false;
  if (auth_v) {
    // The token is checked against this request's hash, the PERM_MC permission and the RP id, and
    // uv becomes true only once check_token has returned.
    check_token(req, 8, 9, n.cdh, PERM_MC, &n.rp_id);
    uv = true;
  } else {
    if (n.opts.uv == true) refuse(profile.is_fido21() ? status::INVALID_OPTION : status::UNSUPPORTED_OPTION);
    // With a PIN set and no token, a resident credential is always refused. A non-resident one
    // gets through only if the profile has make_cred_uv_not_rqd.
    if (pin_set && (rk || !profile.make_cred_uv_not_rqd)) refuse(status::PUAT_REQUIRED);
  }

  const Bytes rp_hash = sha256_of(n.rp_id);
  refuse_excluded(rp_hash, n.exclude, ctx, lock);
  // Only resident credentials match, so a non-resident one for the same user is neither counted as
  // replaced nor erased.
  auto same_user = [&](const Credential& c) { return c.resident && c.rp_id == n.rp_id && c.user_id == n.user_id; };
  const bool replaces = std::any_of(creds.begin(), creds.end(), same_user);
  // A replacement takes the place of an old entry and needs no free slot. With a limit of 10 and
  // 10 stored, a known user passes and a new one gets KEY_STORE_FULL.
  if (rk && !replaces && resident_count() >= profile.max_resident_credentials) refuse(status::KEY_STORE_FULL);

  wait_for_touch(ctx, lock);

  // The new credential is complete before the old one is erased, so a throw from random_bytes or
  // key generation loses nothing. The stored protection level defaults to 1, while n.protect stays
  // empty for attestation, which reports the level only if it was asked for.
  Credential c{random_bytes(32), n.rp_id,           rp_hash, n.rp,     n.user,
               n.user_id,        EcKey::generate(), rk,      ++serial, n.protect.value_or(1)};
  if (rk)
    std::erase_if(creds, same_user);
  else
    drop_oldest_non_resident();
  // This has to precede the push_back, which moves c and its key away.
  Value answer = attestation(c, n.cdh, uv, n.protect);
  creds.push_back(std::move(c));
  return with_status(answer);
}

// Adds a resident credential directly, with no request, token or touch. The name doubles as the
// user id; without one, 16 random bytes serve. An empty name or one longer than MAX_USER_ID bytes
// gives an empty result.
std::optional<Bytes> Authenticator::State::add_resident(const std::string& rp_id,
                                                        const std::optional<std::string>& name) {
  const Bytes user_id = name ? Bytes(name->begin(), name->end()) : random_bytes(16);
  if (user_id.empty() || user_id.size() > MAX_USER_ID) return std::nullopt;
  auto same_user = [&](const Credential& c) { return c.resident && c.rp_id == rp_id && c.user_id == user_id; };
  // Erasing before counting lets a replacement fit a full store: with 10 of 10 used and one match,
  // the count drops to 9 and the new entry goes in.
  std::erase_if(creds, same_user);
  if (resident_count() >= profile.max_resident_credentials) return std::nullopt;
  Map rp;
  rp.emplace_back("id", rp_id);
  Map user;
  user.emplace_back("id", Value::bytes(user_id));
  if (name) user.emplace_back("name", *name);
  Credential c{random_bytes(32),
               rp_id,
               sha256_of(rp_id),
               Value(std::move(rp)),
               Value(std::move(user)),
               user_id,
               EcKey::generate(),
               true,
               ++serial,
               1};
  // The id is copied first because the next line moves c.
  Bytes id = c.id;
  creds.push_back(std::move(c));
  return id;
}

// A credential of this RP on the exclude list (U2F credentials count too): the key
// waits for a touch, then refuses.
void Authenticator::State::refuse_excluded(const Bytes& rp_hash, const std::vector<Bytes>& exclude, RequestContext& ctx,
                                           Lock& lock) {
  for (const Credential& c : creds) {
    // Comparing hashes rather than rp_id is what brings U2F credentials into the check.
    if (c.rp_id_hash != rp_hash) continue;
    for (const Bytes& id : exclude) {
      if (id == c.id) {
        // The wait gives up the lock, so creds may have changed and c may no longer be valid.
        // Nothing may use the loop's references after it; refuse leaves at once.
        wait_for_touch(ctx, lock);
        refuse(status::CREDENTIAL_EXCLUDED);
      }
    }
  }
}

// The attestation object of a new credential: "packed" self attestation, the
// credential key signing authData || clientDataHash.
Value Authenticator::State::attestation(const Credential& c, std::span<const uint8_t> cdh, bool uv,
                                        std::optional<uint64_t> protect) {
  // The layout is RP hash (32), flags (1), counter (4), AAGUID (16), id length (2), id, public
  // key, extensions. For a 32-byte id the length sits at offset 53, the id at 55 and the key at
  // 87.
  Bytes auth_data(c.rp_id_hash);
  // FLAG_ED must agree with the extension map appended below; both depend on protect, or a reader
  // would misparse the end of the data.
  auth_data.push_back(static_cast<uint8_t>(FLAG_UP | FLAG_AT | (uv ? FLAG_UV : 0) | (protect ? FLAG_ED : 0)));
  // The counter belongs to the whole authenticator: registrations and assertions of every
  // credential advance the same value.
  put_be32(auth_data, ++sign_count);
  auth_data.insert(auth_data.end(), profile.aaguid.begin(), profile.aaguid.end());
  // The length is big-endian, so 32 is written as 00 20.
  auth_data.push_back(static_cast<uint8_t>(c.id.size() >> 8));
  auth_data.push_back(static_cast<uint8_t>(c.id.size()));
  auth_data.insert(auth_data.end(), c.id.begin(), c.id.end());
  Bytes cose = cb::encode(cose_public_key(c.key, COSE_ES256));
  auth_data.insert(auth_data.end(), cose.begin(), cose.end());
  if (protect) {
    Map out_ext;
    out_ext.emplace_back("credProtect", *protect);
    Bytes enc = cb::encode(Value(std::move(out_ext)));
    auth_data.insert(auth_data.end(), enc.begin(), enc.end());
  }

  // A copy is taken because auth_data itself is moved into the answer, and the signature must
  // cover exactly those bytes.
  Bytes signed_data = auth_data;
  signed_data.insert(signed_data.end(), cdh.begin(), cdh.end());
  Map att;
  att.emplace_back("alg", COSE_ES256);
  att.emplace_back("sig", c.key.sign(signed_data));
  Map out;
  out.emplace_back(1, "packed");
  out.emplace_back(2, std::move(auth_data));
  out.emplace_back(3, std::move(att));
  return Value(std::move(out));
}

// Here the authenticator data is only 37 bytes: hash, flags and counter. Without user verification
// a resident credential gives away the user id alone, not the names; a non-resident one returns no
// user at all.
Value Authenticator::State::assertion(const Credential& c, std::span<const uint8_t> cdh, uint8_t flags, bool uv,
                                      std::optional<size_t> count) {
  Bytes auth_data(c.rp_id_hash);
  auth_data.push_back(flags);
  put_be32(auth_data, ++sign_count);
  Bytes signed_data = auth_data;
  signed_data.insert(signed_data.end(), cdh.begin(), cdh.end());
  Map cred;
  cred.emplace_back("id", c.id);
  cred.emplace_back("type", "public-key");
  Map out;
  out.emplace_back(1, std::move(cred));
  out.emplace_back(2, std::move(auth_data));
  out.emplace_back(3, c.key.sign(signed_data));
  if (c.resident) {
    if (uv) {
      out.emplace_back(4, c.user);
    } else {
      Map user;
      user.emplace_back("id", c.user_id);
      out.emplace_back(4, std::move(user));
    }
  }
  if (count) out.emplace_back(5, *count);
  return Value(std::move(out));
}

// The credentials an assertion may use, in the order they are returned: with an allow
// list (nullptr: none, or an empty one) its first match of this RP; without one every resident credential of the RP,
// newest first. Protection levels that need UV leave out what they protect.
std::vector<Bytes> Authenticator::State::assertion_candidates(const std::string& rp_id, const std::vector<Bytes>* allow,
                                                              bool uv) const {
  const Bytes rp_hash = sha256_of(rp_id);
  std::vector<const Credential*> found;
  if (allow) {
    // The allow list is the outer loop, so its order decides, not the order of storage. Level 2 is
    // usable here without UV, because the caller already knows the id; only level 3 is held back.
    for (const Bytes& id : *allow)
      for (const Credential& c : creds)
        if (c.rp_id_hash == rp_hash && c.id == id && (uv || c.protect < 3) &&
            std::find(found.begin(), found.end(), &c) == found.end())
          found.push_back(&c);
    // One match is kept, so a request with an allow list never leads to getNextAssertion.
    if (found.size() > 1) found.erase(found.begin() + 1, found.end());
  } else {
    // Without an allow list, levels 2 and 3 both need UV. The serial grows with each new
    // credential, so sorting it downwards puts the newest first.
    for (const Credential& c : creds)
      if (c.resident && c.rp_id == rp_id && (uv || c.protect == 1)) found.push_back(&c);
    std::sort(found.begin(), found.end(),
              [](const Credential* a, const Credential* b) { return a->serial > b->serial; });
  }
  // Ids are returned instead of pointers because get_assertion may release the lock before using
  // them.
  std::vector<Bytes> ids;
  for (const Credential* c : found) ids.push_back(c->id);
  return ids;
}

// The pointer leads into creds and holds only until that container changes or the lock is
// released.
const Credential* Authenticator::State::credential_by_id(const Bytes& id) const {
  for (const Credential& c : creds)
    if (c.id == id) return &c;
  return nullptr;
}

Bytes Authenticator::State::get_assertion(const Value& req, RequestContext& ctx, Lock& lock) {
  const Value* auth_v = optional_of(req, 6, Value::Kind::Bytes);
  if (auth_v && auth_v->as_bytes().empty() && profile.client_pin) touch_probe(ctx, lock);
  if (auth_v && !field(req, 7)) refuse(status::MISSING_PARAMETER);

  const std::string rp_id = required_of(req, 1, Value::Kind::Text).as_text();
  const Bytes& cdh = required_of(req, 2, Value::Kind::Bytes).as_bytes();
  const Value* allow_v = optional_of(req, 3, Value::Kind::Array);
  const std::vector<Bytes> allow = read_descriptors(allow_v);
  // An empty allow list counts as none, which selects the search over resident credentials.
  const bool has_allow_list = allow_v && !allow_v->as_array().empty();
  // Called only for its type check; the extension map is not used.
  optional_of(req, 4, Value::Kind::Map);
  const Options opts = read_options(field(req, 5));
  // The presence of "rk" is refused, whether its value is true or false.
  if (opts.rk) refuse(profile.is_fido21() ? status::INVALID_OPTION : status::UNSUPPORTED_OPTION);

  bool uv = false;
  if (auth_v) {
    check_token(req, 6, 7, cdh, PERM_GA, &rp_id);
    uv = true;
  } else if (opts.uv == true) {
    refuse(profile.is_fido21() ? status::INVALID_OPTION : status::UNSUPPORTED_OPTION);
  }
  const bool up = opts.up.value_or(true);
  const std::vector<Bytes> ids = assertion_candidates(rp_id, has_allow_list ? &allow : nullptr, uv);

  // The touch comes before NO_CREDENTIALS is reported. With "up" false there is no wait, and
  // FLAG_UP stays clear in the signed flags.
  if (up) wait_for_touch(ctx, lock);
  if (ids.empty()) refuse(status::NO_CREDENTIALS);
  // The wait released the lock: look the credentials up again by id.
  const Credential* first = credential_by_id(ids.front());
  if (!first) refuse(status::NO_CREDENTIALS);

  const uint8_t flags = static_cast<uint8_t>((up ? FLAG_UP : 0) | (uv ? FLAG_UV : 0));
  std::optional<size_t> count;
  // For three candidates the first answer carries count 3, and the other two ids wait in pending
  // with the same hash and flags.
  if (ids.size() > 1) {
    count = ids.size();
    pending =
        PendingAssertions{std::vector<Bytes>(ids.begin() + 1, ids.end()), cdh, flags, now() + timing.next_assertion};
  }
  return with_status(assertion(*first, cdh, flags, uv, count));
}

Bytes Authenticator::State::get_next_assertion() {
  // The deadline itself still counts as in time; only a later moment is refused.
  if (!pending || pending->ids.empty() || now() > pending->expires) {
    pending.reset();
    refuse(status::NOT_ALLOWED);
  }
  // The series is taken out of pending first and put back only after an answer was built, so a
  // refusal or a throw in between ends it.
  PendingAssertions p = std::move(*pending);
  pending.reset();
  Bytes id = p.ids.front();
  p.ids.erase(p.ids.begin());
  const Credential* c = credential_by_id(id);
  // The credential may have been removed since get_assertion listed it.
  if (!c) refuse(status::NO_CREDENTIALS);
  // UV is recovered from the stored flags, so every answer in the series shows the same user
  // details. The count goes only with the first answer.
  Bytes answer = with_status(assertion(*c, p.client_data_hash, p.flags, (p.flags & FLAG_UV) != 0, std::nullopt));
  if (!p.ids.empty()) pending = std::move(p);
  return answer;
}

}  // namespace varkel::vkey::fido
