// The FIDO controller over the in-process virtual authenticator: what opening sends, the
// PIN state it keeps, and the reset's touch prompt timer.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "channel/maker.hpp"
#include "channel/opener.hpp"
#include "commands/fido_controller.hpp"
#include "fido2/hid/device.hpp"
#include "unit/fido2/ctap2_fixture.hpp"

namespace varkel {
namespace {

using fido2::test::failure_of;
using fido2::test::ScriptedDevice;
using fido2::test::VirtualAuthenticator;

// Keeps a view of the device the controller owns.
template <class D>
std::pair<std::unique_ptr<D>, D*> device(const std::string& profile) {
  auto dev = std::make_unique<D>(profile);
  D* view = dev.get();
  return {std::move(dev), view};
}

TEST(Fido2Controller, OpeningSelectsAndReadsInfoTwice) {
  auto [dev, view] = device<VirtualAuthenticator>("fido21");
  Fido2Controller c(std::move(dev), 0x04);
  std::vector<std::uint8_t> sent;
  for (const auto& r : view->requests) sent.push_back(r.cmd == 0x03 ? 0x03 : r.ctap_cmd());
  EXPECT_EQ(sent, (std::vector<std::uint8_t>{0x03, 0x04, 0x03, 0x04}));
  EXPECT_FALSE(c.has_pin());
  EXPECT_EQ(c.info().pin_uv_protocols, (std::vector<std::uint64_t>{2, 1}));
}

TEST(Fido2Controller, PinStateFollowsSetPinAndReset) {
  auto [dev, view] = device<VirtualAuthenticator>("fido21");
  Fido2Controller c(std::move(dev), 0x04);
  c.set_pin("1234");
  EXPECT_TRUE(c.has_pin());
  EXPECT_EQ(c.get_pin_retries().first, 8u);
  c.change_pin("1234", "56789");
  EXPECT_TRUE(c.has_pin());
  std::atomic<int> prompts{0};
  c.reset([&] { ++prompts; });
  EXPECT_FALSE(c.has_pin());
  EXPECT_FALSE(view->auth.pin_set());
  // The key answered at once: the touch prompt never ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(prompts.load(), 0);
}

TEST(Fido2Controller, SlowResetPromptsForTouchOnce) {
  auto [dev, view] = device<VirtualAuthenticator>("fido21");
  Fido2Controller c(std::move(dev), 0x04);
  c.set_pin("1234");
  view->auth.set_touch(vkey::fido::TouchMode::Late);
  std::atomic<int> prompts{0};
  std::thread::id prompt_thread;
  c.reset([&] {
    prompt_thread = std::this_thread::get_id();
    ++prompts;
  });
  EXPECT_EQ(prompts.load(), 1);
  EXPECT_NE(prompt_thread, std::this_thread::get_id());
  EXPECT_FALSE(c.has_pin());
}

// The authenticator until the test pulls it out: then every exchange fails with what it is
// given, as the transport fails for a key that is gone or silent.
class PulledOut : public VirtualAuthenticator {
 public:
  PulledOut() : VirtualAuthenticator("fido21") {}
  fido2::Bytes call(std::uint8_t cmd, std::span<const std::uint8_t> data, const fido2::CancelEvent* event,
                    const fido2::KeepaliveCallback& on_keepalive) override {
    if (failure) std::rethrow_exception(failure);
    return VirtualAuthenticator::call(cmd, data, event, on_keepalive);
  }
  std::exception_ptr failure;
};

// A transport failure drops the controller from the opener's cache (a later line opens the key
// afresh); the key gone is told in the opener's words, never with the system's device name. The
// key's own refusal leaves the controller kept.
TEST(Fido2Controller, ATransportFailureDropsTheKeptController) {
  auto dev = std::make_unique<PulledOut>();
  PulledOut* view = dev.get();
  auto c = std::make_shared<Fido2Controller>(std::move(dev), 0x04);
  const struct {
    std::exception_ptr failure;
    std::string message;
  } cases[] = {
      {nullptr, "CtapError 53"},  // no PIN set: the key answered
      {std::make_exception_ptr(std::system_error(ENODEV, std::generic_category(), "vkey:k1.1:0")), MSG_NO_KEY},
      {std::make_exception_ptr(std::system_error(EIO, std::generic_category(), "/dev/hidraw3")), MSG_NO_KEY},
      {std::make_exception_ptr(Failure("The key stopped answering.")), "The key stopped answering."},
  };
  for (const auto& k : cases) {
    set_global_device("fido", c);
    view->failure = k.failure;
    EXPECT_EQ(failure_of([&] { c->change_pin("1234", "56789"); }), k.message);
    EXPECT_EQ(get_global_device().second == nullptr, k.failure != nullptr) << k.message;
  }
  set_global_device("", nullptr);
}

// A kept controller is used again only while its key answers it: a refusal of the PING still
// says the key is there, a channel the key no longer knows or a transport failure does not.
TEST(Fido2Controller, AKeptControllerIsReusedOnlyWhileItsKeyAnswers) {
  auto dev = std::make_unique<PulledOut>();
  PulledOut* view = dev.get();
  auto c = std::make_shared<Fido2Controller>(std::move(dev), 0x04);
  const struct {
    std::exception_ptr failure;
    bool gone;
  } cases[] = {
      {nullptr, false},  // this authenticator refuses the PING as an unknown command
      {std::make_exception_ptr(fido2::CtapError(fido2::ERR::CHANNEL_BUSY)), false},
      {std::make_exception_ptr(fido2::CtapError(fido2::ERR::INVALID_CHANNEL)), true},
      {std::make_exception_ptr(std::system_error(ENODEV, std::generic_category(), "vkey:k1.1:0")), true},
      {std::make_exception_ptr(Failure("The key stopped answering.")), true},
  };
  for (const auto& k : cases) {
    set_global_device("fido", c);
    view->failure = k.failure;
    EXPECT_EQ(kept_controller_gone(), k.gone);
    EXPECT_EQ(get_global_device().second == nullptr, k.gone);
  }
  set_global_device("", nullptr);
  EXPECT_FALSE(kept_controller_gone());  // none kept
}

TEST(Fido2Controller, RefusedResetKeepsThePinState) {
  ScriptedDevice* view = nullptr;
  auto dev = std::make_unique<ScriptedDevice>();
  view = dev.get();
  view->answer(fido2::test::info_map({{"clientPin", true}}, {1}));
  view->answer(fido2::test::info_map({{"clientPin", true}}, {1}));
  Fido2Controller c(std::move(dev), 0x04);
  EXPECT_TRUE(c.has_pin());
  view->answers.push_back({0x30});
  try {
    c.reset([] {});
    FAIL() << "reset succeeded";
  } catch (const fido2::CtapError& e) {
    EXPECT_EQ(e.code().value(), 0x30);
  }
  EXPECT_TRUE(c.has_pin());
}

TEST(Fido2Controller, KeyWithoutClientPinDoesNotOpen) {
  auto [dev, view] = device<VirtualAuthenticator>("nopin");
  try {
    Fido2Controller c(std::move(dev), 0x04);
    FAIL() << "opened";
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(), "Authenticator does not support ClientPin");
  }
}

using fido2::cbor::Value;

Value descriptor_of(const fido2::Bytes& id) {
  return Value(Value::Map{{Value("id"), Value(id)}, {Value("type"), Value("public-key")}});
}

// Resident credentials made on the key before its PIN is set: two for example.com, one for
// other.org. Returns their IDs in that order.
std::vector<fido2::Bytes> make_resident_credentials(fido2::Ctap2& ctap) {
  const Value params(Value::Array{Value(Value::Map{{Value("alg"), Value(-7)}, {Value("type"), Value("public-key")}})});
  std::vector<fido2::Bytes> ids;
  const std::vector<std::pair<const char*, const char*>> made = {
      {"example.com", "ann"}, {"example.com", "bob"}, {"other.org", "cy"}};
  for (const auto& [rp_id, name] : made) {
    const Value rp(Value::Map{{Value("id"), Value(rp_id)}});
    const Value user(Value::Map{{Value("id"), Value(fido2::Bytes(name, name + 2))}, {Value("name"), Value(name)}});
    ids.push_back(ctap.make_credential(fido2::Bytes(32, 1), rp, user, params, std::nullopt, std::nullopt,
                                       Value(Value::Map{{Value("rk"), Value(true)}}))
                      .auth_data.credential_data->credential_id);
  }
  return ids;
}

// Requests for a PIN token (clientPIN sub-commands 0x05 and 0x09).
std::size_t token_requests(const fido2::test::RecordingDevice& dev) {
  std::size_t n = 0;
  for (const auto& r : dev.cbor_requests(0x06)) {
    const auto sub = r.params().at(Value(2)).as_uint();
    n += sub == 0x05 || sub == 0x09;
  }
  return n;
}

// Credential-management requests with the given sub-command.
std::size_t credman_requests(const fido2::test::RecordingDevice& dev, std::uint64_t sub) {
  std::size_t n = 0;
  for (const auto& r : dev.cbor_requests(0x0A)) n += r.params().at(Value(1)).as_uint() == sub;
  return n;
}

TEST(Fido2ControllerCredentials, ListAndDeleteWithOneToken) {
  auto [dev, view] = device<VirtualAuthenticator>("fido21");
  Fido2Controller c(std::move(dev), 0x04);
  const auto ids = make_resident_credentials(c.ctap());
  c.set_pin("1234");

  std::vector<std::string> seen;
  c.get_resident_credentials("1234", [&](const ResidentCredential& rc) {
    seen.push_back(rc.rp_id() + "/" + rc.user_name());
    EXPECT_EQ(rc.credential_id().at(Value("type")).as_text(), "public-key");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"example.com/ann", "example.com/bob", "other.org/cy"}));

  // An ID that matches nothing: the walk runs, nothing is deleted, no failure.
  view->requests.clear();
  c.delete_resident_credential(descriptor_of(fido2::Bytes(16, 0xEE)), "1234");
  EXPECT_EQ(credman_requests(*view, 0x06), 0u);
  EXPECT_GT(credman_requests(*view, 0x04), 0u);
  EXPECT_EQ(view->auth.resident_count(), 3u);

  // A match: deleted with the token of the walk (a second token would void the first).
  view->requests.clear();
  c.delete_resident_credential(descriptor_of(ids[1]), "1234");
  EXPECT_EQ(token_requests(*view), 1u);
  EXPECT_EQ(credman_requests(*view, 0x06), 1u);
  EXPECT_EQ(view->auth.resident_count(), 2u);
  seen.clear();
  c.get_resident_credentials("1234", [&](const ResidentCredential& rc) { seen.push_back(rc.user_name()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"ann", "cy"}));

  // The same ID of another type is another descriptor.
  view->requests.clear();
  c.delete_resident_credential(Value(Value::Map{{Value("id"), Value(ids[0])}, {Value("type"), Value("other")}}),
                               "1234");
  EXPECT_EQ(credman_requests(*view, 0x06), 0u);

  // A wrong PIN fails before any management request.
  view->requests.clear();
  EXPECT_THROW(c.delete_resident_credential(descriptor_of(ids[0]), "9999"), fido2::CtapError);
  EXPECT_TRUE(view->cbor_requests(0x0A).empty());
}

TEST(Fido2ControllerCredentials, CredentialViewNeedsItsFields) {
  const Value rp(Value::Map{{Value(3), Value(Value::Map{{Value("id"), Value("example.com")}})},
                            {Value(4), Value(fido2::Bytes(32, 0))}});
  Value cred(
      Value::Map{{Value(6), Value(Value::Map{{Value("id"), Value(fido2::Bytes{1})}})}, {Value(7), descriptor_of({1})}});
  const ResidentCredential nameless(cred, rp);
  EXPECT_EQ(nameless.rp_id(), "example.com");
  EXPECT_THROW(nameless.user_name(), Failure);
  EXPECT_THROW(ResidentCredential(cred, Value::map()), fido2::MalformedAnswer);
  cred.set(Value(7), Value(Value::Map{{Value("id"), Value("text")}, {Value("type"), Value("public-key")}}));
  EXPECT_THROW(ResidentCredential(cred, rp), fido2::MalformedAnswer);
}

// A scripted fingerprint key under a controller: the two getInfo answers of opening are
// queued; further answers are the test's.
struct ScriptedFingerprintKey {
  ScriptedDevice* view = nullptr;
  std::unique_ptr<Fido2Controller> c;
  ScriptedFingerprintKey() {
    auto dev = std::make_unique<ScriptedDevice>();
    view = dev.get();
    for (int i = 0; i < 2; ++i) view->answer(fido2::test::info_map({{"clientPin", true}, {"bioEnroll", true}}, {1}));
    c = std::make_unique<Fido2Controller>(std::move(dev), 0x04);
    view->requests.clear();
    view->answer(Value(Value::Map{{Value(1), Value(1)}}));  // the modality every FPBioEnrollment asks for
  }
  // The bio-enrollment sub-commands sent, in order (the modality requests left out).
  std::vector<std::uint64_t> bio_subs() const {
    std::vector<std::uint64_t> out;
    for (const auto& r : view->cbor_requests(0x09)) {
      const Value params = r.params();
      if (const Value* sub = params.find(Value(2))) out.push_back(sub->as_uint());
    }
    return out;
  }
};

TEST(Fido2ControllerFingerprint, VerificationOutcomes) {
  const Value probe(Value::Map{{Value(1), Value(fido2::Bytes(32, 0))}});
  struct Case {
    const char* name;
    bool with_map;
    std::vector<fido2::Bytes> answers;  // after the modality
    std::string result;
    std::vector<std::uint64_t> bio_subs;
    bool uv_retries_read;
  };
  const std::vector<Case> cases = {
      {"map accepted", true, {{0x00, 0xA0}}, "no failure", {}, false},
      {"map: PIN auth invalid counts as verified", true, {{0x33}}, "no failure", {}, false},
      {"map: wrong finger gives the UV retries", true, {{0x31}, {0x00, 0xA1, 0x05, 0x03}}, "CtapError 3", {}, true},
      {"map: retries unreadable", true, {{0x31}, {0x2F}}, "CtapError 47", {}, true},
      {"map: garbled answer retries", true, {{0x00, 0xFF}, {0x00}}, "CtapError 0", {0x09}, false},
      {"verify passes", false, {{0x00}}, "no failure", {0x08}, false},
      {"verify fails, retry", false, {{0x3F}, {0x00}}, "CtapError 0", {0x08, 0x09}, false},
      {"verify fails, retry fails", false, {{0x3F}, {0x2F}}, "CtapError 47", {0x08, 0x09}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFingerprintKey k;
    for (const auto& a : c.answers) k.view->answers.push_back(a);
    EXPECT_EQ(failure_of([&] { k.c->verify_enrollment(c.with_map ? std::optional<Value>(probe) : std::nullopt); }),
              c.result);
    EXPECT_TRUE(k.view->answers.empty());
    EXPECT_EQ(k.bio_subs(), c.bio_subs);
    if (c.with_map) {
      ASSERT_FALSE(k.view->cbor_requests(0x48).empty());
      EXPECT_EQ(k.view->cbor_requests(0x48)[0].params(), probe);
    }
    const auto pin_requests = k.view->cbor_requests(0x06);
    EXPECT_EQ(pin_requests.size(), c.uv_retries_read ? 1u : 0u);
    if (c.uv_retries_read) {
      EXPECT_EQ(pin_requests[0].params().at(Value(2)).as_uint(), 0x07u);
    }
  }
}

TEST(Fido2ControllerFingerprint, EnrollmentWithoutPinIsUnauthenticated) {
  ScriptedFingerprintKey k;
  k.view->answer(Value(Value::Map{{Value(4), Value(fido2::Bytes{7, 7})}, {Value(5), Value(0)}, {Value(6), Value(3)}}));
  EXPECT_EQ(std::get<0>(k.c->enrollment_begin(std::nullopt)), (fido2::Bytes{7, 7}));
  k.view->answer(Value(Value::Map{{Value(1), Value(1)}}));
  k.view->answer(Value(Value::Map{{Value(5), Value(0)}, {Value(6), Value(2)}}));
  EXPECT_EQ(k.c->enrollment_next({7, 7}), (std::pair<std::uint64_t, std::uint64_t>{0, 2}));
  EXPECT_TRUE(k.view->cbor_requests(0x06).empty());
  for (const auto& r : k.view->cbor_requests(0x09)) {
    EXPECT_EQ(r.params().find(Value(4)), nullptr);
    EXPECT_EQ(r.params().find(Value(5)), nullptr);
  }
  EXPECT_EQ(k.bio_subs(), (std::vector<std::uint64_t>{0x01, 0x02}));
}

TEST(Fido2ControllerFingerprint, EnrollmentNextReusesTheKeptToken) {
  auto [dev, view] = device<VirtualAuthenticator>("fido21-bio");
  Fido2Controller c(std::move(dev), 0x04);
  c.set_pin("1234");
  view->auth.queue_finger_samples({0, 0, 0, 0});
  const auto [id, status, remaining] = c.enrollment_begin("1234");
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(remaining, 3u);
  const auto tokens = token_requests(*view);
  // The token asked for carries the bio-enrollment permission.
  EXPECT_EQ(view->cbor_requests(0x06).back().params().at(Value(9)).as_uint(), 0x08u);
  for (std::uint64_t left : {2u, 1u, 0u}) {
    EXPECT_EQ(c.enrollment_next(id), (std::pair<std::uint64_t, std::uint64_t>{0, left}));
    EXPECT_NE(view->cbor_requests(0x09).back().params().find(Value(5)), nullptr);
  }
  EXPECT_EQ(token_requests(*view), tokens);
  EXPECT_EQ(c.enumerate("1234").size(), 1u);

  // Listing without a PIN drops the kept token: a capture after it goes unauthenticated, and
  // this key refuses that.
  view->auth.queue_finger_samples({0});
  c.enrollment_begin("1234");
  EXPECT_EQ(failure_of([&] { c.enumerate(std::nullopt); }), "CtapError 54");
  EXPECT_EQ(failure_of([&] { c.enrollment_next(id); }), "CtapError 54");
  EXPECT_EQ(view->cbor_requests(0x09).back().params().find(Value(5)), nullptr);
}

// The verification round on the virtual fingerprint key, without and with the probe map.
TEST(Fido2ControllerFingerprint, VerificationOnTheKey) {
  auto [dev, view] = device<VirtualAuthenticator>("fido21-bio");
  Fido2Controller c(std::move(dev), 0x04);
  c.set_pin("1234");
  view->auth.queue_finger_samples({0, 0, 0, 0});
  auto [id, status, remaining] = c.enrollment_begin("1234");
  while (remaining > 0) remaining = c.enrollment_next(id).second;

  view->auth.queue_finger_samples({0, 4});
  EXPECT_NO_THROW(c.verify_enrollment(std::nullopt));
  EXPECT_EQ(failure_of([&] { c.verify_enrollment(std::nullopt); }), "CtapError 0");

  // The probe with an empty pinUvAuthParam: a matching finger on a key with a PIN answers 0x33.
  const Value probe(Value::Map{
      {Value(1), Value(fido2::Bytes(32, 0))},
      {Value(2), Value(Value::Map{{Value("id"), Value("example.com")}})},
      {Value(3), Value(Value::Map{{Value("id"), Value(fido2::Bytes{1})}})},
      {Value(4), Value(Value::Array{})},
      {Value(8), Value(fido2::Bytes{})},
  });
  view->auth.queue_finger_samples({0, 4});
  EXPECT_NO_THROW(c.verify_enrollment(probe));
  // A wrong finger: the failure carries the attempts left (the match restored five, the miss used one).
  EXPECT_EQ(failure_of([&] { c.verify_enrollment(probe); }), "CtapError 4");
}

// ---- Finding the keys ----

// An authenticator behind a HID connection: it answers INIT with its channel, or with garbage.
class InitAnswering : public fido2::hid::CtapHidConnection {
 public:
  InitAnswering(bool garbage, std::vector<std::string>& written, std::string path)
      : garbage_(garbage), written_(written), path_(std::move(path)) {}
  fido2::Bytes read_packet() override {
    fido2::Bytes p(64, 0);
    std::copy_n(request_.begin(), 4, p.begin());  // the broadcast channel
    if (garbage_) {
      std::fill(p.begin() + 4, p.end(), 0xA5);
      return p;
    }
    p[4] = 0x86;
    p[6] = 17;
    std::copy_n(request_.begin() + 7, 8, p.begin() + 7);  // the nonce
    for (int i = 0; i < 4; ++i) p[15 + i] = static_cast<std::uint8_t>(i + 1);
    p[23] = 0x04;  // CBOR
    return p;
  }
  void write_packet(std::span<const std::uint8_t> data) override {
    written_.push_back(path_);
    request_.assign(data.begin(), data.end());
  }
  void close() override {}

 private:
  bool garbage_;
  std::vector<std::string>& written_;
  std::string path_;
  fido2::Bytes request_;
};

class Machine : public fido2::hid::HidBackend {
 public:
  std::vector<fido2::hid::HidDescriptor> descriptors;
  std::vector<std::string> opened;
  std::vector<std::string> written;  // the path of every packet written
  std::vector<fido2::hid::HidDescriptor> list_descriptors() override { return descriptors; }
  fido2::hid::HidDescriptor get_descriptor(const std::string&) override { throw fido2::hid::NotFidoDevice(); }
  std::unique_ptr<fido2::hid::CtapHidConnection> open_connection(const fido2::hid::HidDescriptor& d) override {
    opened.push_back(d.path);
    if (d.path == "unopenable") throw std::system_error(std::make_error_code(std::errc::permission_denied), d.path);
    return std::make_unique<InitAnswering>(d.path == "garbage", written, d.path);
  }
};

// Only the maker's keys are opened and sent INIT; a key that cannot be opened or answers INIT
// with garbage is passed over, and the keys after it are still found.
TEST(VqFido, FindsSupportedKeysAndSkipsTheRest) {
  Machine machine;
  auto add = [&](const char* path, std::uint16_t vid, std::uint16_t pid) {
    machine.descriptors.push_back({path, vid, pid, 64, 64, std::nullopt, std::nullopt});
  };
  add("other maker", 0x1050, 0x0407);
  add("unopenable", maker::VENDOR_ID, 0x0853);
  add("unknown model", maker::VENDOR_ID, 0x0001);
  add("garbage", maker::VENDOR_ID, 0x0854);
  add("key", maker::VENDOR_ID, 0x0855);
  fido2::hid::set_hid_backend(&machine);
  std::vector<std::unique_ptr<fido2::hid::CtapHidDevice>> found;
  EXPECT_NO_THROW(found = VQ_FIDO().find());
  fido2::hid::set_hid_backend(nullptr);

  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->descriptor().path, "key");
  EXPECT_EQ(found[0]->channel_id(), 0x01020304u);
  EXPECT_EQ(machine.opened, (std::vector<std::string>{"unopenable", "garbage", "key"}));
  EXPECT_EQ(std::count(machine.written.begin(), machine.written.end(), "other maker"), 0);
  EXPECT_EQ(std::count(machine.written.begin(), machine.written.end(), "unknown model"), 0);
}

}  // namespace
}  // namespace varkel
