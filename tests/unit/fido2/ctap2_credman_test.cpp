// Credential management: the support check, the requests and their pinUvAuthParam, the
// enumeration walks over scripted answers, and the whole round against the virtual
// authenticator (final and preview command).
#include <gtest/gtest.h>

#include "fido2/ctap2/credman.hpp"
#include "fido2/ctap2/pin.hpp"
#include "unit/fido2/ctap2_fixture.hpp"

namespace varkel::fido2 {
namespace {

using cbor::Value;
using CM = CredentialManagement;
using test::ScriptedDevice;
using test::VirtualAuthenticator;

// Used both to build the clients and to compute the expected pinUvAuthParam, so a wrong value
// there comes from the message or the protocol.
const Bytes TOKEN(32, 0x42);

using test::info_with;

// A scripted key that reports "credMgmt", with a Ctap2 and a management client on it
// (protocol two, a fixed token).
struct Scripted {
  ScriptedDevice dev;
  std::unique_ptr<Ctap2> ctap;
  std::shared_ptr<const PinProtocolV1> protocol = std::make_shared<PinProtocolV2>();
  std::unique_ptr<CM> cm;
  // Just the info answer is queued, because building the management client sends nothing. Clearing
  // the requests afterwards removes the info exchange from the log.
  Scripted() {
    dev.answer(info_with({"FIDO_2_0", "FIDO_2_1"}, {{"clientPin", true}, {"credMgmt", true}}));
    ctap = std::make_unique<Ctap2>(dev, 0x04);
    cm = std::make_unique<CM>(*ctap, protocol, TOKEN);
    dev.requests.clear();
  }
  // Selects command 0x0A, which is what this client uses because the info reports "credMgmt";
  // requests under the preview code 0x41 would not show up here.
  std::vector<test::Request> sent() const { return dev.cbor_requests(0x0A); }
};

// Key 3 is the relying party, 4 its ID hash and 5 the total. The total belongs to the first answer
// of a walk; the answers to NEXT are made with nullopt and have no key 5.
Value rp_answer(const std::string& id, std::optional<std::int64_t> total) {
  Value m(Value::Map{{Value(3), Value(Value::Map{{Value("id"), Value(id)}})}, {Value(4), Value(Bytes(32, 0x11))}});
  if (total) m.set(Value(5), Value(*total));
  return m;
}

// Key 6 is the user, 7 the credential descriptor, 8 the public key and 9 the total. The same byte
// serves as user ID and credential ID, so a test can recognise an entry by its position in the
// walk.
Value cred_answer(std::uint8_t id, std::optional<std::int64_t> total) {
  Value m(
      Value::Map{{Value(6), Value(Value::Map{{Value("id"), Value(Bytes{id})}, {Value("name"), Value("u")}})},
                 {Value(7), Value(Value::Map{{Value("id"), Value(Bytes{id})}, {Value("type"), Value("public-key")}})},
                 {Value(8), Value(Value::Map{{Value(1), Value(2)}})}});
  if (total) m.set(Value(9), Value(*total));
  return m;
}

// Turns the outcome of a call into text. The specific handlers stand before std::exception so that
// the kind of error is kept: status 0x33 becomes "CtapError 51", and a malformed answer gets the
// prefix "malformed: " before its own message.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CtapError& e) {
    return "CtapError " + std::to_string(e.code().value());
  } catch (const MalformedAnswer& e) {
    return std::string("malformed: ") + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  // Returned when nothing was thrown, so a case that expects an error fails with readable text.
  return "no failure";
}

TEST(CredentialManagement, SupportCheckAndCommandCode) {
  struct Case {
    std::vector<std::string> versions;
    std::vector<std::pair<std::string, bool>> options;
    int command;  // 0: unsupported
  };
  // Here the option must be true, not just present: "credMgmt" false counts as unsupported. The
  // preview command 0x41 needs both the FIDO_2_1_PRE version and its option set to true.
  const std::vector<Case> cases = {
      {{"FIDO_2_1"}, {{"credMgmt", true}}, 0x0A},
      {{"FIDO_2_1"}, {{"credMgmt", false}}, 0},
      {{"FIDO_2_1_PRE"}, {{"credentialMgmtPreview", true}}, 0x41},
      {{"FIDO_2_1_PRE"}, {{"credentialMgmtPreview", false}}, 0},
      {{"FIDO_2_0"}, {{"credentialMgmtPreview", true}}, 0},  // the preview option without the preview version
      {{"FIDO_2_0"}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ScriptedDevice dev;
    auto options = c.options;
    options.emplace_back("clientPin", true);
    dev.answer(info_with(c.versions, options));
    Ctap2 ctap(dev, 0x04);
    // Ctap2 has already asked for the info by now, so the checks below compare against this count
    // instead of zero.
    const auto before = dev.requests.size();
    if (c.command == 0) {
      EXPECT_EQ(failure_of([&] { CM(ctap, std::make_shared<PinProtocolV1>(), Bytes(16, 1)); }),
                "Authenticator does not support Credential Management");
      // An unsupported key is refused from the info already held, without a request.
      EXPECT_EQ(dev.requests.size(), before);
      continue;
    }
    CM cm(ctap, std::make_shared<PinProtocolV1>(), Bytes(16, 1));
    EXPECT_EQ(dev.requests.size(), before) << "construction sends nothing";
    // Construction sends nothing, so the command code can be seen only on a real request; the
    // metadata call serves for that.
    dev.answer(Value(Value::Map{{Value(1), Value(0)}, {Value(2), Value(25)}}));
    EXPECT_EQ(cm.get_metadata().at(Value(2)).as_uint(), 25u);
    EXPECT_EQ(dev.requests.back().ctap_cmd(), c.command);
  }
}

// pinUvAuthParam = authenticate(token, sub-command byte || CBOR(params)) with the client's
// protocol; the messages of the two enumeration starts are spelt out by hand.
TEST(CredentialManagement, AuthenticatedRequests) {
  const Bytes hash(32, 0x5C);
  const Value descriptor(Value::Map{{Value("id"), Value(Bytes{9, 9})}, {Value("type"), Value("public-key")}});
  const Value user(Value::Map{{Value("id"), Value(Bytes{1})}, {Value("name"), Value("new")}});
  // The message starts with sub-command 04, then A1 a map of one pair, key 01, and 58 20, a byte
  // string of 0x20 = 32 bytes. The hash follows, which makes 37 bytes in all. No modality byte
  // comes first, unlike in fingerprint enrollment.
  Bytes creds_begin = {0x04, 0xA1, 0x01, 0x58, 0x20};
  creds_begin.insert(creds_begin.end(), hash.begin(), hash.end());
  struct Case {
    const char* name;
    std::function<void(CM&)> call;
    std::uint64_t sub;
    std::optional<Value> params;
    Bytes message;
  };
  // Where params is nullopt the message is the sub-command byte alone and has to be given here,
  // because the fallback below encodes *c.params. Delete and update leave the message empty and
  // use that fallback.
  const std::vector<Case> cases = {
      {"metadata", [](CM& cm) { cm.get_metadata(); }, 0x01, std::nullopt, {0x01}},
      {"rps begin", [](CM& cm) { cm.enumerate_rps_begin(); }, 0x02, std::nullopt, {0x02}},
      {"creds begin", [&](CM& cm) { cm.enumerate_creds_begin(hash); }, 0x04, Value(Value::Map{{Value(1), Value(hash)}}),
       creds_begin},
      {"delete", [&](CM& cm) { cm.delete_cred(descriptor); }, 0x06, Value(Value::Map{{Value(2), descriptor}}), {}},
      {"update",
       [&](CM& cm) { cm.update_user_info(descriptor, user); },
       0x07,
       Value(Value::Map{{Value(2), descriptor}, {Value(3), user}}),
       {}},
  };
  for (const bool v2 : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (v2 ? " v2" : " v1"));
      ScriptedDevice dev;
      dev.answer(info_with({"FIDO_2_1"}, {{"clientPin", true}, {"credMgmt", true}}));
      Ctap2 ctap(dev, 0x04);
      // Both arms convert to a pointer to PinProtocolV1, the type the client takes; the version
      // two object keeps its own behaviour behind it.
      std::shared_ptr<const PinProtocolV1> protocol =
          v2 ? std::make_shared<PinProtocolV2>() : std::make_shared<PinProtocolV1>();
      CM cm(ctap, protocol, TOKEN);
      // One credential answer serves all five calls: this test looks at the request, and the
      // answer just has to be a map that none of them rejects.
      dev.answer(cred_answer(1, 1));
      c.call(cm);
      const Value req = dev.requests.back().params();
      Bytes message = c.message;
      if (message.empty()) {
        message = {static_cast<std::uint8_t>(c.sub)};
        const Bytes p = cbor::encode(*c.params);
        message.insert(message.end(), p.begin(), p.end());
      }
      // The keys are 1 sub-command, 2 params, 3 protocol and 4 auth. Key 2 must be absent, not
      // empty, when a sub-command has no params.
      Value::Map expected{{Value(1), Value(c.sub)}};
      if (c.params) expected.emplace_back(Value(2), *c.params);
      expected.emplace_back(Value(3), Value(v2 ? 2 : 1));
      expected.emplace_back(Value(4), Value(protocol->authenticate(TOKEN, message)));
      EXPECT_EQ(req, Value(expected));
      // Protocol one cuts the HMAC-SHA-256 to its first 16 bytes, while protocol two keeps all 32.
      EXPECT_EQ(req.at(Value(4)).as_bytes().size(), v2 ? 32u : 16u);
    }
  }
}

TEST(CredentialManagement, RelyingPartyWalk) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> error;  // the BEGIN answer's status
    std::optional<std::int64_t> total;
    std::size_t expected;
  };
  // Two ways to say "none": the error 0x2E, and a success with total 0. In the second the answer
  // still carries rp0, which must not end up in the list.
  const std::vector<Case> cases = {
      {"no credentials", 0x2E, std::nullopt, 0},
      {"zero", std::nullopt, 0, 0},
      {"one", std::nullopt, 1, 1},
      {"three", std::nullopt, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    if (c.error) {
      s.dev.answers.push_back({*c.error});
    } else {
      s.dev.answer(rp_answer("rp0", c.total));
      // Queues one answer for each NEXT. With a total of 3 the BEGIN answer brings rp0 and the
      // loop adds rp1 and rp2; with 0 or 1 it adds none.
      for (int i = 1; i < c.total.value_or(0); ++i) s.dev.answer(rp_answer("rp" + std::to_string(i), std::nullopt));
    }
    const auto rps = s.cm->enumerate_rps();
    ASSERT_EQ(rps.size(), c.expected);
    for (std::size_t i = 0; i < rps.size(); ++i)
      EXPECT_EQ(rps[i].at(Value(3)).at(Value("id")).as_text(), "rp" + std::to_string(i));
    const auto sent = s.sent();
    // The BEGIN goes out even when the list ends up empty, hence at least one request. Three
    // relying parties take three: one BEGIN and two NEXT.
    ASSERT_EQ(sent.size(), std::max<std::size_t>(c.expected, 1));
    EXPECT_EQ(sent[0].params().at(Value(1)).as_uint(), 0x02u);
    // NEXT requests are the sub-command alone: the key goes on from its BEGIN.
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].params(), Value(Value::Map{{Value(1), Value(3)}}));
    // A leftover answer would mean that the walk stopped early.
    EXPECT_TRUE(s.dev.answers.empty());
  }
}

TEST(CredentialManagement, CredentialWalk) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> error;
    std::optional<std::int64_t> total;  // key 9 of the first answer
    std::size_t expected;
  };
  // A first answer without key 9 counts as a single credential. The walk over relying parties is
  // stricter: there a missing total is malformed.
  const std::vector<Case> cases = {
      {"no credentials", 0x2E, std::nullopt, 0},
      {"without a count", std::nullopt, std::nullopt, 1},
      {"one", std::nullopt, 1, 1},
      {"three", std::nullopt, 3, 3},
  };
  const Bytes hash(32, 0x22);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    if (c.error) {
      s.dev.answers.push_back({*c.error});
    } else {
      s.dev.answer(cred_answer(0, c.total));
      // The default of 1 mirrors the rule for a missing total: no further answer is queued, so a
      // NEXT sent by mistake would find none.
      for (int i = 1; i < c.total.value_or(1); ++i)
        s.dev.answer(cred_answer(static_cast<std::uint8_t>(i), std::nullopt));
    }
    const auto creds = s.cm->enumerate_creds(hash);
    ASSERT_EQ(creds.size(), c.expected);
    for (std::size_t i = 0; i < creds.size(); ++i)
      EXPECT_EQ(creds[i].at(Value(7)).at(Value("id")).as_bytes(), Bytes{static_cast<std::uint8_t>(i)});
    const auto sent = s.sent();
    ASSERT_EQ(sent.size(), std::max<std::size_t>(c.expected, 1));
    EXPECT_EQ(sent[0].params().at(Value(2)), Value(Value::Map{{Value(1), Value(hash)}}));
    // The hash is sent once, with the BEGIN; each NEXT is just sub-command 5.
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].params(), Value(Value::Map{{Value(1), Value(5)}}));
    EXPECT_TRUE(s.dev.answers.empty());
  }
}

// What the key says is checked before it is walked: a malformed first answer ends the walk
// with one request sent, and errors other than "no credentials" pass on.
TEST(CredentialManagement, BadAnswersEndTheWalk) {
  struct Case {
    const char* name;
    bool rps;  // else the credentials of one RP
    Bytes answer;
    std::string failure;
  };
  auto ok = [](const Value& v) {
    Bytes a{0x00};
    const Bytes e = cbor::encode(v);
    a.insert(a.end(), e.begin(), e.end());
    return a;
  };
  // The total comes from the key and decides how many requests follow, so absurd values are turned
  // down before the walk: 1 << 40 is the 1099511627776 in the message, and 4097 relying parties
  // are already too many. Refusals such as 0x33 keep their own code, 51.
  const std::vector<Case> cases = {
      {"rps without a count", true, ok(rp_answer("a", std::nullopt)),
       "malformed: Malformed answer: no number of relying parties"},
      {"rps count negative", true, ok(rp_answer("a", -1)), "malformed: Malformed answer: no number of relying parties"},
      {"rps count absurd", true, ok(rp_answer("a", std::int64_t{1} << 40)),
       "malformed: Malformed answer: 1099511627776 relying parties"},
      {"rps count one past the limit", true, ok(rp_answer("a", 4097)),
       "malformed: Malformed answer: 4097 relying parties"},
      {"rps answer not a map", true, ok(Value(Value::Array{Value(1)})),
       "malformed: Malformed answer: credential management answer is not a map"},
      {"rps refused", true, {0x33}, "CtapError 51"},
      {"creds count absurd", false, ok(cred_answer(0, 100000)), "malformed: Malformed answer: 100000 credentials"},
      {"creds count not a number", false,
       [&] {
         // cred_answer takes just integers for the total, so the text "3" is put under key 9 by
         // hand, in a lambda that is called on the spot.
         Value v = cred_answer(0, std::nullopt);
         v.set(Value(9), Value("3"));
         return ok(v);
       }(),
       "malformed: Malformed answer: no number of credentials"},
      {"creds refused", false, {0x30}, "CtapError 48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.dev.answers.push_back(c.answer);
    EXPECT_EQ(failure_of([&] { c.rps ? (void)s.cm->enumerate_rps() : (void)s.cm->enumerate_creds(Bytes(32, 1)); }),
              c.failure);
    // One request means that no NEXT followed the bad or refused first answer.
    EXPECT_EQ(s.sent().size(), 1u);
  }
  // A key that fails half-way through: its error passes on.
  Scripted s;
  // A total of 3 makes the walk send two NEXT requests, and the second gets 0x30. The two entries
  // read before it are not returned as a partial list; the call throws.
  s.dev.answer(rp_answer("a", 3));
  s.dev.answer(rp_answer("b", std::nullopt));
  s.dev.answers.push_back({0x30});
  EXPECT_EQ(failure_of([&] { s.cm->enumerate_rps(); }), "CtapError 48");
}

// The virtual key end to end: resident credentials made with makeCredential, then listed,
// counted and deleted through credential management.
class CredentialManagementOnKey : public ::testing::TestWithParam<const char*> {};

TEST_P(CredentialManagementOnKey, ListAndDelete) {
  VirtualAuthenticator dev(GetParam());
  Ctap2 ctap(dev, 0x04);
  ClientPin pin(ctap);
  const Bytes cdh(32, 0x11);
  const Value params(Value::Array{Value(Value::Map{{Value("alg"), Value(-7)}, {Value("type"), Value("public-key")}})});
  const Value rk(Value::Map{{Value("rk"), Value(true)}});
  // Makes one credential and returns its ID. Without the "rk" option the credential is not stored
  // as resident, so it should stay out of the counts and lists below.
  auto make = [&](const char* rp_id, std::uint8_t user_id, bool resident) {
    const Value rp(Value::Map{{Value("id"), Value(rp_id)}});
    const Value user(
        Value::Map{{Value("id"), Value(Bytes{user_id})}, {Value("name"), Value("user" + std::to_string(user_id))}});
    return ctap
        .make_credential(cdh, rp, user, params, std::nullopt, std::nullopt,
                         resident ? std::optional<Value>(rk) : std::nullopt)
        .auth_data.credential_data->credential_id;
  };
  // The credentials are made while no PIN is set, since these calls pass no pinUvAuthParam. Three
  // are resident, spread over two relying parties.
  make("example.com", 1, true);
  const Bytes second = make("example.com", 2, true);
  make("other.org", 3, true);
  make("example.com", 4, false);  // not resident: not listed
  pin.set_pin("1234");

  CM cm(ctap, pin.protocol_ptr(), pin.get_pin_token("1234"));
  // The "fido20" profile is expected to use the preview command 0x41, and other names the final
  // 0x0A.
  const std::uint8_t command = std::string(GetParam()) == "fido20" ? 0x41 : 0x0A;
  EXPECT_EQ(cm.get_metadata().at(Value(1)).as_uint(), 3u);
  const auto rps = cm.enumerate_rps();
  ASSERT_EQ(rps.size(), 2u);
  std::vector<std::string> ids;
  for (const auto& rp : rps) ids.push_back(rp.at(Value(3)).at(Value("id")).as_text());
  EXPECT_EQ(ids, (std::vector<std::string>{"example.com", "other.org"}));
  const std::string example_id = "example.com";
  // The enumeration returns the SHA-256 of the relying party ID under key 4, and that hash is what
  // enumerate_creds takes.
  EXPECT_EQ(rps[0].at(Value(4)).as_bytes(), sha256(Bytes(example_id.begin(), example_id.end())));

  const Bytes& example = rps[0].at(Value(4)).as_bytes();
  auto creds = cm.enumerate_creds(example);
  ASSERT_EQ(creds.size(), 2u);
  std::vector<std::string> names;
  for (const auto& c : creds) names.push_back(c.at(Value(6)).at(Value("name")).as_text());
  // User 4 belongs to the same relying party but is missing here because its credential is not
  // resident.
  EXPECT_EQ(names, (std::vector<std::string>{"user1", "user2"}));
  EXPECT_EQ(cm.enumerate_creds(rps[1].at(Value(4)).as_bytes()).size(), 1u);

  cm.delete_cred(Value(Value::Map{{Value("id"), Value(second)}, {Value("type"), Value("public-key")}}));
  creds = cm.enumerate_creds(example);
  ASSERT_EQ(creds.size(), 1u);
  EXPECT_EQ(creds[0].at(Value(6)).at(Value("name")).as_text(), "user1");
  // Read from the device itself: three resident credentials less the deleted one.
  EXPECT_EQ(dev.auth.resident_count(), 2u);
  EXPECT_EQ(dev.cbor_requests(command == 0x0A ? 0x41 : 0x0A).size(), 0u);
  // The eight are: metadata 1, relying parties 2, credentials of example.com 2, of other.org 1,
  // the delete 1, and the second listing 1. An added call above changes this number, and the
  // refused call below has to stay after it.
  EXPECT_EQ(dev.cbor_requests(command).size(), 8u);

  // A token the key no longer honours: its refusal passes on.
  pin.get_pin_token("1234");
  // Fetching a new token made the one held by cm invalid, so the key answers 51 (0x33).
  EXPECT_EQ(failure_of([&] { cm.enumerate_rps(); }), "CtapError 51");
}

TEST_P(CredentialManagementOnKey, EmptyKeyListsNothing) {
  VirtualAuthenticator dev(GetParam());
  Ctap2 ctap(dev, 0x04);
  ClientPin pin(ctap);
  pin.set_pin("1234");
  CM cm(ctap, pin.protocol_ptr(), pin.get_pin_token("1234"));
  EXPECT_TRUE(cm.enumerate_rps().empty());
  EXPECT_TRUE(cm.enumerate_creds(Bytes(32, 0)).empty());
  // One BEGIN for each of the two calls, and no NEXT after either.
  EXPECT_EQ(dev.cbor_requests(std::string(GetParam()) == "fido20" ? 0x41 : 0x0A).size(), 2u);
}

// Runs both tests above on each profile. The name is compared with "fido20" inside them, so a
// further preview-only profile would need those checks extended.
INSTANTIATE_TEST_SUITE_P(Profiles, CredentialManagementOnKey, ::testing::Values("fido21", "fido20"));

}  // namespace
}  // namespace varkel::fido2
