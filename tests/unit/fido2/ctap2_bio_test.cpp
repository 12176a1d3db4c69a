// Fingerprint enrollment: the support check and modality, the requests and their
// pinUvAuthParam, the template list, the sample-by-sample context, and an enrollment on the
// virtual fingerprint key.
#include <gtest/gtest.h>

#include "fido2/ctap2/bio.hpp"
#include "fido2/ctap2/pin.hpp"
#include "unit/fido2/ctap2_fixture.hpp"

namespace varkel::fido2 {
namespace {

using cbor::Value;
using test::failure_of;
using test::ScriptedDevice;
using test::VirtualAuthenticator;

// The clients get this token and the expected pinUvAuthParam is computed from the same constant,
// so a mismatch points at the message or the protocol, not at the key material.
const Bytes TOKEN(32, 0x42);
const Bytes ID{0xA1, 0xB2};

using test::info_with;

// Builds the key's answer to the modality question, {1: m}. The constructor of FPBioEnrollment
// accepts 1; the table below shows 2 being refused.
Value modality(std::int64_t m) { return Value(Value::Map{{Value(1), Value(m)}}); }

// A scripted key with "bioEnroll" and a fingerprint client on it; authenticated with
// protocol two and a fixed token unless asked otherwise.
struct Scripted {
  // Members are destroyed in reverse order, so bio goes before ctap and ctap before dev. Keep the
  // order: ctap is built on dev, and bio on ctap and protocol.
  ScriptedDevice dev;
  std::unique_ptr<Ctap2> ctap;
  std::shared_ptr<const PinProtocolV1> protocol = std::make_shared<PinProtocolV2>();
  std::unique_ptr<FPBioEnrollment> bio;
  // Two answers are used up here, in this order: the info that Ctap2 reads when it is built, then
  // the modality that the FPBioEnrollment constructor asks for. Each must be queued before the
  // constructor that needs it runs.
  explicit Scripted(bool authenticated = true) {
    dev.answer(info_with({"FIDO_2_1"}, {{"clientPin", true}, {"bioEnroll", true}}));
    ctap = std::make_unique<Ctap2>(dev, 0x04);
    dev.answer(modality(1));
    bio = authenticated ? std::make_unique<FPBioEnrollment>(*ctap, protocol, TOKEN)
                        : std::make_unique<FPBioEnrollment>(*ctap);
    // Drops the info and modality requests, so that a test's request count and index 0 start at
    // its own first call.
    dev.requests.clear();
  }
  // Calls back() on the list, so at least one request must have been sent since the constructor
  // cleared it.
  Value last() const { return dev.requests.back().params(); }
};

TEST(FPBioEnrollment, SupportCheckAndModality) {
  struct Case {
    const char* name;
    std::vector<std::string> versions;
    std::vector<std::pair<std::string, bool>> options;
    std::optional<std::int64_t> modality;  // the key's answer; nothing: never asked
    std::string expected;                  // command code as text, or the failure
  };
  // The command code shows which command was picked: 9 is 0x09 and 64 is 0x40, the preview. The
  // two refusals differ by one space: "Bio Enroll" comes from a key that passes is_supported but
  // yields no command, "BioEnroll" from one that fails the support check itself.
  const std::vector<Case> cases = {
      {"bioEnroll", {"FIDO_2_1"}, {{"bioEnroll", true}}, 1, "9"},
      {"bioEnroll false still counts", {"FIDO_2_1"}, {{"bioEnroll", false}}, 1, "9"},
      {"preview", {"FIDO_2_1_PRE"}, {{"credentialMgmtPreview", true}, {"userVerificationMgmtPreview", true}}, 1, "64"},
      {"preview without a bio command",
       {"FIDO_2_1_PRE"},
       {{"credentialMgmtPreview", true}},
       std::nullopt,
       "Authenticator does not support Bio Enroll"},
      {"uv preview alone",
       {"FIDO_2_0"},
       {{"userVerificationMgmtPreview", true}},
       std::nullopt,
       "Authenticator does not support BioEnroll"},
      {"nothing", {"FIDO_2_1"}, {}, std::nullopt, "Authenticator does not support BioEnroll"},
      {"other modality",
       {"FIDO_2_1"},
       {{"bioEnroll", true}},
       2,
       "Device does not support fingerprint enrollment (modality 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice dev;
    auto options = c.options;
    options.emplace_back("clientPin", true);
    dev.answer(info_with(c.versions, options));
    Ctap2 ctap(dev, 0x04);
    // Support is derived from the expected text, so it must be true for the "Bio Enroll" and the
    // wrong-modality cases too, although their construction throws.
    EXPECT_EQ(BioEnrollment::is_supported(ctap.info()), c.expected != "Authenticator does not support BioEnroll");
    dev.requests.clear();
    // An answer is queued just for the cases that should get as far as asking; the request count
    // below then proves that the others were refused before anything was sent.
    if (c.modality) dev.answer(modality(*c.modality));
    std::string got;
    // Success and failure both end up as text in got, so one comparison covers them. With modality
    // 2 the request has already gone out when the constructor throws, which is why that case still
    // expects one request.
    try {
      FPBioEnrollment bio(ctap);
      got = std::to_string(dev.requests.back().ctap_cmd());
      EXPECT_EQ(bio.modality(), 1u);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected);
    // The one request of a construction that gets that far: {6: true}.
    ASSERT_EQ(dev.requests.size(), c.modality ? 1u : 0u);
    if (c.modality) {
      EXPECT_EQ(dev.requests[0].params(), Value(Value::Map{{Value(6), Value(true)}}));
    }
  }
  // A modality answer without the modality is malformed.
  ScriptedDevice dev;
  dev.answer(info_with({"FIDO_2_1"}, {{"clientPin", true}, {"bioEnroll", true}}));
  Ctap2 ctap(dev, 0x04);
  dev.answer(Value(Value::Map{{Value(2), Value(1)}}));
  EXPECT_THROW(FPBioEnrollment{ctap}, MalformedAnswer);
}

// What each sub-command sends: {1: modality, 2: sub, 3: params, 4: protocol, 5: auth} with the
// auth over modality || sub || CBOR(params), or no keys 4 and 5 where it goes unauthenticated.
TEST(FPBioEnrollment, Requests) {
  // Key 4 is the template ID, 5 the sample status and 6 the samples remaining. The status 7 in
  // next_answer is deliberate: at this level a poor sample is returned as the pair (7, 2), and
  // turning it into CaptureError is left to FPEnrollmentContext.
  const Value begin_answer(Value::Map{{Value(4), Value(ID)}, {Value(5), Value(0)}, {Value(6), Value(3)}});
  const Value next_answer(Value::Map{{Value(5), Value(7)}, {Value(6), Value(2)}});
  struct Case {
    const char* name;
    std::function<void(FPBioEnrollment&)> call;
    std::uint64_t sub;
    std::optional<Value> params;
    bool auth;
    Bytes message;  // spelt out by hand where it matters; else built from params
  };
  // The spelt-out begin message reads: modality 01, sub-command 01, A1 a map of one pair, key 03,
  // then 19 13 88, which is the 16-bit number 0x1388 = 5000. So the 10000 passed in never reaches
  // the key. In the capture message 42 starts a byte string of two bytes, the ID A1 B2.
  const std::vector<Case> cases = {
      {"begin ignores its timeout",
       [](FPBioEnrollment& b) {
         EXPECT_EQ(b.enroll_begin(10000), std::make_tuple(ID, std::uint64_t{0}, std::uint64_t{3}));
       },
       0x01, Value(Value::Map{{Value(3), Value(5000)}}), true, Bytes{0x01, 0x01, 0xA1, 0x03, 0x19, 0x13, 0x88}},
      {"capture next without timeout",
       [](FPBioEnrollment& b) {
         EXPECT_EQ(b.enroll_capture_next(ID), std::make_pair(std::uint64_t{7}, std::uint64_t{2}));
       },
       0x02, Value(Value::Map{{Value(1), Value(ID)}}), true, Bytes{0x01, 0x02, 0xA1, 0x01, 0x42, 0xA1, 0xB2}},
      {"capture next with timeout",
       [](FPBioEnrollment& b) { b.enroll_capture_next(ID, 300); },
       0x02,
       Value(Value::Map{{Value(1), Value(ID)}, {Value(3), Value(300)}}),
       true,
       {}},
      {"cancel", [](FPBioEnrollment& b) { b.enroll_cancel(); }, 0x03, std::nullopt, false, {}},
      {"enumerate", [](FPBioEnrollment& b) { b.enumerate_enrollments(); }, 0x04, std::nullopt, true, {0x01, 0x04}},
      {"set name",
       [](FPBioEnrollment& b) { b.set_name(ID, "thumb"); },
       0x05,
       Value(Value::Map{{Value(1), Value(ID)}, {Value(2), Value("thumb")}}),
       true,
       {}},
      {"remove with auth",
       [](FPBioEnrollment& b) { b.remove_enrollment(ID, true); },
       0x06,
       Value(Value::Map{{Value(1), Value(ID)}}),
       true,
       {}},
      {"remove without auth",
       [](FPBioEnrollment& b) { b.remove_enrollment(ID, false); },
       0x06,
       Value(Value::Map{{Value(1), Value(ID)}}),
       false,
       {}},
      {"sensor info", [](FPBioEnrollment& b) { b.get_fingerprint_sensor_info(); }, 0x07, std::nullopt, false, {}},
      {"verify", [](FPBioEnrollment& b) { b.enroll_verify(); }, 0x08, std::nullopt, false, {}},
      {"retry", [](FPBioEnrollment& b) { b.enroll_retry(); }, 0x09, std::nullopt, false, {}},
  };
  // The second round uses a client without a token: the same requests must still go out, just
  // without keys 4 and 5.
  for (const bool authenticated : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (authenticated ? "" : ", client without token"));
      Scripted s(authenticated);
      // Begin, capture and enumerate read fields from the answer and need a body to parse; for the
      // other sub-commands the bare success status 0x00 is enough.
      if (c.sub == 0x01) {
        s.dev.answer(begin_answer);
      } else if (c.sub == 0x02) {
        s.dev.answer(next_answer);
      } else if (c.sub == 0x04) {
        s.dev.answer(Value(Value::Map{{Value(7), Value(Value::Array{})}}));
      } else {
        s.dev.answers.push_back({0x00});
      }
      c.call(*s.bio);
      ASSERT_EQ(s.dev.requests.size(), 1u);
      EXPECT_EQ(s.dev.requests[0].ctap_cmd(), 0x09);
      Value::Map expected{{Value(1), Value(1)}, {Value(2), Value(c.sub)}};
      if (c.params) expected.emplace_back(Value(3), *c.params);
      if (c.auth && authenticated) {
        Bytes message = c.message;
        // An empty message means "build it from params", so an authenticated case without params
        // has to spell its message out, as "enumerate" does with {0x01, 0x04}; otherwise *c.params
        // would read an empty optional.
        if (message.empty()) {
          message = {0x01, static_cast<std::uint8_t>(c.sub)};
          const Bytes p = cbor::encode(*c.params);
          message.insert(message.end(), p.begin(), p.end());
        }
        // The 2 is the protocol number and matches the PinProtocolV2 that Scripted hands to the
        // client; change both together.
        expected.emplace_back(Value(4), Value(2));
        expected.emplace_back(Value(5), Value(s.protocol->authenticate(TOKEN, message)));
      }
      EXPECT_EQ(s.last(), Value(expected));
    }
  }
}

TEST(FPBioEnrollment, TemplateList) {
  // One template info: key 1 is the ID and key 2 the name, which is left out altogether when none
  // is given.
  auto info = [](const Bytes& id, std::optional<Value> name) {
    Value m(Value::Map{{Value(1), Value(id)}});
    if (name) m.set(Value(2), *name);
    return m;
  };
  {
    Scripted s;
    // The middle template has no name. It must still be listed, with an empty string in place of
    // the name, and the order of the key's array must be kept.
    s.dev.answer(Value(Value::Map{{Value(7), Value(Value::Array{info({1}, Value("index")), info({2}, std::nullopt),
                                                                info({3}, Value("thumb"))})}}));
    EXPECT_EQ(s.bio->enumerate_enrollments(), (TemplateList{{{1}, "index"}, {{2}, ""}, {{3}, "thumb"}}));
  }
  struct Case {
    const char* name;
    Bytes answer;
    std::string expected;  // "" : empty list
  };
  // Puts the success status 0x00 before the encoded value, so that answers with a body and bare
  // error statuses such as {0x33} fit the same raw Bytes field.
  auto ok = [](const Value& v) {
    Bytes a{0x00};
    const Bytes e = cbor::encode(v);
    a.insert(a.end(), e.begin(), e.end());
    return a;
  };
  // Status 0x2C is the one error that becomes an empty list; 0x33 passes on as CtapError 51, its
  // decimal value. A success without key 7 is not read as "no templates" but as malformed, whether
  // the body is an empty map or absent.
  const std::vector<Case> cases = {
      {"no templates (0x2C)", {0x2C}, ""},
      {"refused", {0x33}, "CtapError 51"},
      {"no list", ok(Value::map()), "Malformed answer: no template list"},
      {"status only", {0x00}, "Malformed answer: no template list"},
      {"list not an array", ok(Value(Value::Map{{Value(7), Value(Value::map())}})),
       "Malformed answer: no template list"},
      {"info not a map", ok(Value(Value::Map{{Value(7), Value(Value::Array{Value(1)})}})),
       "Malformed answer: template info is not a map"},
      {"info without an ID",
       ok(Value(Value::Map{{Value(7), Value(Value::Array{Value(Value::Map{{Value(2), Value("x")}})})}})),
       "Malformed answer: no template ID"},
      {"ID not bytes",
       ok(Value(Value::Map{{Value(7), Value(Value::Array{Value(Value::Map{{Value(1), Value("id")}})})}})),
       "Malformed answer: no template ID"},
      {"name not text", ok(Value(Value::Map{{Value(7), Value(Value::Array{info({1}, Value(5))})}})),
       "Malformed answer: template name is not text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.dev.answers.push_back(c.answer);
    if (c.expected.empty()) {
      EXPECT_TRUE(s.bio->enumerate_enrollments().empty());
    } else {
      EXPECT_EQ(failure_of([&] { s.bio->enumerate_enrollments(); }), c.expected);
    }
  }
}

TEST(FPBioEnrollment, CaptureAnswersAreChecked) {
  struct Case {
    const char* name;
    bool begin;
    Value answer;
    std::string failure;
  };
  // The status -1 is a valid CBOR integer but not an unsigned one, so it is reported like a
  // missing status instead of being converted to a huge number.
  const std::vector<Case> cases = {
      {"begin without an ID", true, Value(Value::Map{{Value(5), Value(0)}, {Value(6), Value(3)}}),
       "Malformed answer: no template ID"},
      {"begin without remaining", true, Value(Value::Map{{Value(4), Value(ID)}, {Value(5), Value(0)}}),
       "Malformed answer: no remaining samples"},
      {"next with a negative status", false, Value(Value::Map{{Value(5), Value(-1)}, {Value(6), Value(3)}}),
       "Malformed answer: no sample status"},
      {"next answer not a map", false, Value(Value::Array{}), "Malformed answer: bio enrollment answer is not a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.dev.answer(c.answer);
    // The two calls return different types, a tuple and a pair, so both arms are cast to void to
    // make the conditional expression compile.
    EXPECT_EQ(failure_of([&] { c.begin ? (void)s.bio->enroll_begin() : (void)s.bio->enroll_capture_next(ID); }),
              c.failure);
  }
}

TEST(FPEnrollmentContext, CapturesUntilNoSampleRemains) {
  Scripted s;
  FPEnrollmentContext ctx = s.bio->enroll(250);
  EXPECT_TRUE(s.dev.requests.empty()) << "a context sends nothing until the first capture";
  // The first capture goes out as enroll-begin, whose answer supplies the ID. Two samples remain,
  // so capture returns nothing yet; the ID is returned once remaining reaches 0.
  s.dev.answer(Value(Value::Map{{Value(4), Value(ID)}, {Value(5), Value(0)}, {Value(6), Value(2)}}));
  EXPECT_EQ(ctx.capture(), std::nullopt);
  EXPECT_EQ(ctx.template_id, ID);
  EXPECT_EQ(ctx.remaining, 2u);
  // A bad sample: CaptureError with the key's status; the context goes on with the same ID.
  s.dev.answer(Value(Value::Map{{Value(5), Value(7)}, {Value(6), Value(2)}}));
  // FAIL() is reached just when capture returns normally, and it leaves the test at once. The
  // counts checked further down rely on this rejected sample having been sent as a request too.
  try {
    ctx.capture();
    FAIL() << "a poor sample passed";
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.code, 7u);
    EXPECT_STREQ(e.what(), "Fingerprint capture error: 0x07 - FP_POOR_QUALITY");
  }
  s.dev.answer(Value(Value::Map{{Value(5), Value(0)}, {Value(6), Value(1)}}));
  EXPECT_EQ(ctx.capture(), std::nullopt);
  // This answer carries no ID; the one returned is the one recorded from the begin answer.
  s.dev.answer(Value(Value::Map{{Value(5), Value(0)}, {Value(6), Value(0)}}));
  EXPECT_EQ(ctx.capture(), ID);
  // Begin first, then captures of the recorded ID with the context's timeout.
  const auto& r = s.dev.requests;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].params().at(Value(2)).as_uint(), 1u);
  // The begin request carries 5000 even though the context was made with 250; the context's own
  // timeout shows up from the second request on.
  EXPECT_EQ(r[0].params().at(Value(3)), Value(Value::Map{{Value(3), Value(5000)}}));
  // Requests 1 to 3 include the capture that was rejected, so a poor sample neither restarts the
  // enrollment nor changes the parameters.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(r[i].params().at(Value(2)).as_uint(), 2u);
    EXPECT_EQ(r[i].params().at(Value(3)), Value(Value::Map{{Value(1), Value(ID)}, {Value(3), Value(250)}}));
  }

  // Cancelling sends enroll-cancel and forgets the ID: the next capture begins again.
  s.dev.answers.push_back({0x00});
  ctx.cancel();
  EXPECT_EQ(s.last(), Value(Value::Map{{Value(1), Value(1)}, {Value(2), Value(3)}}));
  EXPECT_FALSE(ctx.template_id.has_value());
  // A different ID, {9}, shows that nothing of the cancelled enrollment is reused. With 0
  // remaining at the very first sample, a single capture completes the enrollment.
  s.dev.answer(Value(Value::Map{{Value(4), Value(Bytes{9})}, {Value(5), Value(0)}, {Value(6), Value(0)}}));
  EXPECT_EQ(ctx.capture(), Bytes{9});
  EXPECT_EQ(s.last().at(Value(2)).as_uint(), 1u);
}

TEST(FPEnrollmentContext, BadFirstSampleStillRecordsTheTemplate) {
  Scripted s;
  FPEnrollmentContext ctx = s.bio->enroll();
  // Status 13 (0x0D) arrives together with the ID. The context has to store the ID before it
  // throws, or the next capture would begin a second enrollment instead of going on with this one.
  s.dev.answer(Value(Value::Map{{Value(4), Value(ID)}, {Value(5), Value(13)}, {Value(6), Value(4)}}));
  EXPECT_EQ(failure_of([&] { ctx.capture(); }), "Fingerprint capture error: 0x0D - NO_USER_ACTIVITY");
  EXPECT_EQ(ctx.template_id, ID);
  s.dev.answer(Value(Value::Map{{Value(5), Value(0)}, {Value(6), Value(3)}}));
  ctx.capture();
  // Without a timeout the capture carries the ID alone.
  EXPECT_EQ(s.last().at(Value(3)), Value(Value::Map{{Value(1), Value(ID)}}));
  // The code is printed as two hex digits, and one without a known name, such as 0x2F, still gives
  // text instead of failing.
  EXPECT_EQ(FPBioEnrollment::feedback_text(0), "0x00 - FP_GOOD");
  EXPECT_EQ(FPBioEnrollment::feedback_text(14), "0x0E - NO_UP_TRANSITION");
  EXPECT_EQ(FPBioEnrollment::feedback_text(0x2F), "0x2F - UNKNOWN");
}

// The virtual fingerprint key: a token with the bio-enrollment permission, an enrollment with
// one poor sample on the way, renaming and removing the template.
TEST(FPBioEnrollmentOnKey, EnrollRenameRemove) {
  VirtualAuthenticator dev("fido21-bio");
  Ctap2 ctap(dev, 0x04);
  ClientPin pin(ctap);
  // The PIN has to be set before a token can be asked for with it on the next line.
  pin.set_pin("1234");
  // The client must use the protocol under which the token was obtained, hence protocol_ptr() and
  // not a new protocol object.
  FPBioEnrollment bio(ctap, pin.protocol_ptr(), pin.get_pin_token("1234", ClientPin::PERMISSION::BIO_ENROLL));
  EXPECT_TRUE(bio.enumerate_enrollments().empty());
  EXPECT_EQ(bio.get_fingerprint_sensor_info().at(Value(3)).as_uint(), 4u);

  // Four good samples match the 4 that the sensor info reports, and the 7 is an extra poor one.
  // The five captures below thus give: nothing, CaptureError, nothing, nothing, and the ID.
  dev.auth.queue_finger_samples({0, 7, 0, 0, 0});
  FPEnrollmentContext ctx = bio.enroll();
  EXPECT_EQ(ctx.capture(), std::nullopt);
  EXPECT_THROW(ctx.capture(), CaptureError);
  EXPECT_EQ(ctx.capture(), std::nullopt);
  EXPECT_EQ(ctx.capture(), std::nullopt);
  const auto id = ctx.capture();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(ctx.remaining, 0u);
  // The test has set no name yet; "Fingerprint 1" is what the virtual key reports for a new
  // template.
  EXPECT_EQ(bio.enumerate_enrollments(), (TemplateList{{*id, "Fingerprint 1"}}));

  bio.set_name(*id, "left thumb");
  EXPECT_EQ(bio.enumerate_enrollments(), (TemplateList{{*id, "left thumb"}}));
  bio.remove_enrollment(*id, true);
  EXPECT_TRUE(bio.enumerate_enrollments().empty());
  // Counts on the device itself, so the removal does not rest on the client's listing alone.
  EXPECT_EQ(dev.auth.template_count(), 0u);

  // A cancelled enrollment leaves no template.
  dev.auth.queue_finger_samples({0});
  FPEnrollmentContext other = bio.enroll();
  other.capture();
  other.cancel();
  // Goes past the context and sends a capture directly after the cancel; the key has no enrollment
  // to continue and answers with error 2.
  EXPECT_EQ(failure_of([&] { bio.enroll_capture_next(Bytes{0, 0}); }), "CtapError 2");
  EXPECT_EQ(dev.auth.template_count(), 0u);

  // Without a token the key refuses what needs one.
  FPBioEnrollment plain(ctap);
  // Building the client without a token works, since the modality question needs none; the refusal
  // comes with the first request that does, as 54 (0x36).
  EXPECT_EQ(failure_of([&] { plain.enumerate_enrollments(); }), "CtapError 54");
}

}  // namespace
}  // namespace varkel::fido2
