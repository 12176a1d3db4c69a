// The CTAP2 command layer: request maps, status and canonical-form checks, getInfo, and
// the authenticator-data records, against scripted answers and the virtual authenticator.
#include <gtest/gtest.h>

#include "fido2/ctap2/base.hpp"
#include "unit/fido2/ctap2_fixture.hpp"

namespace varkel::fido2 {
namespace {

using cbor::Value;
using test::ScriptedDevice;
using test::VirtualAuthenticator;

// A Ctap2 over a scripted device whose getInfo answer is info.
struct Scripted {
  // The info answer has to be queued before Ctap2 is built, because the constructor asks for it at
  // once. It is used up by then, so the next answer a test queues belongs to the test's own
  // command.
  explicit Scripted(const Value& info = test::info_map({{"clientPin", false}}, {2, 1})) {
    dev.answer(info);
    ctap = std::make_unique<Ctap2>(dev, 0x04);
  }
  // ctap sends through dev, so dev is declared first and destroyed last.
  ScriptedDevice dev;
  std::unique_ptr<Ctap2> ctap;
};

// Turns the outcome into text that a table row can compare. A CtapError gives a fixed word, which
// keeps its message out of the tests; other exceptions give their own message.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CtapError&) {
    return "CtapError";
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(Ctap2, BindingSelectsTheAppletThenReadsInfo) {
  VirtualAuthenticator dev("fido21");
  Ctap2 ctap(dev, 0x05);
  // ASSERT stops the test here when requests are missing, before the indexing below would run past
  // the end.
  ASSERT_EQ(dev.requests.size(), 2u);
  EXPECT_EQ(dev.requests[0].cmd, 0x03);
  EXPECT_EQ(dev.requests[0].data, Ctap2::SELECT_FIDO);
  EXPECT_EQ(dev.requests[1].data, Bytes{0x04});
  const Info& info = ctap.info();
  EXPECT_NE(std::find(info.versions.begin(), info.versions.end(), "FIDO_2_1"), info.versions.end());
  EXPECT_EQ(info.option("clientPin"), false);
  EXPECT_EQ(info.pin_uv_protocols, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(info.aaguid.size(), 16u);
  // get_info asks again but leaves the cached Info alone.
  const Info fresh = ctap.get_info();
  EXPECT_EQ(fresh.raw(), info.raw());
  // One get_info call adds two requests, as many as the constructor sent, so the total goes from
  // two to four.
  EXPECT_EQ(dev.requests.size(), 4u);
}

TEST(Ctap2, DeviceWithoutCborCapabilityIsRefusedBeforeAnyRequest) {
  ScriptedDevice dev;
  // 0x01 lacks the 0x04 bit that the accepted values 0x04 and 0x05 share. The device has no
  // scripted answer, and the refusal must come without needing one.
  EXPECT_EQ(failure_of([&] { Ctap2 c(dev, 0x01); }), "Device does not support CTAP2.");
  EXPECT_TRUE(dev.requests.empty());
}

// Members left out of the answer get a default (1024 and 4) or stay empty, as max_creds_in_list
// does. The unknown key 21 is kept and printed as a bare number, while known keys print with name
// and hex number. The aaguid bytes 0x41 print as the letter A.
TEST(Ctap2, InfoDefaultsUnknownKeysAndText) {
  Value::Map m;
  m.emplace_back(1, Value(Value::Array{Value("FIDO_2_0")}));
  m.emplace_back(3, Value(Bytes(16, 0x41)));
  m.emplace_back(4, Value(Value::Map{{Value("rk"), Value(true)}, {Value("clientPin"), Value(false)}}));
  m.emplace_back(21, Value(5));
  const Info info = Info::from_bytes(cbor::encode(Value(m)));
  EXPECT_EQ(info.max_msg_size, 1024u);
  EXPECT_EQ(info.min_pin_length, 4u);
  EXPECT_FALSE(info.max_creds_in_list.has_value());
  EXPECT_EQ(info.repr(),
            "{<VERSIONS: 0x01>: ['FIDO_2_0'], <AAGUID: 0x03>: b'AAAAAAAAAAAAAAAA', "
            "<OPTIONS: 0x04>: {'rk': True, 'clientPin': False}, 21: 5}");
}

TEST(Ctap2, InfoCreateEncodesTheFirstTenMembers) {
  const Info info = Info::create({"U2F_V2", "FIDO_2_0"}, {}, Bytes(16, 0), {{"up", true}}, 2048, {1});
  EXPECT_EQ(info.max_msg_size, 2048u);
  EXPECT_EQ(info.pin_uv_protocols, std::vector<std::uint64_t>{1});
  // 41 is the length of the expected text, so this compares the start of the record and nothing
  // after it.
  EXPECT_EQ(info.repr().substr(0, 41), "{<VERSIONS: 0x01>: ['U2F_V2', 'FIDO_2_0']");
  EXPECT_NE(
      info.repr().find("<OPTIONS: 0x04>: {'up': True}, <MAX_MSG_SIZE: 0x05>: 2048, <PIN_UV_PROTOCOLS: 0x06>: [1]"),
      std::string::npos);
  // A member that create was not given is left out of the record altogether.
  EXPECT_EQ(info.repr().find("MAX_CREDS_IN_LIST"), std::string::npos);
}

TEST(Ctap2, MalformedInfoAnswers) {
  struct Case {
    const char* name;
    Value map;
  };
  // Each row is well-formed CBOR, and encode writes it in canonical form, so what must be refused
  // is the content: a missing entry, a wrong type or a wrong length. The integer 1 does not pass
  // for a boolean option.
  const std::vector<Case> cases = {
      {"no versions", Value(Value::Map{{Value(3), Value(Bytes(16, 0))}})},
      {"no aaguid", Value(Value::Map{{Value(1), Value(Value::Array{Value("FIDO_2_0")})}})},
      {"versions not texts",
       Value(Value::Map{{Value(1), Value(Value::Array{Value(2)})}, {Value(3), Value(Bytes(16, 0))}})},
      {"short aaguid", Value(Value::Map{{Value(1), Value(Value::Array{})}, {Value(3), Value(Bytes(15, 0))}})},
      {"option not boolean", Value(Value::Map{{Value(1), Value(Value::Array{})},
                                              {Value(3), Value(Bytes(16, 0))},
                                              {Value(4), Value(Value::Map{{Value("rk"), Value(1)}})}})},
      {"not a map", Value(Value::Array{})},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(Info::from_bytes(cbor::encode(c.map)), MalformedAnswer) << c.name;
  }
}

// The first answer byte is the status, and the rest must decode and encode back to the same bytes.
// For 18 05 the decoder gives 5, which encodes as 05, so the message shows both forms. Truncated
// and trailing bytes fail earlier, with the decoder's own message. A nonzero status ends in
// CtapError even though a valid map (A0) follows it.
TEST(Ctap2, AnswersAreCheckedBeforeTheyAreParsed) {
  struct Case {
    const char* name;
    Bytes answer;
    // Text to look for anywhere in the failure message, not the whole message.
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"CBOR null", {0x00, 0xF6}, "Non-canonical CBOR from Authenticator.\nGot: b'f6'\nExpected: b'f4'"},
      {"long integer", {0x00, 0x18, 0x05}, "Non-canonical CBOR from Authenticator.\nGot: b'1805'\nExpected: b'05'"},
      {"key order",
       {0x00, 0xA2, 0x02, 0x01, 0x01, 0x02},
       "Non-canonical CBOR from Authenticator.\nGot: b'a202010102'\nExpected: b'a201020201'"},
      {"truncated map", {0x00, 0xA2, 0x01}, "Unexpected end of CBOR data"},
      {"trailing byte", {0x00, 0x01, 0x02}, "Extraneous data"},
      {"no status byte", {}, "Malformed answer: empty answer from the authenticator"},
      {"status 31", {0x31, 0xA0}, "CtapError"},
  };
  for (const auto& c : cases) {
    // A new device for each row keeps an unread answer from reaching the next one.
    Scripted s;
    s.dev.answers.push_back(c.answer);
    const std::string got = failure_of([&] { s.ctap->send_cbor(0x06); });
    EXPECT_NE(got.find(c.failure), std::string::npos) << c.name << ": " << got;
  }
}

TEST(Ctap2, StatusOnlyAnswerIsNothingAndStatusIsTheErrorCode) {
  Scripted s;
  s.dev.answers.push_back({0x00});
  // A zero status with no body gives an empty optional, which differs from a body that holds an
  // empty or false value.
  EXPECT_FALSE(s.ctap->send_cbor(0x07).has_value());
  s.dev.answers.push_back({0x30});
  try {
    s.ctap->reset();
    FAIL() << "reset succeeded";
  } catch (const CtapError& e) {
    EXPECT_EQ(e.code().value(), 0x30);
  }
}

// Parameters are numbered by position, and one left out leaves a gap. Protocol is 1, subcommand 2
// and permissions 9, so the bytes are the command 06, a map of three (A3), then 01 02, 02 01 and
// 09 08. If the later numbers moved up, the authenticator would read permissions as another
// parameter.
TEST(Ctap2, AbsentParametersKeepTheOthersNumbers) {
  Scripted s;
  s.dev.answers.push_back({0x00});
  s.ctap->client_pin({.pin_uv_protocol = 2, .sub_cmd = 1, .permissions = 0x08});
  const auto& req = s.dev.requests.back();
  EXPECT_EQ(req.ctap_cmd(), 0x06);
  EXPECT_EQ(req.data, (Bytes{0x06, 0xA3, 0x01, 0x02, 0x02, 0x01, 0x09, 0x08}));
}

// A command code depends on which option is listed: a preview option that is present but false
// still selects 0x41 or 0x40, and bioEnroll set to false gives 0x09. When both credential options
// are listed, credMgmt wins with 0x0A. With neither, the call itself must fail with a message.
TEST(Ctap2, ManagementCommandCodeFollowsTheOptions) {
  struct Case {
    std::vector<std::pair<std::string, bool>> options;
    int cred;  // 0: unsupported
    int bio;
  };
  const std::vector<Case> cases = {
      {{{"credMgmt", true}, {"credentialMgmtPreview", true}}, 0x0A, 0},
      {{{"credentialMgmtPreview", false}}, 0x41, 0},
      {{{"bioEnroll", false}, {"userVerificationMgmtPreview", true}}, 0, 0x09},
      {{{"userVerificationMgmtPreview", false}}, 0, 0x40},
      {{}, 0, 0},
  };
  for (const auto& c : cases) {
    Scripted s(test::info_map(c.options, {1}));
    if (c.cred) {
      EXPECT_EQ(s.ctap->credential_mgmt_cmd(), c.cred);
    } else {
      EXPECT_EQ(failure_of([&] { s.ctap->credential_mgmt({.sub_cmd = 1}); }),
                "Credential Management not supported by this Authenticator");
    }
    if (c.bio) {
      EXPECT_EQ(s.ctap->bio_enrollment_cmd(), c.bio);
    } else {
      EXPECT_EQ(failure_of([&] { s.ctap->bio_enrollment({.modality = 1}); }),
                "Authenticator does not support Bio Enroll");
    }
  }
}

// Authenticator data with an attested credential (ES256 key) and an extension map.
Bytes sample_auth_data(std::uint8_t flags = 0x45 | 0x80) {
  // The coordinates are filler and need not lie on the curve, since parsing does not check them.
  // Each field has its own filler byte (7, 9, 1, 2), so a field read from the wrong offset shows
  // up.
  const Value key(Value::Map{{Value(1), Value(2)},
                             {Value(3), Value(-7)},
                             {Value(-1), Value(1)},
                             {Value(-2), Value(Bytes(32, 1))},
                             {Value(-3), Value(Bytes(32, 2))}});
  const auto cd = AttestedCredentialData::create(Bytes(16, 9), Bytes{0xC1, 0xC2, 0xC3}, key);
  const Value ext(Value::Map{{Value("credProtect"), Value(2)}});
  // The flags are written as given and not derived from the other arguments. The default 0xC5 sets
  // user present (01), user verified (04), attested data (40) and extensions (80); 0x45 still
  // writes the extension map but no longer announces it.
  return AuthenticatorData::create(Bytes(32, 7), flags, 0x01020304, cd.raw(), ext).raw();
}

TEST(AuthenticatorDataRecord, ParsesEveryField) {
  const auto ad = AuthenticatorData::parse(sample_auth_data());
  EXPECT_EQ(ad.rp_id_hash, Bytes(32, 7));
  EXPECT_TRUE(ad.is_user_present());
  EXPECT_TRUE(ad.is_user_verified());
  EXPECT_TRUE(ad.is_attested());
  EXPECT_TRUE(ad.has_extension_data());
  EXPECT_EQ(ad.counter, 0x01020304u);
  // The optional must hold a value before the lines below look inside it.
  ASSERT_TRUE(ad.credential_data.has_value());
  EXPECT_EQ(ad.credential_data->credential_id, (Bytes{0xC1, 0xC2, 0xC3}));
  EXPECT_EQ(ad.credential_data->public_key->kind(), CoseKind::ES256);
  ASSERT_TRUE(ad.extensions.has_value());
  EXPECT_EQ(ad.extensions->at(Value("credProtect")).as_int(), 2);
}

TEST(AuthenticatorDataRecord, LengthErrors) {
  Bytes extra = sample_auth_data();
  extra.push_back(0);
  EXPECT_EQ(failure_of([&] { AuthenticatorData::parse(extra); }), "Wrong length");
  // The extension flag cleared: the extension map becomes left-over bytes.
  EXPECT_EQ(failure_of([&] { AuthenticatorData::parse(sample_auth_data(0x45)); }), "Wrong length");
  // The hash takes 32 bytes and the flags one, which leaves 3 of the 4 counter bytes.
  Bytes short_data(36, 0);
  EXPECT_EQ(failure_of([&] { AuthenticatorData::parse(short_data); }), "Not enough data to read (need: 4, had: 3).");
  // The credential ID length claims more than follows.
  Bytes cut = sample_auth_data();
  // 37 bytes of fixed fields, 16 of aaguid and 2 of length leave one byte of a credential ID that
  // claims three.
  cut.resize(37 + 16 + 2 + 1);
  EXPECT_NE(failure_of([&] { AuthenticatorData::parse(cut); }).find("Not enough data to read"), std::string::npos);
  const auto cd = AuthenticatorData::parse(sample_auth_data()).credential_data->raw();
  Bytes cd_extra = cd;
  // 0xA0 is a valid empty map, yet a credential record parsed by itself may have nothing after its
  // key.
  cd_extra.push_back(0xA0);
  EXPECT_EQ(failure_of([&] { AttestedCredentialData::parse(cd_extra); }), "Wrong length");
}

// The COSE key and the extension map inside authenticator data are held to canonical form like
// the answer around them: a repeated or unsorted label is refused, not silently accepted.
TEST(AuthenticatorDataRecord, NestedMapsMustBeCanonical) {
  // Everything up to the COSE key, built by hand so that any key and extension bytes can follow.
  // 0xC5 announces both maps, so the parser expects the two in that order.
  const Bytes head = [] {
    Bytes h(32, 7);
    h.insert(h.end(), {0xC5, 0, 0, 0, 1});  // UP, UV, attested, extensions; counter 1
    h.insert(h.end(), 16, 9);                // aaguid
    h.insert(h.end(), {0x00, 0x01, 0xC1});   // credential ID of one byte
    return h;
  }();
  const Bytes good_key = cbor::encode(Value(Value::Map{{Value(1), Value(2)}, {Value(3), Value(-7)}}));
  const Bytes good_ext = cbor::encode(Value(Value::Map{{Value("credProtect"), Value(2)}}));
  // The bad maps are raw bytes because encode would sort the keys and so repair the unsorted ones.
  // The repeated label decodes to a single pair, which encodes with A1 in place of A2.
  const Bytes unsorted_key = {0xA2, 0x03, 0x26, 0x01, 0x02};     // {3: -7, 1: 2}
  const Bytes repeated_key = {0xA2, 0x01, 0x02, 0x01, 0x02};     // {1: 2, 1: 2}
  const Bytes long_form_int = {0xA2, 0x01, 0x18, 0x02, 0x03, 0x26};  // 2 written as 18 02
  const Bytes unsorted_ext = {0xA2, 0x62, 'h', 'm', 0xF5, 0x61, 'a', 0xF5};  // "hm" before "a"
  auto with = [&](const Bytes& key, const Bytes& ext) {
    Bytes ad = head;
    ad.insert(ad.end(), key.begin(), key.end());
    ad.insert(ad.end(), ext.begin(), ext.end());
    return ad;
  };
  // The sound pair must parse first; it shows that the head is right and that the refusals below
  // come from the changed map.
  EXPECT_NO_THROW(AuthenticatorData::parse(with(good_key, good_ext)));
  for (const Bytes& key : {unsorted_key, repeated_key, long_form_int}) {
    // rfind with position 0 matches at the start alone, so this tests that the message begins with
    // the text.
    EXPECT_EQ(failure_of([&] { AuthenticatorData::parse(with(key, good_ext)); }).rfind("Non-canonical CBOR", 0), 0u);
  }
  EXPECT_EQ(failure_of([&] { AuthenticatorData::parse(with(good_key, unsorted_ext)); }).rfind("Non-canonical CBOR", 0),
            0u);
}

// The same attestation object can be keyed by names or by integers, and converting to either form
// and back must lose nothing. A record that lacks a required entry is refused.
TEST(AttestationRecords, KeysAsIntegersOrNames) {
  const Bytes ad = sample_auth_data();
  const Value by_name(
      Value::Map{{Value("fmt"), Value("none")}, {Value("authData"), Value(ad)}, {Value("attStmt"), Value::map()}});
  const auto ao = AttestationObject::from_value(by_name);
  EXPECT_EQ(ao.fmt, "none");
  EXPECT_EQ(ao.with_string_keys(), by_name);
  EXPECT_EQ(AttestationObject::from_value(ao.with_int_keys()).auth_data.raw(), ad);
  EXPECT_THROW(AttestationObject::from_value(Value(Value::Map{{Value("fmt"), Value("none")}, {Value(9), Value(1)}})),
               MalformedAnswer);
  EXPECT_THROW(AttestationObject::from_value(Value(Value::Map{{Value(1), Value("none")}})), MalformedAnswer);
  EXPECT_THROW(AssertionResponse::from_value(Value(Value::Map{{Value(2), Value(ad)}})), MalformedAnswer);
  // Authenticator data and signature are both present here, so the refusal must come from the
  // extra label 8.
  EXPECT_THROW(AssertionResponse::from_value(
                   Value(Value::Map{{Value(2), Value(ad)}, {Value(3), Value(Bytes{1})}, {Value(8), Value(1)}})),
               MalformedAnswer);
}

TEST(Ctap2, CredentialRoundTripWithTheVirtualAuthenticator) {
  VirtualAuthenticator dev("fido21");
  Ctap2 ctap(dev, 0x04);
  const Bytes cdh(32, 0x11);
  const Value rp(Value::Map{{Value("id"), Value("example.com")}});
  const Value user(Value::Map{{Value("id"), Value(Bytes{1, 2, 3})}, {Value("name"), Value("ann")}});
  const Value params(Value::Array{Value(Value::Map{{Value("alg"), Value(-7)}, {Value("type"), Value("public-key")}})});
  for (int i = 0; i < 3; ++i) {
    Value u = user;
    // User IDs 0, 1 and 2 make three separate accounts under one relying party, each stored with
    // the rk option.
    u.set(Value("id"), Value(Bytes{static_cast<std::uint8_t>(i)}));
    const auto ao = ctap.make_credential(cdh, rp, u, params, std::nullopt, std::nullopt,
                                         Value(Value::Map{{Value("rk"), Value(true)}}));
    ASSERT_TRUE(ao.auth_data.credential_data.has_value());
  }
  // This fourth credential is made without rk. It is not among the three assertions found by
  // relying party alone, and the later get_assertion reaches it by naming its ID.
  const auto ao = ctap.make_credential(cdh, rp, user, params);
  // key refers into ao, so ao has to stay alive until the last verify.
  const auto& key = *ao.auth_data.credential_data->public_key;
  const auto assertions = ctap.get_assertions("example.com", cdh);
  // One getAssertion and number_of_credentials - 1 getNextAssertion.
  EXPECT_EQ(dev.cbor_requests(0x02).size(), 1u);
  // The first answer carries one assertion and each further one needs its own request, so three
  // assertions take two requests of 0x08.
  EXPECT_EQ(dev.cbor_requests(0x08).size(), assertions.size() - 1);
  ASSERT_EQ(assertions.size(), 3u);
  // A resident credential verifies with the key that made it; a wrong client hash does not.
  const auto single = ctap.get_assertion(
      "example.com", cdh,
      Value(Value::Array{Value(Value::Map{{Value("id"), Value(ao.auth_data.credential_data->credential_id)},
                                          {Value("type"), Value("public-key")}})}));
  EXPECT_NO_THROW(single.verify(cdh, key));
  // The signature covers the client data hash, so the same assertion and key fail once the hash
  // differs.
  EXPECT_THROW(single.verify(Bytes(32, 0x12), key), InvalidSignature);
}

}  // namespace
}  // namespace varkel::fido2
