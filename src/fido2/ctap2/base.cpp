/*
 * Turns typed CTAP2 calls into numbered CBOR maps, sends them through a CtapDevice and parses the
 * answers into records. Commands go through args, which numbers the parameters, and then
 * send_cbor_raw, which checks the status byte and, in strict mode, the canonical encoding. From
 * there the payload goes to a from_bytes parser or is returned as a decoded value. Parsing is
 * built on small helpers that check the kind of a value before reading it and throw
 * MalformedAnswer on a mismatch. The records keep the exact bytes they were parsed from, because
 * signatures and re-exported objects need them unchanged. Construction of Ctap2 runs getInfo
 * first, and the cached Info later decides between final and preview command codes.
 */
#include "fido2/ctap2/base.hpp"

#include <cstdio>

#include "fido2/hid/device.hpp"
#include "base/i18n.hpp"

namespace varkel::fido2 {

namespace {

using cbor::Value;

// Being noreturn, this lets callers test and then go straight on to use the value, as get_info
// does when it dereferences the payload after its check. Only the prefix goes through _(); the
// detail text is passed as it is.
[[noreturn]] void malformed(const std::string& what) { throw MalformedAnswer(_("Malformed answer: ") + what); }

// The CBOR map of an answer, or a malformed-answer failure.
const Value::Map& answer_map(const Value& v, const char* what) {
  // The result is a reference into v, so v has to outlive every use of it, including a loop over
  // the map.
  if (!v.is_map()) malformed(std::string(what) + " is not a map");
  return v.as_map();
}

std::uint64_t uint_of(const Value& v, const char* what) {
  // The sign is tested before arg is read, because arg is returned without its sign. It is a full
  // 64-bit unsigned value, so no upper limit applies here; callers that need one must add it.
  if (!v.is_int() || v.as_integer().negative) malformed(std::string(what) + " is not an unsigned integer");
  return v.as_integer().arg;
}

std::string text_of(const Value& v, const char* what) {
  if (!v.is_text()) malformed(std::string(what) + " is not text");
  return v.as_text();
}

Bytes bytes_of(const Value& v, const char* what) {
  if (!v.is_bytes()) malformed(std::string(what) + " is not a byte string");
  return v.as_bytes();
}

bool bool_of(const Value& v, const char* what) {
  if (!v.is_bool()) malformed(std::string(what) + " is not a boolean");
  return v.as_bool();
}

std::vector<std::string> texts_of(const Value& v, const char* what) {
  if (!v.is_array()) malformed(std::string(what) + " is not a list");
  std::vector<std::string> out;
  // Elements are checked one by one under the same label, so a number inside the versions list is
  // reported as "VERSIONS is not text". An empty list is accepted.
  for (const auto& e : v.as_array()) out.push_back(text_of(e, what));
  return out;
}

// Lower-case hex inside b'...', as the canonical-form message shows payloads.
std::string hex_literal(std::span<const std::uint8_t> data) {
  std::string s = "b'";
  // Room for two digits and the terminating null that snprintf writes. The %02x format keeps
  // leading zeros, so the bytes 0x0A 0xFF come out as b'0aff'.
  char buf[3];
  for (std::uint8_t b : data) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s + "'";
}

// Returns a copy, unlike answer_map, so the result may outlive v; Info::from_bytes relies on this
// when it passes in a temporary. A single key of another kind rejects the whole map, while integer
// keys of any value pass.
Value::Map int_keyed(const Value& v, const char* what) {
  const auto& m = answer_map(v, what);
  for (const auto& [k, _v] : m) {
    if (!k.is_int()) malformed(std::string(what) + " has a key that is not an integer");
  }
  return m;
}

}  // namespace

// ---------------------------------------------------------------- Info

const char* Info::key_name(std::uint64_t key) {
  // The index is the key number itself, so the null at position 0 keeps VERSIONS at 1. A new name
  // has to be added in key order, and the range test in Info::from_bytes and the KEY enum must
  // grow with it.
  static const char* const names[] = {nullptr,
                                      "VERSIONS",
                                      "EXTENSIONS",
                                      "AAGUID",
                                      "OPTIONS",
                                      "MAX_MSG_SIZE",
                                      "PIN_UV_PROTOCOLS",
                                      "MAX_CREDS_IN_LIST",
                                      "MAX_CRED_ID_LENGTH",
                                      "TRANSPORTS",
                                      "ALGORITHMS",
                                      "MAX_LARGE_BLOB",
                                      "FORCE_PIN_CHANGE",
                                      "MIN_PIN_LENGTH",
                                      "FIRMWARE_VERSION",
                                      "MAX_CRED_BLOB_LENGTH",
                                      "MAX_RPIDS_FOR_MIN_PIN",
                                      "PREFERRED_PLATFORM_UV_ATTEMPTS",
                                      "UV_MODALITY",
                                      "CERTIFICATIONS",
                                      "REMAINING_DISC_CREDS"};
  // The table has 21 entries, so 20 gives REMAINING_DISC_CREDS and 21 gives nullptr.
  if (key == 0 || key >= std::size(names)) return nullptr;
  return names[key];
}

// Works in one pass over the decoded map: the complete map stays in data_, and known keys are also
// copied into typed fields. A key that is absent leaves the default from the class in place, for
// example 1024 for max_msg_size and 4 for min_pin_length. A known key of the wrong kind fails the
// whole parse.
Info Info::from_bytes(std::span<const std::uint8_t> data) {
  Info info;
  info.raw_.assign(data.begin(), data.end());
  info.data_ = Value(int_keyed(cbor::decode(data), "authenticatorGetInfo answer"));
  // Presence is tracked apart from the values, so an empty versions list is accepted while a
  // missing one is not.
  bool have_versions = false;
  bool have_aaguid = false;
  for (const auto& [k, v] : info.data_.as_map()) {
    const auto key = k.get_int();
    if (!key || *key < 1 || *key > 20) continue;  // unknown keys are kept in data only
    // The range test above guarantees a non-null name here, which the helpers need because they
    // build a std::string from it.
    const char* name = key_name(static_cast<std::uint64_t>(*key));
    switch (static_cast<KEY>(*key)) {
      case KEY::VERSIONS:
        info.versions = texts_of(v, name);
        have_versions = true;
        break;
      case KEY::EXTENSIONS:
        info.extensions = texts_of(v, name);
        break;
      case KEY::AAGUID:
        info.aaguid = bytes_of(v, name);
        // An AAGUID has a fixed size, and AttestedCredentialData reads the same 16 bytes without a
        // length field.
        if (info.aaguid.size() != 16) malformed("AAGUID is not 16 bytes");
        have_aaguid = true;
        break;
      case KEY::OPTIONS:
        // Both halves of each entry are checked, so one option with a value other than true or
        // false rejects the whole answer.
        for (const auto& [ok, ov] : answer_map(v, name))
          info.options.emplace_back(text_of(ok, name), bool_of(ov, name));
        break;
      case KEY::MAX_MSG_SIZE:
        info.max_msg_size = uint_of(v, name);
        break;
      case KEY::PIN_UV_PROTOCOLS:
        if (!v.is_array()) malformed(std::string(name) + " is not a list");
        for (const auto& e : v.as_array()) info.pin_uv_protocols.push_back(uint_of(e, name));
        break;
      case KEY::MAX_CREDS_IN_LIST:
        info.max_creds_in_list = uint_of(v, name);
        break;
      case KEY::MAX_CRED_ID_LENGTH:
        info.max_cred_id_length = uint_of(v, name);
        break;
      case KEY::TRANSPORTS:
        info.transports = texts_of(v, name);
        break;
      case KEY::ALGORITHMS:
        if (!v.is_array()) malformed(std::string(name) + " is not a list");
        // Only the outer list is checked; the entries stay as CBOR values, and code that reads
        // them has to check their kind.
        info.algorithms = v;
        break;
      case KEY::MAX_LARGE_BLOB:
        info.max_large_blob = uint_of(v, name);
        break;
      case KEY::FORCE_PIN_CHANGE:
        info.force_pin_change = bool_of(v, name);
        break;
      case KEY::MIN_PIN_LENGTH:
        info.min_pin_length = uint_of(v, name);
        break;
      case KEY::FIRMWARE_VERSION:
        info.firmware_version = uint_of(v, name);
        break;
      case KEY::MAX_CRED_BLOB_LENGTH:
        info.max_cred_blob_length = uint_of(v, name);
        break;
      case KEY::MAX_RPIDS_FOR_MIN_PIN:
        info.max_rpids_for_min_pin = uint_of(v, name);
        break;
      case KEY::PREFERRED_PLATFORM_UV_ATTEMPTS:
        break;  // kept in data only
      case KEY::UV_MODALITY:
        info.uv_modality = uint_of(v, name);
        break;
      case KEY::CERTIFICATIONS:
        // Called only for its check; the value is then stored whole, with its entries unchecked.
        answer_map(v, name);
        info.certifications = v;
        break;
      case KEY::REMAINING_DISC_CREDS:
        info.remaining_disc_creds = uint_of(v, name);
        break;
    }
  }
  if (!have_versions) malformed("authenticatorGetInfo answer lacks VERSIONS");
  if (!have_aaguid) malformed("authenticatorGetInfo answer lacks AAGUID");
  return info;
}

// Encodes the members and runs the result through from_bytes, so a built Info passes the same
// checks as a received one and has matching raw() and data(). An aaguid that is not 16 bytes
// therefore fails as a malformed answer.
Info Info::create(std::vector<std::string> versions, std::vector<std::string> extensions, Bytes aaguid,
                  std::vector<std::pair<std::string, bool>> options, std::uint64_t max_msg_size,
                  std::vector<std::uint64_t> pin_uv_protocols, std::optional<std::uint64_t> max_creds_in_list,
                  std::optional<std::uint64_t> max_cred_id_length, std::vector<std::string> transports,
                  std::optional<cbor::Value> algorithms) {
  auto texts = [](const std::vector<std::string>& v) {
    Value::Array a;
    for (const auto& s : v) a.emplace_back(s);
    return Value(std::move(a));
  };
  Value::Map opts;
  for (const auto& [k, v] : options) opts.emplace_back(k, Value(v));
  Value::Array protocols;
  for (auto p : pin_uv_protocols) protocols.emplace_back(p);
  auto opt_uint = [](std::optional<std::uint64_t> v) -> std::optional<Value> {
    if (!v) return std::nullopt;
    return Value(*v);
  };
  // The position in this list is the key number, so the order must follow the KEY enum. Empty
  // lists are still written, as key 9 is for no transports, while an absent optional drops its key
  // without moving those after it.
  const Value map = args({texts(versions), texts(extensions), Value(std::move(aaguid)), Value(std::move(opts)),
                          Value(max_msg_size), Value(std::move(protocols)), opt_uint(max_creds_in_list),
                          opt_uint(max_cred_id_length), texts(transports), std::move(algorithms)});
  return from_bytes(cbor::encode(map));
}

// Keeps three cases apart: true, false and not reported. has_option builds on this and is true for
// a reported false as well. If a name occurs twice, the first entry counts.
std::optional<bool> Info::option(const std::string& name) const {
  for (const auto& [k, v] : options) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- authenticator data

namespace {
// The CBOR items inside authenticator data (the credential's COSE key, the extension map) are
// held to the same canonical form as the answer around them: a repeated or unsorted label would
// otherwise slip through inside a byte string.
cbor::Decoded decode_canonical_from(std::span<const std::uint8_t> data) {
  // Decodes one item from the front, finds how many bytes it took from what is left over, encodes
  // the value again and compares. With 90 bytes of input and 13 left, the first 77 must equal the
  // new encoding. This check runs whatever strict_cbor was chosen for Ctap2.
  cbor::Decoded decoded = cbor::decode_from(data);
  const auto used = data.first(data.size() - decoded.rest.size());
  const Bytes expected = cbor::encode(decoded.value);
  // The form of std::equal with both end iterators also compares lengths, so an encoding that is
  // merely a prefix of the other does not match.
  if (!std::equal(expected.begin(), expected.end(), used.begin(), used.end())) {
    throw Failure(_("Non-canonical CBOR from Authenticator.") + "\nGot: " + hex_literal(used) +
                  "\nExpected: " + hex_literal(expected));
  }
  return decoded;
}
}  // namespace

// The layout is a 16-byte AAGUID, a 2-byte ID length, the ID and then a COSE key. The key has no
// length field, so its end is known only after decoding it; this is why the remaining bytes are
// handed back to the caller.
std::pair<AttestedCredentialData, Bytes> AttestedCredentialData::unpack_from(std::span<const std::uint8_t> data) {
  ByteBuffer reader(data);
  AttestedCredentialData cd;
  cd.aaguid = reader.read(16);
  const auto length = static_cast<long long>(reader.unpack(2));
  cd.credential_id = reader.read(length);
  const Bytes rest_in = reader.read();
  cbor::Decoded decoded = decode_canonical_from(rest_in);
  if (!decoded.value.is_map()) malformed("credential public key is not a map");
  cd.public_key = CoseKey::parse(decoded.value);
  // What was consumed is the input less the leftover. A 16-byte ID and a 77-byte key take 16 + 2 +
  // 16 + 77 = 111 bytes, so from 120 bytes raw_ gets the first 111 and 9 are returned.
  const std::size_t used = data.size() - decoded.rest.size();
  cd.raw_.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(used));
  return {std::move(cd), std::move(decoded.rest)};
}

AttestedCredentialData AttestedCredentialData::parse(std::span<const std::uint8_t> data) {
  auto [cd, rest] = unpack_from(data);
  if (!rest.empty()) throw Failure(_("Wrong length"));
  return cd;
}

AttestedCredentialData AttestedCredentialData::create(std::span<const std::uint8_t> aaguid,
                                                      std::span<const std::uint8_t> credential_id,
                                                      const cbor::Value& public_key) {
  // The length field has two bytes, so 65535 is the longest ID it can express.
  if (credential_id.size() > 0xFFFF) throw Failure(_("Credential ID too long"));
  // The aaguid must be exactly 16 bytes: it has no length of its own, and any other size would
  // make parse look for the ID length in the wrong place.
  Bytes out(aaguid.begin(), aaguid.end());
  const Bytes len = int2bytes(credential_id.size(), 2);
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), credential_id.begin(), credential_id.end());
  const Bytes key = cbor::encode(public_key);
  out.insert(out.end(), key.begin(), key.end());
  // Parsing the assembled bytes fills the fields and raw_ together and puts the public key through
  // the same checks as a received one.
  return parse(out);
}

// Reads a fixed head of 32 + 1 + 4 = 37 bytes, then up to two optional parts that only the flags
// announce. Flags 0x41 mean credential data follows, 0x81 an extension map, and 0xC1 both in that
// order.
AuthenticatorData AuthenticatorData::parse(std::span<const std::uint8_t> data) {
  ByteBuffer reader(data);
  AuthenticatorData ad;
  ad.raw_.assign(data.begin(), data.end());
  ad.rp_id_hash = reader.read(32);
  ad.flags = static_cast<std::uint8_t>(reader.unpack(1));
  ad.counter = static_cast<std::uint32_t>(reader.unpack(4));
  Bytes rest = reader.read();
  // Credential data has to be taken off first, since the extension map starts where the
  // credential's public key ends.
  if (ad.is_attested()) {
    auto [cd, after] = AttestedCredentialData::unpack_from(rest);
    ad.credential_data = std::move(cd);
    rest = std::move(after);
  }
  if (ad.has_extension_data()) {
    cbor::Decoded decoded = decode_canonical_from(rest);
    ad.extensions = std::move(decoded.value);
    rest = std::move(decoded.rest);
  }
  // Bytes not announced by a flag end up here, so extension data without the 0x80 flag is rejected
  // rather than ignored.
  if (!rest.empty()) throw Failure(_("Wrong length"));
  return ad;
}

// The flags are written as given and not derived from the other arguments. The caller must set
// ATTESTED when passing credential_data and EXTENSION_DATA when passing extensions, or the final
// parse fails with "Wrong length". The rp_id_hash must be 32 bytes, as parse splits by position.
AuthenticatorData AuthenticatorData::create(std::span<const std::uint8_t> rp_id_hash, std::uint8_t flags,
                                            std::uint32_t counter, std::span<const std::uint8_t> credential_data,
                                            const std::optional<cbor::Value>& extensions) {
  Bytes out(rp_id_hash.begin(), rp_id_hash.end());
  out.push_back(flags);
  const Bytes c = int2bytes(counter, 4);
  out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), credential_data.begin(), credential_data.end());
  if (extensions) {
    const Bytes e = cbor::encode(*extensions);
    out.insert(out.end(), e.begin(), e.end());
  }
  return parse(out);
}

// ---------------------------------------------------------------- attestation and assertion

namespace {

struct NamedKey {
  std::uint64_t number;
  const char* camel;  // WebAuthn name
};
// The numbers have to match AttestationObject::KEY, because from_value casts them to that enum,
// and the names have to match those written by with_string_keys.
constexpr NamedKey ATTESTATION_KEYS[] = {
    {1, "fmt"}, {2, "authData"}, {3, "attStmt"}, {4, "epAtt"}, {5, "largeBlobKey"}};

}  // namespace

// Maps either key style to one number and then handles both in the same switch, so the output of
// with_int_keys and with_string_keys can be read back. Unlike Info::from_bytes, an unknown key is
// an error here.
AttestationObject AttestationObject::from_value(const cbor::Value& map) {
  AttestationObject ao;
  // Indexed by key number, 1 to 5; slot 0 is unused because 0 marks an unknown key and throws
  // before it is recorded.
  bool have[6] = {};
  for (const auto& [k, v] : answer_map(map, "attestation object")) {
    std::uint64_t number = 0;
    if (k.is_int()) {
      const auto n = k.get_int();
      if (n && *n >= 1 && *n <= 5) number = static_cast<std::uint64_t>(*n);
    } else if (k.is_text()) {
      for (const auto& nk : ATTESTATION_KEYS) {
        if (k.as_text() == nk.camel) number = nk.number;
      }
    }
    if (number == 0) malformed("unknown attestation object key " + k.repr());
    have[number] = true;
    switch (static_cast<KEY>(number)) {
      case KEY::FMT:
        ao.fmt = text_of(v, "fmt");
        break;
      case KEY::AUTH_DATA:
        ao.auth_data = AuthenticatorData::parse(bytes_of(v, "authData"));
        break;
      case KEY::ATT_STMT:
        answer_map(v, "attStmt");
        ao.att_statement = v;
        break;
      case KEY::EP_ATT:
        // Stored without a kind check, as is the large blob key below, so code that uses either
        // has to check what it holds.
        ao.ep_att = v;
        break;
      case KEY::LARGE_BLOB_KEY:
        ao.large_blob_key = v;
        break;
    }
  }
  if (!have[1] || !have[2] || !have[3]) malformed("attestation object lacks fmt, authData or attStmt");
  return ao;
}

AttestationObject AttestationObject::from_bytes(std::span<const std::uint8_t> data) {
  return from_value(cbor::decode(data));
}

cbor::Value AttestationObject::with_int_keys() const {
  Value::Map m;
  m.emplace_back(1, Value(fmt));
  // Uses the bytes as received instead of building them again from the fields, so a signature made
  // over them still matches.
  m.emplace_back(2, Value(auth_data.raw()));
  m.emplace_back(3, att_statement);
  if (ep_att) m.emplace_back(4, *ep_att);
  if (large_blob_key) m.emplace_back(5, *large_blob_key);
  return Value(std::move(m));
}

cbor::Value AttestationObject::with_string_keys() const {
  Value::Map m;
  m.emplace_back("fmt", Value(fmt));
  m.emplace_back("authData", Value(auth_data.raw()));
  m.emplace_back("attStmt", att_statement);
  if (ep_att) m.emplace_back("epAtt", *ep_att);
  if (large_blob_key) m.emplace_back("largeBlobKey", *large_blob_key);
  return Value(std::move(m));
}

// Only integer keys 1 to 7 are accepted, without the text names an attestation object allows. The
// authenticator data and signature are required because verify needs both; credential, user and
// large blob key are kept as unchecked values.
AssertionResponse AssertionResponse::from_value(const cbor::Value& map) {
  AssertionResponse ar;
  bool have_auth = false;
  bool have_sig = false;
  for (const auto& [k, v] : answer_map(map, "assertion")) {
    const auto n = k.get_int();
    if (!n || *n < 1 || *n > 7) malformed("unknown assertion key " + k.repr());
    switch (static_cast<KEY>(*n)) {
      case KEY::CREDENTIAL:
        ar.credential = v;
        break;
      case KEY::AUTH_DATA:
        ar.auth_data = AuthenticatorData::parse(bytes_of(v, "authData"));
        have_auth = true;
        break;
      case KEY::SIGNATURE:
        ar.signature = bytes_of(v, "signature");
        have_sig = true;
        break;
      case KEY::USER:
        ar.user = v;
        break;
      case KEY::N_CREDS:
        ar.number_of_credentials = uint_of(v, "numberOfCredentials");
        break;
      case KEY::USER_SELECTED:
        ar.user_selected = bool_of(v, "userSelected");
        break;
      case KEY::LARGE_BLOB_KEY:
        ar.large_blob_key = v;
        break;
    }
  }
  if (!have_auth || !have_sig) malformed("assertion lacks authData or signature");
  return ar;
}

AssertionResponse AssertionResponse::from_bytes(std::span<const std::uint8_t> data) {
  return from_value(cbor::decode(data));
}

void AssertionResponse::verify(std::span<const std::uint8_t> client_param, const CoseKey& public_key) const {
  // The signed message is the raw authenticator data followed directly by client_param, so the
  // order and the exact bytes matter. This method returns nothing, so a mismatch can reach the
  // caller only as an exception from public_key.verify.
  Bytes message = auth_data.raw();
  message.insert(message.end(), client_param.begin(), client_param.end());
  public_key.verify(message, signature);
}

// ---------------------------------------------------------------- Ctap2

cbor::Value args(std::initializer_list<std::optional<cbor::Value>> params) {
  Value::Map m;
  int key = 1;
  for (const auto& p : params) {
    if (p) m.emplace_back(key, *p);
    // The number advances for absent parameters too, which keeps later ones on their own keys: a
    // value, a gap and another value give keys 1 and 3. Call sites must therefore hold a place for
    // any key they do not use.
    ++key;
  }
  return Value(std::move(m));
}

namespace {

// Carries absence over into an optional Value, so that args leaves the key out. A present but
// empty value is still sent.
template <class T>
std::optional<Value> opt(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  return Value(*v);
}

}  // namespace

const Bytes Ctap2::SELECT_FIDO = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};

Ctap2::Ctap2(CtapDevice& device, std::uint8_t capabilities, bool strict_cbor)
    : device_(device), strict_cbor_(strict_cbor) {
  // Tested before anything is sent. Capabilities of 0x05 contain the 0x04 bit and pass, while 0x01
  // does not.
  if ((capabilities & CAPABILITY_CBOR) == 0) throw Failure(_("Device does not support CTAP2."));
  // Has to come after device_ and strict_cbor_ are set, since get_info uses both. A failure here
  // leaves no object behind, so a constructed Ctap2 always has a parsed Info.
  info_ = get_info();
}

// Needs the full definition of CtapHidDevice for capabilities() and the conversion to CtapDevice,
// while the header only declares the class.
Ctap2::Ctap2(hid::CtapHidDevice& device, bool strict_cbor) : Ctap2(device, device.capabilities(), strict_cbor) {}

// The one path by which CBOR commands reach the device. The request is the command byte followed
// by the encoded map, or the byte alone without parameters, so a reset is just 0x07. The answer is
// a status byte followed by an optional CBOR payload.
std::optional<Bytes> Ctap2::send_cbor_raw(std::uint8_t cmd, const std::optional<cbor::Value>& data,
                                          const CancelEvent* event, const KeepaliveCallback& on_keepalive) {
  Bytes request{cmd};
  if (data) {
    const Bytes enc = cbor::encode(*data);
    request.insert(request.end(), enc.begin(), enc.end());
  }
  const Bytes response = device_.call(static_cast<std::uint8_t>(hid::CTAPHID::CBOR), request, event, on_keepalive);
  // Must precede the read of response[0], which does not exist in an empty answer.
  if (response.empty()) malformed("empty answer from the authenticator");
  // Any status but 0 becomes a CtapError with that number, and whatever follows the status byte is
  // dropped.
  if (response[0] != 0) throw CtapError(static_cast<long long>(response[0]));
  if (response.size() == 1) return std::nullopt;
  Bytes payload(response.begin() + 1, response.end());
  if (strict_cbor_) {
    // Decoding and encoding again yields the canonical form, so any difference means the
    // authenticator used another one. With strict_cbor off, the payload is returned without being
    // decoded, and errors in it surface only in the caller's parser.
    const Bytes expected = cbor::encode(cbor::decode(payload));
    if (expected != payload) {
      throw Failure(_("Non-canonical CBOR from Authenticator.") + "\nGot: " + hex_literal(payload) +
                    "\nExpected: " + hex_literal(expected));
    }
  }
  return payload;
}

std::optional<cbor::Value> Ctap2::send_cbor(std::uint8_t cmd, const std::optional<cbor::Value>& data,
                                            const CancelEvent* event, const KeepaliveCallback& on_keepalive) {
  auto payload = send_cbor_raw(cmd, data, event, on_keepalive);
  if (!payload) return std::nullopt;
  return cbor::decode(*payload);
}

Info Ctap2::get_info() {
  // The result of the SELECT is not looked at; only an exception from the call keeps getInfo from
  // being sent. The selection is repeated each time get_info runs.
  device_.call(static_cast<std::uint8_t>(hid::CTAPHID::MSG), SELECT_FIDO);
  auto payload = send_cbor_raw(static_cast<std::uint8_t>(CMD::GET_INFO));
  if (!payload) malformed("authenticatorGetInfo answer is empty");
  return Info::from_bytes(*payload);
}

std::optional<cbor::Value> Ctap2::client_pin(const ClientPinRequest& r, const CancelEvent* event,
                                             const KeepaliveCallback& on_keepalive) {
  return send_cbor(
      static_cast<std::uint8_t>(CMD::CLIENT_PIN),
      args({Value(r.pin_uv_protocol), Value(r.sub_cmd), r.key_agreement, opt(r.pin_uv_param), opt(r.new_pin_enc),
            opt(r.pin_hash_enc), std::nullopt, std::nullopt, opt(r.permissions), opt(r.permissions_rpid)}),
      event, on_keepalive);
}

void Ctap2::reset(const CancelEvent* event, const KeepaliveCallback& on_keepalive) {
  // Any payload is ignored, so returning normally means status 0. The cached Info is not read
  // again and still describes the key as it was before the reset; get_info gives the current
  // state.
  send_cbor_raw(static_cast<std::uint8_t>(CMD::RESET), std::nullopt, event, on_keepalive);
}

AttestationObject Ctap2::make_credential(const Bytes& client_data_hash, const cbor::Value& rp, const cbor::Value& user,
                                         const cbor::Value& key_params, const std::optional<cbor::Value>& exclude_list,
                                         const std::optional<cbor::Value>& extensions,
                                         const std::optional<cbor::Value>& options,
                                         const std::optional<Bytes>& pin_uv_param,
                                         std::optional<std::uint64_t> pin_uv_protocol, const CancelEvent* event,
                                         const KeepaliveCallback& on_keepalive) {
  auto payload = send_cbor_raw(static_cast<std::uint8_t>(CMD::MAKE_CREDENTIAL),
                               args({Value(client_data_hash), rp, user, key_params, exclude_list, extensions, options,
                                     opt(pin_uv_param), opt(pin_uv_protocol)}),
                               event, on_keepalive);
  if (!payload) malformed("authenticatorMakeCredential answer is empty");
  return AttestationObject::from_bytes(*payload);
}

AssertionResponse Ctap2::get_assertion(const std::string& rp_id, const Bytes& client_data_hash,
                                       const std::optional<cbor::Value>& allow_list,
                                       const std::optional<cbor::Value>& extensions,
                                       const std::optional<cbor::Value>& options,
                                       const std::optional<Bytes>& pin_uv_param,
                                       std::optional<std::uint64_t> pin_uv_protocol, const CancelEvent* event,
                                       const KeepaliveCallback& on_keepalive) {
  auto payload = send_cbor_raw(static_cast<std::uint8_t>(CMD::GET_ASSERTION),
                               args({Value(rp_id), Value(client_data_hash), allow_list, extensions, options,
                                     opt(pin_uv_param), opt(pin_uv_protocol)}),
                               event, on_keepalive);
  if (!payload) malformed("authenticatorGetAssertion answer is empty");
  return AssertionResponse::from_bytes(*payload);
}

// Sends no parameters: the authenticator continues from the getAssertion before it, so this is of
// use only after an answer that reported more than one credential. get_assertions keeps the calls
// in that order.
AssertionResponse Ctap2::get_next_assertion() {
  auto payload = send_cbor_raw(static_cast<std::uint8_t>(CMD::GET_NEXT_ASSERTION));
  if (!payload) malformed("authenticatorGetNextAssertion answer is empty");
  return AssertionResponse::from_bytes(*payload);
}

std::vector<AssertionResponse> Ctap2::get_assertions(const std::string& rp_id, const Bytes& client_data_hash,
                                                     const std::optional<cbor::Value>& allow_list,
                                                     const std::optional<cbor::Value>& extensions,
                                                     const std::optional<cbor::Value>& options,
                                                     const std::optional<Bytes>& pin_uv_param,
                                                     std::optional<std::uint64_t> pin_uv_protocol,
                                                     const CancelEvent* event, const KeepaliveCallback& on_keepalive) {
  std::vector<AssertionResponse> out;
  out.push_back(get_assertion(rp_id, client_data_hash, allow_list, extensions, options, pin_uv_param, pin_uv_protocol,
                              event, on_keepalive));
  // Only the first answer is asked for the count, and a missing one means a single assertion.
  const std::uint64_t n = out.front().number_of_credentials.value_or(1);
  // The count comes from the key: never ask for more than the key can hold in one list.
  if (n > 0xFFFF) malformed("numberOfCredentials out of range");
  // Starts at 1 because the first answer is already in the list: a count of 3 sends two more
  // commands. An exception in any of them discards the assertions collected so far. The cancel
  // event and keepalive callback apply to the first command only.
  for (std::uint64_t i = 1; i < n; ++i) out.push_back(get_next_assertion());
  return out;
}

std::uint8_t Ctap2::credential_mgmt_cmd() const {
  // The final command wins when a key reports both options. The choice rests on the Info cached at
  // construction, so it stays the same for the life of this object.
  if (info_.has_option("credMgmt")) return static_cast<std::uint8_t>(CMD::CREDENTIAL_MGMT);
  if (info_.has_option("credentialMgmtPreview")) return static_cast<std::uint8_t>(CMD::CREDENTIAL_MGMT_PRE);
  throw Failure(_("Credential Management not supported by this Authenticator"));
}

std::uint8_t Ctap2::bio_enrollment_cmd() const {
  // What counts is that the option is reported, not its value: in CTAP2 a bioEnroll of false means
  // the feature exists but no fingerprint is enrolled yet, and enrolling must still be possible
  // then.
  if (info_.has_option("bioEnroll")) return static_cast<std::uint8_t>(CMD::BIO_ENROLLMENT);
  if (info_.has_option("userVerificationMgmtPreview")) return static_cast<std::uint8_t>(CMD::BIO_ENROLLMENT_PRE);
  throw Failure(_("Authenticator does not support Bio Enroll"));
}

std::optional<cbor::Value> Ctap2::credential_mgmt(const CredentialMgmtRequest& r) {
  // Picked first, so an unsupported key throws before any request goes out.
  const std::uint8_t cmd = credential_mgmt_cmd();
  return send_cbor(cmd, args({Value(r.sub_cmd), r.sub_cmd_params, opt(r.pin_uv_protocol), opt(r.pin_uv_param)}));
}

std::optional<cbor::Value> Ctap2::bio_enrollment(const BioEnrollmentRequest& r, const CancelEvent* event,
                                                 const KeepaliveCallback& on_keepalive) {
  const std::uint8_t cmd = bio_enrollment_cmd();
  return send_cbor(cmd,
                   args({opt(r.modality), opt(r.sub_cmd), r.sub_cmd_params, opt(r.pin_uv_protocol), opt(r.pin_uv_param),
                         opt(r.get_modality)}),
                   event, on_keepalive);
}

void Ctap2::selection(const CancelEvent* event, const KeepaliveCallback& on_keepalive) {
  // Returning normally means the authenticator answered with status 0; a refusal or timeout it
  // reports arrives as a CtapError.
  send_cbor_raw(static_cast<std::uint8_t>(CMD::SELECTION), std::nullopt, event, on_keepalive);
}

std::optional<cbor::Value> Ctap2::large_blobs(std::optional<std::uint64_t> offset, std::optional<std::uint64_t> get,
                                              const std::optional<Bytes>& set, std::optional<std::uint64_t> length,
                                              const std::optional<Bytes>& pin_uv_param,
                                              std::optional<std::uint64_t> pin_uv_protocol) {
  return send_cbor(static_cast<std::uint8_t>(CMD::LARGE_BLOBS),
                   args({opt(get), opt(set), opt(offset), opt(length), opt(pin_uv_param), opt(pin_uv_protocol)}));
}

std::optional<cbor::Value> Ctap2::config(std::uint64_t sub_cmd, const std::optional<cbor::Value>& sub_cmd_params,
                                         std::optional<std::uint64_t> pin_uv_protocol,
                                         const std::optional<Bytes>& pin_uv_param) {
  return send_cbor(static_cast<std::uint8_t>(CMD::CONFIG),
                   args({Value(sub_cmd), sub_cmd_params, opt(pin_uv_protocol), opt(pin_uv_param)}));
}

}  // namespace varkel::fido2
