// The authenticator's models: the built-in profiles and what getInfo reports for each.
#include <algorithm>

#include "vkey/fido/state.hpp"

namespace varkel::vkey::fido {

namespace {
// Starting point for every built-in profile; whatever named() does not set keeps its default from
// AuthenticatorProfile.
AuthenticatorProfile base_profile() {
  AuthenticatorProfile p;
  p.aaguid = {0x56, 0x4b, 0x45, 0x59, 0x2d, 0x46, 0x49, 0x44, 0x4f, 0x32, 0x2d, 0x56, 0x49, 0x52, 0x54, 0x31};
  return p;
}
}  // namespace

// Names match exactly, and an unknown one gives an empty result. A new profile must also be added
// to names(), which is a separate list.
std::optional<AuthenticatorProfile> AuthenticatorProfile::named(std::string_view name) {
  AuthenticatorProfile p = base_profile();
  p.name = std::string(name);
  if (name == "fido21" || name == "fido21-strict" || name == "fido21-bio") {
    p.versions = {"U2F_V2", "FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"};
    p.extensions = {"credProtect"};
    p.client_pin = true;
    p.pin_uv_auth_token = true;
    p.cred_mgmt = true;
    p.cred_mgmt_preview = true;
    // getInfo reports the protocols in this order, with 2 ahead of 1.
    p.pin_uv_protocols = {2, 1};
    p.firmware_version = 0x050403;
    // The maker's key lets a getPinToken token manage credentials, which the
    // maker's tool relies on; "fido21-strict" grants only mc and ga, as the standard says.
    p.legacy_token_permissions = 0x01 | 0x02 | 0x04;
    // The base value for this family is 7; the strict variant lowers it to 3 by dropping 0x04.
    if (name == "fido21-strict") p.legacy_token_permissions = 0x01 | 0x02;
    // info_options reports the two enrolment options only together with fingerprint, so all three
    // are set at once.
    if (name == "fido21-bio") p.fingerprint = p.bio_enroll = p.uv_mgmt_preview = true;
    return p;
  }
  if (name == "fido20") {
    // A 2.0 key with the 2.1 preview of credential management, as such keys report it.
    p.versions = {"U2F_V2", "FIDO_2_0", "FIDO_2_1_PRE"};
    p.client_pin = true;
    p.pin_uv_auth_token = false;
    p.cred_mgmt_preview = true;
    p.pin_uv_protocols = {1};
    return p;
  }
  if (name == "nopin") {
    p.versions = {"U2F_V2", "FIDO_2_0"};
    p.client_pin = false;
    p.pin_uv_auth_token = false;
    p.pin_uv_protocols = {};
    return p;
  }
  return std::nullopt;
}

std::vector<std::string> AuthenticatorProfile::names() {
  return {"fido21", "fido21-strict", "fido21-bio", "fido20", "nopin"};
}

// Needs the exact string, so a profile with only "FIDO_2_1_PRE" does not count. The answer also
// picks status codes in makeCredential and getAssertion.
bool AuthenticatorProfile::is_fido21() const {
  return std::find(versions.begin(), versions.end(), "FIDO_2_1") != versions.end();
}

namespace {

// For clientPin and the two enrolment options, presence means the feature exists and the value
// tells whether it is set up. A key without a PIN yet reports clientPin false; one that cannot
// have a PIN omits it.
Map info_options(const AuthenticatorProfile& profile, bool pin_set, bool enrolled) {
  Map opts;
  opts.emplace_back("rk", true);
  opts.emplace_back("up", true);
  opts.emplace_back("plat", false);
  if (profile.client_pin) opts.emplace_back("clientPin", pin_set);
  if (profile.cred_mgmt) opts.emplace_back("credMgmt", true);
  if (profile.cred_mgmt_preview) opts.emplace_back("credentialMgmtPreview", true);
  if (profile.fingerprint && profile.bio_enroll) opts.emplace_back("bioEnroll", enrolled);
  if (profile.fingerprint && profile.uv_mgmt_preview) opts.emplace_back("userVerificationMgmtPreview", enrolled);
  if (profile.pin_uv_auth_token) opts.emplace_back("pinUvAuthToken", true);
  if (profile.make_cred_uv_not_rqd) opts.emplace_back("makeCredUvNotRqd", true);
  return opts;
}

Array texts(const std::vector<std::string>& v) {
  Array out;
  for (const auto& s : v) out.emplace_back(s);
  return out;
}

}  // namespace

// Entries that do not apply are left out rather than sent empty, such as the extension list or,
// without client_pin, the PIN protocols.
Bytes Authenticator::State::get_info() const {
  Map info;
  info.emplace_back(1, texts(profile.versions));
  if (!profile.extensions.empty()) info.emplace_back(2, texts(profile.extensions));
  info.emplace_back(3, Value::bytes(profile.aaguid));
  // One stored template is enough to count as enrolled.
  info.emplace_back(4, info_options(profile, pin_set, !templates.empty()));
  info.emplace_back(5, profile.max_msg_size);
  if (profile.client_pin) {
    Array protos;
    for (uint64_t p : profile.pin_uv_protocols) protos.emplace_back(p);
    info.emplace_back(6, std::move(protos));
  }
  info.emplace_back(7, profile.max_creds_in_list);
  info.emplace_back(8, profile.max_cred_id_length);
  info.emplace_back(9, Array{Value("usb")});
  Map alg;
  alg.emplace_back("alg", COSE_ES256);
  alg.emplace_back("type", "public-key");
  info.emplace_back(10, Array{Value(std::move(alg))});
  // These entries are only for profiles that list FIDO_2_1. A firmware version of 0 is omitted,
  // and the remaining room is computed on each call, so it changes as credentials come and go.
  if (profile.is_fido21()) {
    info.emplace_back(12, false);
    info.emplace_back(13, profile.min_pin_length);
    if (profile.firmware_version) info.emplace_back(14, profile.firmware_version);
    info.emplace_back(20, resident_remaining());
  }
  return with_status(Value(std::move(info)));
}

}  // namespace varkel::vkey::fido
