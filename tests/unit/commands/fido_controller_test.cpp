// The FIDO controller over the in-process virtual authenticator: what opening sends, the
// PIN state it keeps, and the reset's touch prompt timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/fido_controller.hpp"
#include "unit/fido2/ctap2_fixture.hpp"

namespace varkel {
namespace {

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

}  // namespace
}  // namespace varkel
