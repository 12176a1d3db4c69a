// The virtual key's CTAP 2.1 authenticator, driven through handle_cbor with
// requests built by the program's CBOR codec, as a platform would send them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fido2/cbor.hpp"
#include "vkey/fido/authenticator.hpp"
#include "vkey/fido/crypto.hpp"

namespace varkel::vkey::fido {
namespace {

namespace cb = varkel::fido2::cbor;
using Value = cb::Value;
using Map = Value::Map;
using Array = Value::Array;
using namespace std::chrono_literals;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Keep-alives and cancellation as a transport would see them.
struct RecordingContext : RequestContext {
  std::vector<uint8_t> keepalives;
  std::atomic<bool> cancel{false};
  void keepalive(uint8_t status) override { keepalives.push_back(status); }
  bool cancelled() override { return cancel.load(); }
};

Timing fast_timing() {
  Timing t;
  t.up_timeout = 300ms;
  t.late_touch = 120ms;
  t.keepalive_every = 10ms;
  return t;
}

Value map_of(std::initializer_list<std::pair<Value, Value>> pairs) { return Value(Map(pairs)); }

// A platform: CBOR requests, PIN/UV auth protocol of its own choice.
struct Platform {
  Platform(Authenticator& k, uint64_t protocol) : key(k), proto(protocol) {}
  Authenticator& key;
  uint64_t proto;
  RecordingContext ctx;

  Bytes raw(uint8_t cmd, const std::optional<Value>& params = std::nullopt) {
    Bytes req{cmd};
    if (params) {
      Bytes body = cb::encode(*params);
      req.insert(req.end(), body.begin(), body.end());
    }
    return key.handle_cbor(req, ctx);
  }
  uint8_t status(uint8_t cmd, const std::optional<Value>& params = std::nullopt) {
    Bytes a = raw(cmd, params);
    EXPECT_FALSE(a.empty());
    return a.empty() ? 0xFF : a[0];
  }
  Value ok(uint8_t cmd, const std::optional<Value>& params = std::nullopt) {
    Bytes a = raw(cmd, params);
    EXPECT_FALSE(a.empty());
    if (a.empty()) return Value::map();
    EXPECT_EQ(a[0], 0x00) << "status " << int(a[0]);
    if (a.size() == 1) return Value::map();
    std::span<const uint8_t> body(a.data() + 1, a.size() - 1);
    EXPECT_TRUE(cb::is_canonical(body)) << "answer not in canonical CBOR";
    return cb::decode(body);
  }
  Value info() { return ok(0x04); }

  // Key agreement: (platform COSE key, shared secret).
  std::pair<Value, Bytes> agree() {
    Value ka = ok(0x06, map_of({{1, proto}, {2, 2}})).at(1);
    EXPECT_EQ(ka.at(1).as_int(), 2);
    EXPECT_EQ(ka.at(3).as_int(), -25);
    EXPECT_EQ(ka.at(-1).as_int(), 1);
    EcKey mine = EcKey::generate();
    auto z = mine.ecdh(ka.at(-2).as_bytes(), ka.at(-3).as_bytes());
    EXPECT_TRUE(z.has_value());
    Bytes secret = PinProtocol(proto).kdf(z.value_or(Bytes(32)));
    auto x = mine.x(), y = mine.y();
    Value cose = map_of({{1, 2}, {3, -25}, {-1, 1}, {-2, Value::bytes(x)}, {-3, Value::bytes(y)}});
    return {cose, secret};
  }
  static Bytes padded(std::string_view pin, size_t size = 64) {
    Bytes p = text_bytes(pin);
    p.resize(size, 0);
    return p;
  }
  static Bytes pin_hash(std::string_view pin) {
    Bytes h = sha256(text_bytes(pin));
    h.resize(16);
    return h;
  }
  uint8_t set_pin_padded(const Bytes& padded_pin) {
    PinProtocol p(proto);
    auto [cose, secret] = agree();
    Bytes enc = p.encrypt(secret, padded_pin);
    Bytes auth = p.authenticate(secret, enc);
    return status(0x06, map_of({{1, proto}, {2, 3}, {3, cose}, {4, auth}, {5, enc}}));
  }
  uint8_t set_pin(std::string_view pin) { return set_pin_padded(padded(pin)); }
  uint8_t change_pin(std::string_view old_pin, std::string_view new_pin) {
    PinProtocol p(proto);
    auto [cose, secret] = agree();
    Bytes new_enc = p.encrypt(secret, padded(new_pin));
    Bytes hash_enc = p.encrypt(secret, pin_hash(old_pin));
    Bytes msg = new_enc;
    msg.insert(msg.end(), hash_enc.begin(), hash_enc.end());
    Bytes auth = p.authenticate(secret, msg);
    return status(0x06, map_of({{1, proto}, {2, 4}, {3, cose}, {4, auth}, {5, new_enc}, {6, hash_enc}}));
  }
  // (status, token); permissions given -> subcommand 0x09.
  std::pair<uint8_t, Bytes> token(std::string_view pin, std::optional<uint64_t> perms = std::nullopt,
                                  std::optional<std::string> rp = std::nullopt) {
    PinProtocol p(proto);
    auto [cose, secret] = agree();
    Value req = map_of({{1, proto}, {2, perms ? 9 : 5}, {3, cose}, {6, p.encrypt(secret, pin_hash(pin))}});
    if (perms) req.set(9, *perms);
    if (rp) req.set(10, *rp);
    Bytes a = raw(0x06, req);
    if (a.empty() || a[0] != 0) return {a.empty() ? uint8_t{0xFF} : a[0], {}};
    Value v = cb::decode(std::span<const uint8_t>(a).subspan(1));
    auto t = p.decrypt(secret, v.at(2).as_bytes());
    return {0, t.value_or(Bytes{})};
  }
  uint64_t retries() { return ok(0x06, map_of({{1, proto}, {2, 1}})).at(3).as_uint(); }

  Value make_credential_req(const std::string& rp, const Bytes& user_id, const Bytes& cdh, bool rk,
                            const std::optional<Bytes>& token) {
    Value req = map_of({{1, cdh},
                        {2, map_of({{"id", rp}, {"name", "Example"}})},
                        {3, map_of({{"id", user_id}, {"name", "alice"}, {"displayName", "Alice"}})},
                        {4, Value(Array{map_of({{"alg", -7}, {"type", "public-key"}})})}});
    if (rk) req.set(7, map_of({{"rk", true}}));
    if (token) {
      req.set(8, PinProtocol(proto).authenticate(*token, cdh));
      req.set(9, proto);
    }
    return req;
  }
  Value get_assertion_req(const std::string& rp, const Bytes& cdh, const std::optional<Bytes>& token,
                          const std::vector<Bytes>& allow = {}) {
    Value req = map_of({{1, rp}, {2, cdh}});
    if (!allow.empty()) {
      Array list;
      for (const Bytes& id : allow) list.push_back(map_of({{"id", id}, {"type", "public-key"}}));
      req.set(3, Value(std::move(list)));
    }
    if (token) {
      req.set(6, PinProtocol(proto).authenticate(*token, cdh));
      req.set(7, proto);
    }
    return req;
  }
};

const Value* opt(const Value& info, const char* name) { return info.at(4).find(Value(name)); }

// ---- getInfo ------------------------------------------------------------------

TEST(FidoAuthenticatorInfo, ProfilesReportTheirVersionsOptionsAndProtocols) {
  struct Case {
    const char* profile;
    std::vector<std::string> must_have_versions;
    bool client_pin_option;
    bool pin_uv_auth_token;
    std::vector<int64_t> protocols;  // empty: key 6 absent
    bool has_min_pin_length;
  };
  const std::vector<Case> cases = {
      {"fido21", {"FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"}, true, true, {2, 1}, true},
      {"fido20", {"FIDO_2_0"}, true, false, {1}, false},
      {"nopin", {"FIDO_2_0"}, false, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    Authenticator key(*AuthenticatorProfile::named(c.profile));
    Platform pf{key, 1};
    Value info = pf.info();
    std::vector<std::string> versions;
    for (const Value& v : info.at(1).as_array()) versions.push_back(v.as_text());
    for (const auto& v : c.must_have_versions)
      EXPECT_NE(std::find(versions.begin(), versions.end(), v), versions.end());
    EXPECT_EQ(info.at(3).as_bytes().size(), 16u);
    ASSERT_EQ(opt(info, "clientPin") != nullptr, c.client_pin_option);
    if (c.client_pin_option) {
      EXPECT_FALSE(opt(info, "clientPin")->as_bool());
    }
    EXPECT_EQ(opt(info, "pinUvAuthToken") != nullptr, c.pin_uv_auth_token);
    EXPECT_TRUE(opt(info, "rk")->as_bool());
    const Value* protos = info.find(6);
    if (c.protocols.empty()) {
      EXPECT_EQ(protos, nullptr);
    } else {
      ASSERT_NE(protos, nullptr);
      std::vector<int64_t> got;
      for (const Value& p : protos->as_array()) got.push_back(p.as_int());
      EXPECT_EQ(got, c.protocols);
    }
    EXPECT_EQ(info.find(13) != nullptr, c.has_min_pin_length);
    EXPECT_FALSE(AuthenticatorProfile::named("no-such-profile").has_value());
  }
}

TEST(FidoAuthenticatorInfo, ClientPinOptionFollowsThePinState) {
  Authenticator key(*AuthenticatorProfile::named("fido21"));
  Platform pf{key, 2};
  ASSERT_EQ(pf.set_pin("1234"), 0x00);
  EXPECT_TRUE(opt(pf.info(), "clientPin")->as_bool());
  EXPECT_TRUE(key.pin_set());
}

// ---- request parsing ------------------------------------------------------------

TEST(FidoAuthenticatorRequests, MalformedRequestsGetTheStandardCodes) {
  Authenticator key(*AuthenticatorProfile::named("fido21"), fast_timing());
  Authenticator nopin(*AuthenticatorProfile::named("nopin"), fast_timing());
  RecordingContext ctx;
  struct Case {
    const char* what;
    Authenticator* key;
    Bytes request;
    uint8_t expected;
  };
  Bytes huge(1300, 0x00);
  huge[0] = 0x06;
  const std::vector<Case> cases = {
      {"empty request", &key, {}, status::INVALID_LENGTH},
      {"unknown command", &key, {0x55}, status::INVALID_COMMAND},
      {"keys out of order", &key, {0x06, 0xA2, 0x02, 0x01, 0x01, 0x01}, status::INVALID_CBOR},
      {"non-minimal integer", &key, {0x06, 0xA1, 0x18, 0x02, 0x01}, status::INVALID_CBOR},
      {"truncated map", &key, {0x06, 0xA2, 0x01, 0x01}, status::INVALID_CBOR},
      {"trailing bytes", &key, {0x06, 0xA1, 0x02, 0x01, 0x00}, status::INVALID_CBOR},
      {"null value", &key, {0x06, 0xA1, 0x02, 0xF6}, status::INVALID_CBOR},
      {"indefinite map", &key, {0x06, 0xBF, 0x02, 0x01, 0xFF}, status::INVALID_CBOR},
      {"parameters not a map", &key, {0x06, 0x82, 0x01, 0x02}, status::CBOR_UNEXPECTED_TYPE},
      {"subcommand missing", &key, {0x06, 0xA1, 0x01, 0x01}, status::MISSING_PARAMETER},
      {"subcommand as text", &key, {0x06, 0xA1, 0x02, 0x61, 0x31}, status::CBOR_UNEXPECTED_TYPE},
      {"unknown subcommand", &key, {0x06, 0xA2, 0x01, 0x01, 0x02, 0x0F}, status::INVALID_SUBCOMMAND},
      {"key agreement without protocol", &key, {0x06, 0xA1, 0x02, 0x02}, status::MISSING_PARAMETER},
      {"unsupported protocol", &key, {0x06, 0xA2, 0x01, 0x03, 0x02, 0x02}, status::INVALID_PARAMETER},
      {"makeCredential without parameters", &key, {0x01}, status::MISSING_PARAMETER},
      {"getAssertion without clientDataHash", &key, {0x02, 0xA1, 0x01, 0x61, 0x61}, status::MISSING_PARAMETER},
      {"clientPIN on a key without PIN support", &nopin, {0x06, 0xA2, 0x01, 0x01, 0x02, 0x01}, status::INVALID_COMMAND},
      {"message above maxMsgSize", &key, huge, status::REQUEST_TOO_LARGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes a = c.key->handle_cbor(c.request, ctx);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0], c.expected);
  }
}

TEST(FidoAuthenticatorRequests, MakeCredentialParameterErrors) {
  Authenticator key(*AuthenticatorProfile::named("fido21"), fast_timing());
  Platform pf{key, 2};
  Bytes cdh(32, 7);
  Value good = pf.make_credential_req("example.com", {1, 2}, cdh, false, std::nullopt);

  Value rp_as_text = good;
  rp_as_text.set(2, "example.com");
  EXPECT_EQ(pf.status(0x01, rp_as_text), status::CBOR_UNEXPECTED_TYPE);
  Value rp_without_id = good;
  rp_without_id.set(2, map_of({{"name", "x"}}));
  EXPECT_EQ(pf.status(0x01, rp_without_id), status::MISSING_PARAMETER);
  Value rs256_only = good;
  rs256_only.set(4, Value(Array{map_of({{"alg", -257}, {"type", "public-key"}})}));
  EXPECT_EQ(pf.status(0x01, rs256_only), status::UNSUPPORTED_ALGORITHM);
  Value up_false = good;
  up_false.set(7, map_of({{"up", false}}));
  EXPECT_EQ(pf.status(0x01, up_false), status::INVALID_OPTION);
  Value uv_true = good;
  uv_true.set(7, map_of({{"uv", true}}));
  EXPECT_EQ(pf.status(0x01, uv_true), status::INVALID_OPTION);
  Value auth_without_protocol = good;
  auth_without_protocol.set(8, Bytes(32, 1));
  EXPECT_EQ(pf.status(0x01, auth_without_protocol), status::MISSING_PARAMETER);
  Value long_user = good;
  long_user.set(3, map_of({{"id", Bytes(65, 1)}}));
  EXPECT_EQ(pf.status(0x01, long_user), status::INVALID_LENGTH);
  EXPECT_EQ(key.resident_count(), 0u);
}

// ---- clientPIN ---------------------------------------------------------------------

class FidoAuthenticatorPin : public ::testing::TestWithParam<uint64_t> {
 protected:
  Authenticator key{*AuthenticatorProfile::named("fido21"), fast_timing()};
  Platform pf{key, GetParam()};
};

TEST_P(FidoAuthenticatorPin, SetChangeAndTokenRoundTrip) {
  EXPECT_EQ(pf.token("1234").first, status::PIN_NOT_SET);
  EXPECT_EQ(pf.change_pin("1234", "5678"), status::PIN_NOT_SET);
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  EXPECT_EQ(pf.set_pin("9999"), status::NOT_ALLOWED);  // a PIN exists: changePIN is the way
  EXPECT_EQ(pf.retries(), 8u);

  auto [st, token] = pf.token("1234");
  ASSERT_EQ(st, status::OK);
  EXPECT_EQ(token.size(), 32u);

  ASSERT_EQ(pf.change_pin("1234", "56789"), status::OK);
  EXPECT_EQ(pf.token("1234").first, status::PIN_INVALID);
  EXPECT_EQ(pf.token("56789").first, status::OK);
  EXPECT_EQ(pf.retries(), 8u);  // a right PIN restores the counter
}

TEST_P(FidoAuthenticatorPin, PinPolicyCountsCodePointsAndBoundsLength) {
  EXPECT_EQ(pf.set_pin("123"), status::PIN_POLICY_VIOLATION);
  EXPECT_EQ(pf.set_pin(std::string(64, '7')), status::PIN_POLICY_VIOLATION);  // no room for the terminator
  EXPECT_EQ(pf.set_pin_padded(Platform::padded("12345", 80)), status::INVALID_PARAMETER);
  EXPECT_FALSE(key.pin_set());
  EXPECT_EQ(pf.set_pin("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), status::OK);  // four two-byte code points
  EXPECT_EQ(pf.token("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9").first, status::OK);
  EXPECT_EQ(pf.change_pin("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "12"), status::PIN_POLICY_VIOLATION);
}

TEST_P(FidoAuthenticatorPin, SetPinWithWrongAuthParamIsRefused) {
  PinProtocol p(GetParam());
  auto [cose, secret] = pf.agree();
  Bytes enc = p.encrypt(secret, Platform::padded("1234"));
  Bytes auth = p.authenticate(secret, enc);
  auth[0] ^= 1;
  EXPECT_EQ(pf.status(0x06, map_of({{1, GetParam()}, {2, 3}, {3, cose}, {4, auth}, {5, enc}})),
            status::PIN_AUTH_INVALID);
  EXPECT_FALSE(key.pin_set());
}

TEST_P(FidoAuthenticatorPin, WrongPinsBlockAfterThreeUntilPowerCycleAndForGoodAfterEight) {
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  EXPECT_EQ(pf.token("0000").first, status::PIN_INVALID);
  EXPECT_EQ(pf.token("0000").first, status::PIN_INVALID);
  EXPECT_EQ(pf.token("0000").first, status::PIN_AUTH_BLOCKED);
  EXPECT_EQ(pf.token("1234").first, status::PIN_AUTH_BLOCKED);  // even the right PIN, until power-cycle
  EXPECT_EQ(pf.change_pin("1234", "5678"), status::PIN_AUTH_BLOCKED);
  Value r = pf.ok(0x06, map_of({{1, GetParam()}, {2, 1}}));
  EXPECT_EQ(r.at(3).as_uint(), 5u);  // the blocked attempts spent nothing
  EXPECT_TRUE(r.at(4).as_bool());    // power cycle needed

  key.power_cycle();
  EXPECT_FALSE(pf.ok(0x06, map_of({{1, GetParam()}, {2, 1}})).at(4).as_bool());
  EXPECT_EQ(pf.token("0000").first, status::PIN_INVALID);
  EXPECT_EQ(pf.token("0000").first, status::PIN_INVALID);
  EXPECT_EQ(pf.token("0000").first, status::PIN_AUTH_BLOCKED);
  key.power_cycle();
  EXPECT_EQ(pf.retries(), 2u);
  EXPECT_EQ(pf.token("0000").first, status::PIN_INVALID);
  EXPECT_EQ(pf.token("0000").first, status::PIN_BLOCKED);  // the last retry
  EXPECT_EQ(pf.retries(), 0u);
  key.power_cycle();
  EXPECT_EQ(pf.token("1234").first, status::PIN_BLOCKED);
  EXPECT_EQ(pf.change_pin("1234", "5678"), status::PIN_BLOCKED);
}

TEST_P(FidoAuthenticatorPin, WrongOldPinInChangePinSpendsARetry) {
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  EXPECT_EQ(pf.change_pin("9999", "5678"), status::PIN_INVALID);
  EXPECT_EQ(pf.retries(), 7u);
  EXPECT_EQ(pf.token("1234").first, status::OK);
}

INSTANTIATE_TEST_SUITE_P(Protocols, FidoAuthenticatorPin, ::testing::Values(1u, 2u),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST(FidoAuthenticatorPinToken, PermissionsAreCheckedAndBound) {
  Authenticator key(*AuthenticatorProfile::named("fido21"), fast_timing());
  Platform pf{key, 2};
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  EXPECT_EQ(pf.token("1234", 0).first, status::INVALID_PARAMETER);
  EXPECT_EQ(pf.token("1234", 0x20).first, status::UNAUTHORIZED_PERMISSION);  // no authenticatorConfig
  EXPECT_EQ(pf.retries(), 8u);                                               // refused before the PIN check

  // getPinToken takes neither permissions nor an RP ID.
  {
    PinProtocol p(2);
    auto [cose, secret] = pf.agree();
    Value req = map_of({{1, 2}, {2, 5}, {3, cose}, {6, p.encrypt(secret, Platform::pin_hash("1234"))}, {9, 1}});
    EXPECT_EQ(pf.status(0x06, req), status::INVALID_PARAMETER);
  }

  // A makeCredential token bound to one RP does not serve another, nor getAssertion.
  auto [st, token] = pf.token("1234", 0x01, std::string("a.example"));
  ASSERT_EQ(st, status::OK);
  Bytes cdh(32, 3);
  EXPECT_EQ(pf.status(0x01, pf.make_credential_req("b.example", {1}, cdh, true, token)), status::PIN_AUTH_INVALID);
  EXPECT_EQ(pf.status(0x01, pf.make_credential_req("a.example", {1}, cdh, true, token)), status::OK);
  EXPECT_EQ(pf.status(0x02, pf.get_assertion_req("a.example", cdh, token)), status::PIN_AUTH_INVALID);

  // A token obtained before a power cycle is worthless after it.
  auto [st2, old_token] = pf.token("1234");
  ASSERT_EQ(st2, status::OK);
  key.power_cycle();
  EXPECT_EQ(pf.status(0x02, pf.get_assertion_req("a.example", cdh, old_token)), status::PIN_AUTH_INVALID);
}

TEST(FidoAuthenticatorPinToken, Fido20KeyKnowsOnlyTheLegacyTokenAndProtocolOne) {
  Authenticator key(*AuthenticatorProfile::named("fido20"), fast_timing());
  Platform pf{key, 1};
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  EXPECT_EQ(pf.token("1234", 0x03).first, status::INVALID_SUBCOMMAND);
  EXPECT_EQ(pf.token("1234").first, status::OK);
  EXPECT_EQ(pf.status(0x06, map_of({{1, 2}, {2, 2}})), status::INVALID_PARAMETER);
  EXPECT_FALSE(pf.ok(0x06, map_of({{1, 1}, {2, 1}})).find(4));  // no powerCycleState before 2.1
}

// ---- credentials -------------------------------------------------------------------

struct AuthData {
  Bytes rp_hash;
  uint8_t flags = 0;
  uint32_t counter = 0;
  Bytes cred_id;
  Value public_key;
  Value extensions;  // map when the ED flag is set
};
AuthData parse_auth_data(const Bytes& d) {
  AuthData a;
  EXPECT_GE(d.size(), 37u);
  if (d.size() < 37) return a;
  a.rp_hash.assign(d.begin(), d.begin() + 32);
  a.flags = d[32];
  a.counter = uint32_t(d[33]) << 24 | uint32_t(d[34]) << 16 | uint32_t(d[35]) << 8 | d[36];
  if (a.flags & 0x40) {
    size_t len = size_t(d[53]) << 8 | d[54];
    a.cred_id.assign(d.begin() + 55, d.begin() + 55 + static_cast<long>(len));
    auto pk = cb::decode_from(std::span<const uint8_t>(d).subspan(55 + len));
    a.public_key = pk.value;
    if (a.flags & 0x80) {
      a.extensions = cb::decode(pk.rest);
    } else {
      EXPECT_TRUE(pk.rest.empty());
    }
  } else {
    EXPECT_EQ(d.size(), 37u);
  }
  return a;
}
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FidoAuthenticatorCredentials, ResidentCredentialWithPinAndVerifiedAssertions) {
  Authenticator key(*AuthenticatorProfile::named("fido21"), fast_timing());
  Platform pf{key, 2};
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  Bytes cdh(32, 0x11);
  EXPECT_EQ(pf.status(0x01, pf.make_credential_req("example.com", {1}, cdh, true, std::nullopt)),
            status::PUAT_REQUIRED);
  auto [st, token] = pf.token("1234");
  ASSERT_EQ(st, status::OK);

  Value att = pf.ok(0x01, pf.make_credential_req("example.com", {1}, cdh, true, token));
  EXPECT_EQ(att.at(1).as_text(), "packed");
  const Bytes& auth_data = att.at(2).as_bytes();
  AuthData ad = parse_auth_data(auth_data);
  EXPECT_EQ(ad.rp_hash, sha256(text_bytes("example.com")));
  EXPECT_EQ(ad.flags, 0x01 | 0x04 | 0x40);
  EXPECT_EQ(ad.public_key.at(3).as_int(), -7);
  const Bytes x = ad.public_key.at(-2).as_bytes(), y = ad.public_key.at(-3).as_bytes();
  EXPECT_EQ(att.at(3).at("alg").as_int(), -7);
  EXPECT_TRUE(ecdsa_verify(x, y, concat(auth_data, cdh), att.at(3).at("sig").as_bytes()));
  EXPECT_EQ(key.resident_count(), 1u);

  // Second credential for the same RP, then discover both, newest first.
  Value att2 = pf.ok(0x01, pf.make_credential_req("example.com", {2}, cdh, true, token));
  AuthData ad2 = parse_auth_data(att2.at(2).as_bytes());
  EXPECT_GT(ad2.counter, ad.counter);

  Bytes cdh2(32, 0x22);
  Value first = pf.ok(0x02, pf.get_assertion_req("example.com", cdh2, token));
  EXPECT_EQ(first.at(5).as_uint(), 2u);
  EXPECT_EQ(first.at(1).at("id").as_bytes(), ad2.cred_id);
  EXPECT_EQ(first.at(4).at("name").as_text(), "alice");  // verified: whole user entity
  AuthData fa = parse_auth_data(first.at(2).as_bytes());
  EXPECT_EQ(fa.flags, 0x01 | 0x04);
  EXPECT_TRUE(ecdsa_verify(ad2.public_key.at(-2).as_bytes(), ad2.public_key.at(-3).as_bytes(),
                           concat(first.at(2).as_bytes(), cdh2), first.at(3).as_bytes()));
  Value second = pf.ok(0x08);
  EXPECT_EQ(second.at(1).at("id").as_bytes(), ad.cred_id);
  EXPECT_FALSE(second.find(5));
  EXPECT_TRUE(ecdsa_verify(x, y, concat(second.at(2).as_bytes(), cdh2), second.at(3).as_bytes()));
  EXPECT_EQ(pf.status(0x08), status::NOT_ALLOWED);

  // Without a token: user present only, and the user entity shrinks to its id.
  Value plain = pf.ok(0x02, pf.get_assertion_req("example.com", cdh2, std::nullopt, {ad.cred_id}));
  EXPECT_EQ(parse_auth_data(plain.at(2).as_bytes()).flags, 0x01);
  EXPECT_FALSE(plain.at(4).find(Value("name")));
  EXPECT_FALSE(plain.find(5));

  // Same user again replaces the old credential.
  pf.ok(0x01, pf.make_credential_req("example.com", {1}, cdh, true, token));
  EXPECT_EQ(key.resident_count(), 2u);
}

TEST(FidoAuthenticatorCredentials, RefusalsOfMakeCredentialAndGetAssertion) {
  Authenticator key(*AuthenticatorProfile::named("fido21"), fast_timing());
  Platform pf{key, 1};
  Bytes cdh(32, 0x33);
  Value att = pf.ok(0x01, pf.make_credential_req("example.com", {9}, cdh, false, std::nullopt));
  Bytes id = parse_auth_data(att.at(2).as_bytes()).cred_id;
  EXPECT_EQ(key.resident_count(), 0u);

  Value excluded = pf.make_credential_req("example.com", {9}, cdh, false, std::nullopt);
  excluded.set(5, Value(Array{map_of({{"id", id}, {"type", "public-key"}})}));
  EXPECT_EQ(pf.status(0x01, excluded), status::CREDENTIAL_EXCLUDED);

  EXPECT_EQ(pf.status(0x02, pf.get_assertion_req("other.com", cdh, std::nullopt, {id})), status::NO_CREDENTIALS);
  EXPECT_EQ(pf.status(0x02, pf.get_assertion_req("example.com", cdh, std::nullopt)), status::NO_CREDENTIALS);
  EXPECT_EQ(pf.status(0x02, pf.get_assertion_req("example.com", cdh, std::nullopt, {id})), status::OK);
  Value rk_option = pf.get_assertion_req("example.com", cdh, std::nullopt, {id});
  rk_option.set(5, map_of({{"rk", true}}));
  EXPECT_EQ(pf.status(0x02, rk_option), status::INVALID_OPTION);
  // Silent assertion (up=false) carries no UP flag and needs no touch.
  key.set_touch(TouchMode::Never);
  Value silent = pf.get_assertion_req("example.com", cdh, std::nullopt, {id});
  silent.set(5, map_of({{"up", false}}));
  EXPECT_EQ(parse_auth_data(pf.ok(0x02, silent).at(2).as_bytes()).flags, 0x00);
  // A token without a PIN cannot exist.
  EXPECT_EQ(pf.status(0x02, pf.get_assertion_req("example.com", cdh, Bytes(32, 1), {id})), status::PIN_NOT_SET);
}

TEST(FidoAuthenticatorCredentials, CredProtectHidesCredentialsWithoutUserVerification) {
  Authenticator key(*AuthenticatorProfile::named("fido21"), fast_timing());
  Platform pf{key, 2};
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  std::vector<Bytes> ids;
  for (uint64_t level : {1u, 2u, 3u}) {
    Value req =
        pf.make_credential_req("p.com", {static_cast<uint8_t>(level)}, Bytes(32, 1), true, pf.token("1234").second);
    req.set(6, map_of({{"credProtect", level}}));
    AuthData ad = parse_auth_data(pf.ok(0x01, req).at(2).as_bytes());
    EXPECT_EQ(ad.flags & 0x80, 0x80);
    EXPECT_EQ(ad.extensions.at("credProtect").as_uint(), level);
    ids.push_back(ad.cred_id);
  }
  Value bad = pf.make_credential_req("p.com", {9}, Bytes(32, 1), true, pf.token("1234").second);
  bad.set(6, map_of({{"credProtect", 4}}));
  EXPECT_EQ(pf.status(0x01, bad), status::INVALID_PARAMETER);

  const Bytes cdh(32, 4);
  // Discovered without UV: level 1 only.
  Value plain = pf.ok(0x02, pf.get_assertion_req("p.com", cdh, std::nullopt));
  EXPECT_FALSE(plain.find(5));
  EXPECT_EQ(plain.at(1).at("id").as_bytes(), ids[0]);
  // Named in an allow list without UV: levels 1 and 2.
  EXPECT_EQ(pf.status(0x02, pf.get_assertion_req("p.com", cdh, std::nullopt, {ids[1]})), status::OK);
  EXPECT_EQ(pf.status(0x02, pf.get_assertion_req("p.com", cdh, std::nullopt, {ids[2]})), status::NO_CREDENTIALS);
  // With UV: all three.
  EXPECT_EQ(pf.ok(0x02, pf.get_assertion_req("p.com", cdh, pf.token("1234").second)).at(5).as_uint(), 3u);
  EXPECT_EQ(pf.status(0x02, pf.get_assertion_req("p.com", cdh, pf.token("1234").second, {ids[2]})), status::OK);
}

TEST(FidoAuthenticatorCredentials, KeyStoreFullAtTheProfileLimit) {
  AuthenticatorProfile p = *AuthenticatorProfile::named("fido21");
  p.max_resident_credentials = 2;
  Authenticator key(p, fast_timing());
  Platform pf{key, 2};
  Bytes cdh(32, 1);
  EXPECT_EQ(pf.status(0x01, pf.make_credential_req("a.com", {1}, cdh, true, std::nullopt)), status::OK);
  EXPECT_EQ(pf.status(0x01, pf.make_credential_req("a.com", {2}, cdh, true, std::nullopt)), status::OK);
  EXPECT_EQ(pf.info().at(20).as_uint(), 0u);
  EXPECT_EQ(pf.status(0x01, pf.make_credential_req("a.com", {3}, cdh, true, std::nullopt)), status::KEY_STORE_FULL);
  EXPECT_EQ(pf.status(0x01, pf.make_credential_req("a.com", {2}, cdh, true, std::nullopt)), status::OK);  // replace
}

// ---- user presence -------------------------------------------------------------------

TEST(FidoAuthenticatorTouch, TouchModesDecideUserPresence) {
  Authenticator key(*AuthenticatorProfile::named("fido21"), fast_timing());
  Platform pf{key, 2};
  Bytes cdh(32, 5);
  Value req = pf.make_credential_req("example.com", {1}, cdh, false, std::nullopt);

  key.set_touch(TouchMode::Never);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(pf.status(0x01, req), status::USER_ACTION_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  ASSERT_FALSE(pf.ctx.keepalives.empty());
  for (uint8_t k : pf.ctx.keepalives) EXPECT_EQ(k, 2);  // UPNEEDED

  key.set_touch(TouchMode::Late);
  pf.ctx.keepalives.clear();
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(pf.status(0x01, req), status::OK);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 120ms);
  EXPECT_FALSE(pf.ctx.keepalives.empty());

  key.set_touch(TouchMode::Never);
  pf.ctx.cancel = true;
  EXPECT_EQ(pf.status(0x01, req), status::KEEPALIVE_CANCEL);
  pf.ctx.cancel = false;

  key.set_touch(TouchMode::Now);
  pf.ctx.keepalives.clear();
  EXPECT_EQ(pf.status(0x0B), status::OK);  // authenticatorSelection
  EXPECT_TRUE(pf.ctx.keepalives.empty());
}

TEST(FidoAuthenticatorTouch, EmptyPinUvAuthParamProbesForATouch) {
  Authenticator key(*AuthenticatorProfile::named("fido21"), fast_timing());
  Platform pf{key, 2};
  Value probe = map_of({{1, Bytes(32, 0)},
                        {2, map_of({{"id", "x"}})},
                        {3, map_of({{"id", Bytes{1}}})},
                        {4, Value(Array{map_of({{"alg", -7}, {"type", "public-key"}})})},
                        {8, Bytes{}},
                        {9, 2}});
  EXPECT_EQ(pf.status(0x01, probe), status::PIN_NOT_SET);
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  EXPECT_EQ(pf.status(0x01, probe), status::PIN_INVALID);
  EXPECT_EQ(pf.retries(), 8u);
}

// ---- reset -------------------------------------------------------------------------------

TEST(FidoAuthenticatorReset, OnlyWithinTheWindowAfterPowerUpAndWithATouch) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  Authenticator key(*AuthenticatorProfile::named("fido21"), fast_timing(), [now] { return *now; });
  Platform pf{key, 2};
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  ASSERT_EQ(pf.status(0x01, pf.make_credential_req("a.com", {1}, Bytes(32, 1), true, pf.token("1234").second)),
            status::OK);

  *now += 10001ms;
  EXPECT_EQ(pf.status(0x07), status::NOT_ALLOWED);
  EXPECT_TRUE(key.pin_set());

  key.power_cycle();
  *now += 9000ms;
  key.set_touch(TouchMode::Never);
  EXPECT_EQ(pf.status(0x07), status::USER_ACTION_TIMEOUT);
  EXPECT_FALSE(pf.ctx.keepalives.empty());
  EXPECT_TRUE(key.pin_set());

  key.set_touch(TouchMode::Now);
  EXPECT_EQ(pf.status(0x07), status::OK);
  EXPECT_FALSE(key.pin_set());
  EXPECT_EQ(key.resident_count(), 0u);
  EXPECT_EQ(pf.retries(), 8u);
  EXPECT_FALSE(opt(pf.info(), "clientPin")->as_bool());
  EXPECT_EQ(pf.status(0x02, pf.get_assertion_req("a.com", Bytes(32, 1), std::nullopt)), status::NO_CREDENTIALS);
}

}  // namespace
}  // namespace varkel::vkey::fido

// ---- credential management -------------------------------------------------------------

namespace varkel::vkey::fido {
namespace {

// One authenticatorCredentialManagement request, authenticated with `token` unless it is empty.
Bytes credman(Platform& pf, uint8_t cmd, const Bytes& token, uint64_t sub, const std::optional<Value>& params = {}) {
  Value req = map_of({{1, sub}});
  if (params) req.set(2, *params);
  if (!token.empty()) {
    Bytes message{static_cast<uint8_t>(sub)};
    if (params) {
      Bytes enc = cb::encode(*params);
      message.insert(message.end(), enc.begin(), enc.end());
    }
    req.set(3, pf.proto);
    req.set(4, PinProtocol(pf.proto).authenticate(token, message));
  }
  return pf.raw(cmd, req);
}
Value answer(const Bytes& a) {
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a.empty() ? 0xFF : a[0], 0x00);
  if (a.size() < 2) return Value::map();
  return cb::decode(std::span<const uint8_t>(a).subspan(1));
}
uint8_t code(const Bytes& a) { return a.empty() ? 0xFF : a[0]; }

// A resident credential made with a fresh token (a makeCredential binds its token to the RP).
Bytes make_resident(Platform& pf, const std::string& rp, const Bytes& user_id) {
  Value att = pf.ok(0x01, pf.make_credential_req(rp, user_id, Bytes(32, 9), true, pf.token("1234").second));
  return parse_auth_data(att.at(2).as_bytes()).cred_id;
}

TEST(FidoAuthenticatorCredMgmt, EnumerateUpdateAndDeleteResidentCredentials) {
  Authenticator key(*AuthenticatorProfile::named("fido21"), fast_timing());
  Platform pf{key, 2};
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  Bytes token = pf.token("1234").second;  // getPinToken, as the program's controller asks for it
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(code(credman(pf, 0x0A, token, 0x02)), status::NO_CREDENTIALS);

  Bytes a1 = make_resident(pf, "a.com", {1});
  Bytes a2 = make_resident(pf, "a.com", {2});
  make_resident(pf, "b.com", {3});
  token = pf.token("1234").second;

  Value meta = answer(credman(pf, 0x0A, token, 0x01));
  EXPECT_EQ(meta.at(1).as_uint(), 3u);
  EXPECT_EQ(meta.at(2).as_uint(), 125u);

  Value rp1 = answer(credman(pf, 0x0A, token, 0x02));
  EXPECT_EQ(rp1.at(5).as_uint(), 2u);
  EXPECT_EQ(rp1.at(3).at("id").as_text(), "a.com");
  EXPECT_EQ(rp1.at(4).as_bytes(), sha256(text_bytes("a.com")));
  Value rp2 = answer(credman(pf, 0x0A, {}, 0x03));
  EXPECT_EQ(rp2.at(3).at("id").as_text(), "b.com");
  EXPECT_FALSE(rp2.find(5));
  EXPECT_EQ(code(credman(pf, 0x0A, {}, 0x03)), status::NOT_ALLOWED);  // enumeration over

  const Value by_a = map_of({{1, sha256(text_bytes("a.com"))}});
  Value c1 = answer(credman(pf, 0x0A, token, 0x04, by_a));
  EXPECT_EQ(c1.at(9).as_uint(), 2u);
  EXPECT_EQ(c1.at(7).at("id").as_bytes(), a1);
  EXPECT_EQ(c1.at(6).at("name").as_text(), "alice");
  EXPECT_EQ(c1.at(8).at(3).as_int(), -7);
  pf.info();  // any other command ends the enumeration
  EXPECT_EQ(code(credman(pf, 0x0A, {}, 0x05)), status::NOT_ALLOWED);
  answer(credman(pf, 0x0A, token, 0x04, by_a));
  EXPECT_EQ(answer(credman(pf, 0x0A, {}, 0x05)).at(7).at("id").as_bytes(), a2);

  // Update: the user id must stay; the name changes.
  const Value descriptor = map_of({{"id", a2}, {"type", "public-key"}});
  EXPECT_EQ(code(credman(pf, 0x0A, token, 0x07, map_of({{2, descriptor}, {3, map_of({{"id", Bytes{9}}})}}))),
            status::INVALID_PARAMETER);
  EXPECT_EQ(
      code(credman(pf, 0x0A, token, 0x07, map_of({{2, descriptor}, {3, map_of({{"id", Bytes{2}}, {"name", "bob"}})}}))),
      status::OK);

  // Delete one; the other remains and now stands alone.
  EXPECT_EQ(code(credman(pf, 0x0A, token, 0x06, map_of({{2, map_of({{"id", a1}, {"type", "public-key"}})}}))),
            status::OK);
  EXPECT_EQ(code(credman(pf, 0x0A, token, 0x06, map_of({{2, map_of({{"id", a1}, {"type", "public-key"}})}}))),
            status::NO_CREDENTIALS);
  Value only = answer(credman(pf, 0x0A, token, 0x04, by_a));
  EXPECT_EQ(only.at(9).as_uint(), 1u);
  EXPECT_EQ(only.at(6).at("name").as_text(), "bob");
  EXPECT_EQ(key.resident_count(), 2u);
}

TEST(FidoAuthenticatorCredMgmt, AuthenticationAndPermissions) {
  Authenticator key(*AuthenticatorProfile::named("fido21-strict"), fast_timing());
  Platform pf{key, 1};
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  make_resident(pf, "a.com", {1});
  Bytes legacy = pf.token("1234").second;

  EXPECT_EQ(code(credman(pf, 0x0A, {}, 0x02)), status::PUAT_REQUIRED);
  EXPECT_EQ(code(credman(pf, 0x0A, legacy, 0x02)), status::PIN_AUTH_INVALID);  // no cm permission
  EXPECT_EQ(code(credman(pf, 0x0A, legacy, 0x02, map_of({{1, 1}}))), status::PIN_AUTH_INVALID);
  EXPECT_EQ(code(credman(pf, 0x0A, legacy, 0x09)), status::INVALID_SUBCOMMAND);

  Bytes cm = pf.token("1234", 0x04).second;
  EXPECT_EQ(answer(credman(pf, 0x0A, cm, 0x02)).at(5).as_uint(), 1u);
  Bytes wrong = cm;
  wrong[0] ^= 1;
  EXPECT_EQ(code(credman(pf, 0x0A, wrong, 0x02)), status::PIN_AUTH_INVALID);

  // A token bound to one RP sees only that RP's credentials.
  Bytes bound = pf.token("1234", 0x04, std::string("b.com")).second;
  EXPECT_EQ(code(credman(pf, 0x0A, bound, 0x02)), status::PIN_AUTH_INVALID);
  EXPECT_EQ(code(credman(pf, 0x0A, bound, 0x04, map_of({{1, sha256(text_bytes("a.com"))}}))), status::PIN_AUTH_INVALID);
}

TEST(FidoAuthenticatorCredMgmt, PreviewCommandOnA20KeyNeedsNoPermission) {
  Authenticator key(*AuthenticatorProfile::named("fido20"), fast_timing());
  Platform pf{key, 1};
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  make_resident(pf, "a.com", {1});
  Bytes token = pf.token("1234").second;
  EXPECT_EQ(code(credman(pf, 0x0A, token, 0x02)), status::INVALID_COMMAND);
  EXPECT_EQ(answer(credman(pf, 0x41, token, 0x02)).at(3).at("id").as_text(), "a.com");
}

}  // namespace
}  // namespace varkel::vkey::fido

// ---- fingerprint enrollment ----------------------------------------------------------------

namespace varkel::vkey::fido {
namespace {

// One authenticatorBioEnrollment request (modality fingerprint), authenticated unless `token` is empty.
Bytes bio(Platform& pf, const Bytes& token, uint64_t sub, const std::optional<Value>& params = {}) {
  Value req = map_of({{1, 1}, {2, sub}});
  if (params) req.set(3, *params);
  if (!token.empty()) {
    Bytes message{1, static_cast<uint8_t>(sub)};
    if (params) {
      Bytes enc = cb::encode(*params);
      message.insert(message.end(), enc.begin(), enc.end());
    }
    req.set(4, pf.proto);
    req.set(5, PinProtocol(pf.proto).authenticate(token, message));
  }
  return pf.raw(0x09, req);
}

TEST(FidoAuthenticatorBio, EnrollSampleBySampleThenListRenameRemove) {
  Authenticator key(*AuthenticatorProfile::named("fido21-bio"), fast_timing());
  Platform pf{key, 2};
  EXPECT_FALSE(opt(pf.info(), "bioEnroll")->as_bool());
  EXPECT_EQ(answer(pf.raw(0x09, map_of({{6, true}}))).at(1).as_uint(), 1u);  // modality: fingerprint
  EXPECT_EQ(answer(bio(pf, {}, 0x07)).at(3).as_uint(), 4u);                  // samples per enrollment
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  EXPECT_EQ(code(bio(pf, {}, 0x01, map_of({{3, 5000}}))), status::PUAT_REQUIRED);
  EXPECT_EQ(code(bio(pf, pf.token("1234", 0x01).second, 0x04)), status::PIN_AUTH_INVALID);  // no be permission
  Bytes token = pf.token("1234", 0x08).second;
  EXPECT_EQ(code(bio(pf, token, 0x04)), status::INVALID_OPTION);  // nothing enrolled yet

  key.queue_finger_samples({0, 1});  // a good first sample, then one too high
  Value begin = answer(bio(pf, token, 0x01, map_of({{3, 5000}})));
  const Bytes id = begin.at(4).as_bytes();
  EXPECT_EQ(begin.at(5).as_uint(), 0u);
  EXPECT_EQ(begin.at(6).as_uint(), 3u);
  Value too_high = answer(bio(pf, token, 0x02, map_of({{1, id}})));
  EXPECT_EQ(too_high.at(5).as_uint(), 1u);
  EXPECT_EQ(too_high.at(6).as_uint(), 3u);  // a bad sample does not count
  EXPECT_EQ(code(bio(pf, token, 0x02, map_of({{1, Bytes{0xEE, 0xEE}}}))), status::INVALID_PARAMETER);
  for (uint64_t left : {2u, 1u, 0u}) EXPECT_EQ(answer(bio(pf, token, 0x02, map_of({{1, id}}))).at(6).as_uint(), left);
  EXPECT_EQ(key.template_count(), 1u);
  EXPECT_TRUE(opt(pf.info(), "bioEnroll")->as_bool());

  token = pf.token("1234", 0x08).second;
  Value list = answer(bio(pf, token, 0x04));
  ASSERT_EQ(list.at(7).as_array().size(), 1u);
  EXPECT_EQ(list.at(7).as_array()[0].at(1).as_bytes(), id);
  EXPECT_EQ(code(bio(pf, token, 0x05, map_of({{1, id}, {2, "thumb"}}))), status::OK);
  EXPECT_EQ(answer(bio(pf, token, 0x04)).at(7).as_array()[0].at(2).as_text(), "thumb");
  EXPECT_EQ(code(bio(pf, token, 0x06, map_of({{1, Bytes{0, 0, 0}}}))), status::INVALID_OPTION);
  EXPECT_EQ(code(bio(pf, token, 0x06, map_of({{1, id}}))), status::OK);
  EXPECT_EQ(key.template_count(), 0u);
}

TEST(FidoAuthenticatorBio, NoFingerTimesOutAndCancelEndsTheEnrollment) {
  Authenticator key(*AuthenticatorProfile::named("fido21-bio"), fast_timing());
  Platform pf{key, 1};
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  Bytes token = pf.token("1234", 0x08).second;
  key.set_finger_default(std::nullopt);
  EXPECT_EQ(code(bio(pf, token, 0x01, map_of({{3, 5000}}))), status::USER_ACTION_TIMEOUT);
  EXPECT_FALSE(pf.ctx.keepalives.empty());
  key.set_finger_default(0);
  Value begin = answer(bio(pf, token, 0x01, map_of({{3, 5000}})));
  EXPECT_EQ(code(bio(pf, {}, 0x03)), status::OK);
  EXPECT_EQ(code(bio(pf, token, 0x02, map_of({{1, begin.at(4).as_bytes()}}))), status::INVALID_PARAMETER);
}

TEST(FidoAuthenticatorBio, MakersVerificationCountsDownUvRetries) {
  Authenticator key(*AuthenticatorProfile::named("fido21-bio"), fast_timing());
  Platform pf{key, 2};
  const Value rp = map_of({{"id", "example.com"}});
  const Value user = map_of({{"id", Bytes{1}}, {"name", "u"}});
  const Value alg = Value(Array{map_of({{"alg", -7}, {"type", "public-key"}})});
  const Value probe = map_of({{1, Bytes(32, 1)}, {2, rp}, {3, user}, {4, alg}, {7, map_of({{"uv", true}})}});
  // With an empty pinUvAuthParam a matching finger is answered as makeCredential answers one.
  const Value touch_probe =
      map_of({{1, Bytes(32, 1)}, {2, rp}, {3, user}, {4, alg}, {7, map_of({{"uv", true}})}, {8, Bytes{}}, {9, 1}});
  EXPECT_EQ(pf.status(0x48, map_of({{1, Bytes(32, 1)}})), status::MISSING_PARAMETER);
  EXPECT_EQ(pf.status(0x48, probe), status::NOT_ALLOWED);  // nothing enrolled
  EXPECT_EQ(code(bio(pf, {}, 0x08)), status::NOT_ALLOWED);
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  Bytes token = pf.token("1234", 0x08).second;
  Value begin = answer(bio(pf, token, 0x01, map_of({{3, 5000}})));
  for (int i = 0; i < 3; ++i) answer(bio(pf, token, 0x02, map_of({{1, begin.at(4).as_bytes()}})));
  ASSERT_EQ(key.template_count(), 1u);

  EXPECT_EQ(pf.status(0x48, probe), status::OK);  // good sample: the finger matches
  EXPECT_EQ(pf.status(0x48, touch_probe), status::PIN_AUTH_INVALID);
  EXPECT_EQ(code(bio(pf, {}, 0x08)), status::OK);
  key.set_finger_default(7);  // poor quality: no match
  EXPECT_EQ(pf.status(0x48, probe), status::UV_INVALID);
  EXPECT_EQ(code(bio(pf, {}, 0x08)), status::UV_INVALID);
  EXPECT_EQ(code(bio(pf, {}, 0x09)), status::OK);  // retry
  EXPECT_EQ(pf.ok(0x06, map_of({{1, 2}, {2, 7}})).at(5).as_uint(), 3u);
  for (int i = 0; i < 2; ++i) pf.status(0x48, probe);
  EXPECT_EQ(pf.status(0x48, probe), status::UV_BLOCKED);
  EXPECT_EQ(key.uv_retries(), 0u);
  key.set_finger_default(0);
  EXPECT_EQ(pf.status(0x48, probe), status::UV_BLOCKED);
}

TEST(FidoAuthenticatorBio, KeysWithoutASensorRefuseFingerprintCommands) {
  Authenticator key(*AuthenticatorProfile::named("fido21"), fast_timing());
  Platform pf{key, 2};
  EXPECT_EQ(opt(pf.info(), "bioEnroll"), nullptr);
  EXPECT_EQ(code(pf.raw(0x09, map_of({{6, true}}))), status::INVALID_COMMAND);
  EXPECT_EQ(pf.status(0x48, map_of({{1, Bytes(32, 1)}})), status::INVALID_COMMAND);
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  EXPECT_EQ(pf.token("1234", 0x08).first, status::UNAUTHORIZED_PERMISSION);
  EXPECT_EQ(pf.status(0x06, map_of({{1, 2}, {2, 7}})), status::INVALID_SUBCOMMAND);
}

}  // namespace
}  // namespace varkel::vkey::fido

// ---- robustness ---------------------------------------------------------------------------

namespace varkel::vkey::fido {
namespace {

// Mutated versions of well-formed requests never crash the authenticator and
// always get a status byte (a refusal is that byte alone).
TEST(FidoAuthenticatorRobustness, MutatedRequestsGetAStatusAndLeaveTheKeyWorking) {
  Authenticator key(*AuthenticatorProfile::named("fido21-bio"), fast_timing());
  Platform pf{key, 2};
  ASSERT_EQ(pf.set_pin("1234"), status::OK);
  Bytes token = pf.token("1234").second;
  auto [cose, secret] = pf.agree();
  std::vector<Bytes> seeds;
  auto add = [&](uint8_t cmd, const Value& v) {
    Bytes r{cmd};
    Bytes body = cb::encode(v);
    r.insert(r.end(), body.begin(), body.end());
    seeds.push_back(r);
  };
  add(0x01, pf.make_credential_req("a.com", {1, 2}, Bytes(32, 1), true, token));
  add(0x02, pf.get_assertion_req("a.com", Bytes(32, 2), token, {Bytes(32, 3)}));
  add(0x06, map_of({{1, 2}, {2, 4}, {3, cose}, {4, Bytes(32, 1)}, {5, Bytes(80, 2)}, {6, Bytes(32, 3)}}));
  add(0x06, map_of({{1, 2}, {2, 9}, {3, cose}, {6, Bytes(32, 3)}, {9, 3}, {10, "a.com"}}));
  add(0x0A, map_of({{1, 4}, {2, map_of({{1, Bytes(32, 0)}})}, {3, 2}, {4, Bytes(32, 0)}}));
  add(0x09, map_of({{1, 1}, {2, 2}, {3, map_of({{1, Bytes{1, 2}}, {3, 100}})}, {4, 2}, {5, Bytes(32, 0)}}));

  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto rnd = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  RecordingContext ctx;
  for (int i = 0; i < 20000; ++i) {
    Bytes r = seeds[rnd() % seeds.size()];
    const int edits = 1 + static_cast<int>(rnd() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rnd() % r.size();
      switch (rnd() % 4) {
        case 0:
          r[at] = static_cast<uint8_t>(rnd());
          break;
        case 1:
          r.resize(at + 1);
          break;
        case 2:
          r.insert(r.begin() + static_cast<long>(at), static_cast<uint8_t>(rnd()));
          break;
        default:
          r[at] ^= static_cast<uint8_t>(1u << (rnd() % 8));
          break;
      }
    }
    if (r[0] == 0x07) r[0] = 0x04;  // keep the key's data
    Bytes a = key.handle_cbor(r, ctx);
    ASSERT_FALSE(a.empty());
    if (a[0] != 0) {
      ASSERT_EQ(a.size(), 1u);
    }
  }
  // Mutated PIN hashes spent retries; the counters still tell the truth.
  key.power_cycle();
  pf.info();
  if (key.pin_retries() == 0) {
    EXPECT_EQ(pf.token("1234").first, status::PIN_BLOCKED);
  } else {
    EXPECT_EQ(pf.token("1234").first, status::OK);
    EXPECT_EQ(pf.status(0x01, pf.make_credential_req("b.com", {7}, Bytes(32, 1), true, pf.token("1234").second)),
              status::OK);
  }
}

}  // namespace
}  // namespace varkel::vkey::fido

// ---- CTAP1/U2F -----------------------------------------------------------------------------

namespace varkel::vkey::fido {
namespace {

uint16_t sw_of(const Bytes& r) { return r.size() < 2 ? 0 : static_cast<uint16_t>(r[r.size() - 2] << 8 | r.back()); }
Bytes apdu(uint8_t ins, uint8_t p1, const Bytes& data, bool extended = true) {
  Bytes a{0x00, ins, p1, 0x00};
  if (extended) {
    a.insert(a.end(), {0x00, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
    a.insert(a.end(), data.begin(), data.end());
    a.insert(a.end(), {0x00, 0x00});
  } else {
    a.push_back(static_cast<uint8_t>(data.size()));
    a.insert(a.end(), data.begin(), data.end());
  }
  return a;
}

TEST(FidoAuthenticatorU2f, RegisterAuthenticateAndPresence) {
  Authenticator key(*AuthenticatorProfile::named("fido21"), fast_timing());
  const Bytes challenge(32, 0xC1);
  const Bytes app = sha256(text_bytes("u2f.example"));
  const Bytes reg_data = concat(challenge, app);

  Bytes version = key.handle_u2f(Bytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(version, concat(text_bytes("U2F_V2"), {0x90, 0x00}));
  EXPECT_EQ(sw_of(key.handle_u2f(Bytes{0x80, 0x03, 0x00, 0x00})), 0x6E00);
  EXPECT_EQ(sw_of(key.handle_u2f(Bytes{0x00, 0x55, 0x00, 0x00})), 0x6D00);
  EXPECT_EQ(sw_of(key.handle_u2f(apdu(0x01, 0x00, Bytes(63, 1)))), 0x6700);
  EXPECT_EQ(sw_of(key.handle_u2f(Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01})), 0x6700);  // Lc past the end

  key.set_touch(TouchMode::Never);
  EXPECT_EQ(sw_of(key.handle_u2f(apdu(0x01, 0x00, reg_data))), 0x6985);
  key.set_touch(TouchMode::Now);
  Bytes reg = key.handle_u2f(apdu(0x01, 0x00, reg_data, false));
  ASSERT_EQ(sw_of(reg), 0x9000);
  ASSERT_GT(reg.size(), 67u);
  EXPECT_EQ(reg[0], 0x05);
  const Bytes x(reg.begin() + 2, reg.begin() + 34), y(reg.begin() + 34, reg.begin() + 66);
  const Bytes handle(reg.begin() + 67, reg.begin() + 67 + reg[66]);
  EXPECT_EQ(reg[67 + handle.size()], 0x30);  // the attestation certificate (DER SEQUENCE)

  const Bytes auth_data = concat(concat(challenge, app), concat(Bytes{static_cast<uint8_t>(handle.size())}, handle));
  EXPECT_EQ(sw_of(key.handle_u2f(apdu(0x02, 0x07, auth_data))), 0x6985);  // check-only: known handle
  Bytes other_app = concat(concat(challenge, sha256(text_bytes("other"))),
                           concat(Bytes{static_cast<uint8_t>(handle.size())}, handle));
  EXPECT_EQ(sw_of(key.handle_u2f(apdu(0x02, 0x03, other_app))), 0x6A80);

  Bytes sig = key.handle_u2f(apdu(0x02, 0x03, auth_data));
  ASSERT_EQ(sw_of(sig), 0x9000);
  EXPECT_EQ(sig[0], 0x01);
  const Bytes signed_part = concat(concat(app, Bytes(sig.begin(), sig.begin() + 5)), challenge);
  EXPECT_TRUE(ecdsa_verify(x, y, signed_part, Bytes(sig.begin() + 5, sig.end() - 2)));

  key.set_touch(TouchMode::Never);
  EXPECT_EQ(sw_of(key.handle_u2f(apdu(0x02, 0x03, auth_data))), 0x6985);
  Bytes silent = key.handle_u2f(apdu(0x02, 0x08, auth_data));  // dont-enforce-user-presence
  ASSERT_EQ(sw_of(silent), 0x9000);
  EXPECT_EQ(silent[0], 0x00);
  key.set_touch(TouchMode::Late);
  EXPECT_EQ(sw_of(key.handle_u2f(apdu(0x02, 0x03, auth_data))), 0x6985);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(sw_of(key.handle_u2f(apdu(0x02, 0x03, auth_data))), 0x9000);

  // The U2F credential answers a CTAP2 getAssertion for the RP ID that hashes to its application.
  key.set_touch(TouchMode::Now);
  Platform pf{key, 2};
  Value a = pf.ok(0x02, pf.get_assertion_req("u2f.example", Bytes(32, 1), std::nullopt, {handle}));
  EXPECT_EQ(a.at(1).at("id").as_bytes(), handle);
  EXPECT_TRUE(ecdsa_verify(x, y, concat(a.at(2).as_bytes(), Bytes(32, 1)), a.at(3).as_bytes()));
}

}  // namespace
}  // namespace varkel::vkey::fido
