/*
 * Runs open, _run_cmd_for_single and resolve_device against fake HID and card reader backends with
 * a fake clock. The channel objects, the backend pointer and the cached device are shared by the
 * whole process, so the fixture resets them before and after each test. hid_key and ccid_key
 * decide which keys are listed and how their applets answer SELECT. The hooks collect printed
 * records and close callbacks; a test runs those callbacks itself to play the end of a command
 * line.
 */
#include <gtest/gtest.h>

#include "channel/definition.hpp"
#include "channel/opener.hpp"
#include "base/failure.hpp"
#include "unit/channel/fake_key.hpp"

namespace varkel {
namespace {

using platform::PcscResult;
using test::FakeBackends;
using test::FakeClock;
using test::KeyScript;

// The CCID channel recognises key readers by name, so an arbitrary name here would lead to "no
// key" instead of a connection.
const std::string kReader = "VQ DaZaz CCID 00 00";

// A device of the FIDO branch, counting how it is used.
struct FakeController : Device {
  // Points to a counter in the test, which can still be read after the controller is gone and must
  // outlive it.
  int* closes;
  explicit FakeController(int* c) : closes(c) {}
  void close() override { ++*closes; }
};

class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_backends(&be);
    reset_shared();
    m_hid_obj().set_sleeper(clock.sleeper());
    m_ccid_obj().set_sleeper(clock.sleeper());
    hooks.print = [this](const Record& r) { printed.push_back(r.repr()); };
    // Callbacks are only stored, so a test can look at the device between resolving and closing.
    hooks.call_on_close = [this](std::function<void()> f) { on_close.push_back(std::move(f)); };
    hooks.sleeper = clock.sleeper();
  }
  void TearDown() override {
    // Has to come before set_backends(nullptr), so that the shared channels are closed while the
    // fakes are still installed.
    reset_shared();
    // The shared objects outlive the fixture, while the sleeper given to them belongs to its
    // clock; left in place, it would refer to a destroyed object.
    m_hid_obj().set_sleeper(real_sleeper());
    m_ccid_obj().set_sleeper(real_sleeper());
    platform::set_backends(nullptr);
  }
  // Closing ends a connection, releasing also forgets the key that was found. Without the release
  // a later test could be served from memory without listing its own devices.
  static void reset_shared() {
    m_hid_obj().close();
    m_hid_obj().release();
    m_ccid_obj().release();
    set_global_device("", nullptr);
  }
  // One key on HID (FIDO + keyboard interfaces) whose applets answer `sw` to SELECT.
  void hid_key(ByteVec sw = {0x90, 0x00}) {
    be.hid_api.polls = {{test::fido_record(), test::keyboard_record()}};
    // `sw` is captured by value because the handler runs long after hid_key has returned.
    ks.apdu_handler = [this, sw](const ByteVec& apdu) {
      hid_apdus.push_back(apdu);
      return sw;
    };
    be.hid_api.keys["/dev/hidraw0"] = test::make_key(ks);
  }
  // One key reader whose applets answer `sw` to SELECT.
  void ccid_key(ByteVec sw = {0x90, 0x00}) {
    be.pcsc_api.polls = {{kReader}};
    // Swaps the handler on the existing card, so a second call changes the answers of a card that
    // is already connected.
    be.pcsc_api.card->on_apdu = [sw](const ByteVec&, PcscResult&) { return sw; };
  }
  std::string error_of(const std::string& type, const std::string& aid) {
    // The opened device is dropped at once; only the message counts. The text returned on success
    // cannot be mistaken for one of the messages.
    try {
      open(type, aid);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }

  FakeBackends be;
  FakeClock clock;
  KeyScript ks;
  std::vector<ByteVec> hid_apdus;
  ResolveHooks hooks;
  std::vector<std::string> printed;
  std::vector<std::function<void()>> on_close;
};

TEST_F(Opener, HidKeyWithTwoInterfacesIsOneKey) {
  hid_key();
  const auto dev = open(TYPE_HID, AID_OTP);
  ASSERT_TRUE(dev);
  // The returned pointer must be the shared channel object itself, not a new device.
  EXPECT_EQ(dev.get(), static_cast<Device*>(&m_hid_obj()));
  ASSERT_EQ(hid_apdus.size(), 1u);
  // The 09 is the length byte: AID_OTP has nine bytes. Exactly one APDU arrived, so the second
  // interface caused no second SELECT.
  EXPECT_EQ(to_hex_compact(hid_apdus[0]), "00A4040009" + AID_OTP);
}

TEST_F(Opener, CcidSelectsApplet) {
  ccid_key();
  const auto dev = open(TYPE_CCID, AID_PIV);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev.get(), static_cast<Device*>(&m_ccid_obj()));
  EXPECT_TRUE(m_ccid_obj().connected());
  EXPECT_EQ(to_hex_compact(be.pcsc_api.card->received.at(0)), "00A4040005A000000308");
}

TEST_F(Opener, ErrorMessages) {
  EXPECT_EQ(error_of(TYPE_HID, AID_OTP), MSG_NO_KEY);
  EXPECT_EQ(error_of(TYPE_CCID, AID_PIV), MSG_NO_KEY);

  // Both names pass as key readers, so open refuses to choose between them.
  be.pcsc_api.polls = {{kReader, "RZ Second CCID"}};
  EXPECT_EQ(error_of(TYPE_CCID, AID_PIV), MSG_MULTIPLE_KEYS);

  // Two keys on HID: three interfaces.
  auto other = test::fido_record(0x0854, "/dev/hidraw5");
  be.hid_api.polls = {{test::fido_record(), test::keyboard_record(), other}};
  EXPECT_EQ(error_of(TYPE_HID, AID_OTP), MSG_MULTIPLE_KEYS);
}

// A refused SELECT must not leave the shared channel unusable: on both channels the same open
// succeeds as soon as the applet answers 9000.
TEST_F(Opener, SelectFailureThenReopen) {
  ccid_key({0x6A, 0x82});
  EXPECT_EQ(error_of(TYPE_CCID, AID_NDEF), MSG_SELECT_FAILED);
  ccid_key();
  EXPECT_TRUE(open(TYPE_CCID, AID_NDEF));

  hid_key({0x6A, 0x82});
  EXPECT_EQ(error_of(TYPE_HID, AID_NDEF), MSG_SELECT_FAILED);
  // Only the script changes, with no new make_key, so this relies on the fake key consulting `ks`
  // at each APDU.
  ks.apdu_handler = [](const ByteVec&) { return ByteVec{0x90, 0x00}; };
  EXPECT_TRUE(open(TYPE_HID, AID_NDEF));
}

TEST_F(Opener, GroupsPickChannelAndFallback) {
  // otp: no key reader, so the HID channel is tried.
  hid_key();
  auto [dev, err] = _run_cmd_for_single("otp");
  EXPECT_EQ(dev.get(), static_cast<Device*>(&m_hid_obj()));
  EXPECT_EQ(err, "");

  // piv has no fallback; a missing applet names the group.
  ccid_key({0x6A, 0x82});
  std::tie(dev, err) = _run_cmd_for_single("piv");
  EXPECT_FALSE(dev);
  EXPECT_EQ(err, "This key does not have PIV function");

  // ndef: a card that does not connect yields nothing and no HID fallback.
  be.pcsc_api.accepts = 0;
  const int enumerations = be.hid_api.enumerations;
  // Makes the HID channel forget its key. A fallback would then have to enumerate again and would
  // show in the counter compared below.
  m_hid_obj().release();
  std::tie(dev, err) = _run_cmd_for_single("ndef");
  EXPECT_FALSE(dev);
  EXPECT_EQ(err, "");
  EXPECT_EQ(be.hid_api.enumerations, enumerations);
}

TEST_F(Opener, FailedResolutionPrintsOneRecord) {
  const auto dev = resolve_device("piv", true, hooks);
  EXPECT_FALSE(dev);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0], "{'SW': '80900000', 'INFO': 'No security key found on external reader.'}");
  // The clock logs other waits as well, so only those of 300 ms are counted: five of them mean
  // five attempts.
  EXPECT_EQ(std::count(clock.waits_ms.begin(), clock.waits_ms.end(), 300), 5);  // one wait after each attempt
  EXPECT_TRUE(on_close.empty());
}

TEST_F(Opener, ResolvedDeviceClosedAtLineEnd) {
  ccid_key();
  const auto dev = resolve_device("piv", true, hooks);
  ASSERT_TRUE(dev);
  EXPECT_TRUE(printed.empty());
  // With `true` the device is not put in the cache; it lives until its close callback runs.
  EXPECT_EQ(get_global_device().first, "");
  EXPECT_FALSE(get_global_device().second);
  ASSERT_EQ(on_close.size(), 1u);
  EXPECT_TRUE(m_ccid_obj().connected());
  on_close[0]();
  EXPECT_FALSE(m_ccid_obj().connected());
}

// With `true` a line closes its controller at the end; with `false` the controller goes into the
// cache for the next line. Comparing `opens` and `closes` shows whether a controller was reused or
// opened anew.
TEST_F(Opener, FidoControllerCarriedAcrossEnrollmentLines) {
  int opens = 0;
  int closes = 0;
  hooks.fido = [&] {
    ++opens;
    return std::make_shared<FakeController>(&closes);
  };
  // Two ordinary lines open the key twice.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(resolve_device("fido", true, hooks));
    for (auto& f : on_close) f();
    on_close.clear();
  }
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(closes, 2);

  // enrollment-begin and -next keep one controller in the cache.
  const auto first = resolve_device("fido", false, hooks);
  EXPECT_EQ(get_global_device().first, "fido");
  EXPECT_EQ(resolve_device("fido", false, hooks), first);
  // Two from the ordinary lines plus one for both enrollment lines together.
  EXPECT_EQ(opens, 3);
  EXPECT_TRUE(on_close.empty());
  // Another group does not take the cached controller.
  ccid_key();
  EXPECT_NE(resolve_device("piv", false, hooks), first);
  // Puts the controller back by hand, so the next step does not depend on what the piv line left
  // in the cache.
  set_global_device("fido", first);
  // The next ordinary fido line takes it and closes it at its end.
  EXPECT_EQ(resolve_device("fido", true, hooks), first);
  EXPECT_EQ(opens, 3);
  ASSERT_EQ(on_close.size(), 1u);
  on_close[0]();
  // Two from the ordinary lines and one now, so neither the enrollment lines nor the piv line
  // closed the controller.
  EXPECT_EQ(closes, 3);
  EXPECT_FALSE(get_global_device().second);
}

TEST_F(Opener, FidoErrorsReachTheRecord) {
  // The return type must be written out: a lambda that only throws would be deduced as returning
  // void.
  hooks.fido = []() -> std::shared_ptr<Device> { throw varkel::Failure(MSG_MULTIPLE_KEYS); };
  EXPECT_FALSE(resolve_device("fido", true, hooks));
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0], "{'SW': '80900000', 'INFO': 'Multiple security keys on external readers detected.'}");
}

}  // namespace
}  // namespace varkel
