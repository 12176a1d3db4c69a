// The ndef commands over a scripted applet: what they send and the records they print,
// including answers no virtual key model gives (a key without the state instruction).
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "channel/device.hpp"
#include "commands/ndef.hpp"
#include "base/console.hpp"
#include "channel/apdu.hpp"

namespace varkel {
namespace {

class ScriptedApplet : public ApduDevice {
 public:
  ApduResponse sendApdu(const std::string& apdu) override { return sendApdu(from_hex(apdu)); }
  ApduResponse sendApdu(const ByteVec& apdu) override {
    sent.push_back(to_hex_compact(apdu));
    if (answers.empty()) return {};
    ApduResponse r = answers.front();
    answers.pop_front();
    return r;
  }
  void close() override {}
  std::deque<ApduResponse> answers;
  std::vector<std::string> sent;
};

// Runs one ndef command with the applet as the line's device; returns what it printed.
std::string run(const std::string& command, ScriptedApplet& applet, std::map<std::string, std::string> values = {}) {
  const auto commands = ndef_group().commands;
  const CommandSpec* spec = nullptr;
  for (const auto& c : commands)
    if (c.name == command) spec = &c;
  if (spec == nullptr) return "no such command";
  VarkelContextObject ctx;
  std::shared_ptr<Device> dev(std::shared_ptr<Device>(), &applet);
  ctx.add_resolver("dev", [dev]() -> std::any { return dev; });
  Invocation inv(ctx, std::move(values));
  console::begin_capture();
  spec->handler(inv);
  return console::end_capture();
}

TEST(NdefCommands, GetApplicationRecords) {
  struct Case {
    ApduResponse answer;
    std::string printed;
  };
  const Case cases[] = {
      {{{0x01}, 0x9000}, "{'SW': '9000', 'DATA': [{'APPSTATE': 1}]}\n"},
      {{{0x00}, 0x9000}, "{'SW': '9000', 'DATA': [{'APPSTATE': 0}]}\n"},
      // A key without the state instruction: no DATA without a data byte.
      {{{}, 0x6D00}, "{'SW': '6D00', 'INFO': 'Invalid instruction.'}\n"},
      // A failing status word with a data byte still shows it.
      {{{0x01, 0x02}, 0x6A82}, "{'SW': '6A82', 'INFO': 'Application not found.', 'DATA': [{'APPSTATE': 1}]}\n"},
      {{{}, 0xFFFF}, "{'SW': 'FFFF', 'INFO': 'Unknown error.'}\n"},
  };
  for (const Case& c : cases) {
    ScriptedApplet applet;
    applet.answers.push_back(c.answer);
    EXPECT_EQ(run("get_application", applet), c.printed);
    EXPECT_EQ(applet.sent, std::vector<std::string>{"80E103CB00"});
  }
}

TEST(NdefCommands, SetApplicationSendsTheChosenState) {
  ScriptedApplet applet;
  applet.answers = {{{}, 0x9000}, {{}, 0x9000}, {{}, 0x6985}};
  // The shell hands the command the upper-cased choice, or the default ON.
  EXPECT_EQ(run("set_application", applet, {{"support", "ON"}}), "{'SW': '9000'}\n");
  EXPECT_EQ(run("set_application", applet, {{"support", "OFF"}}), "{'SW': '9000'}\n");
  EXPECT_EQ(run("set_application", applet, {{"support", "OFF"}}),
            "{'SW': '6985', 'INFO': 'The service conditions are not satisfied.'}\n");
  EXPECT_EQ(applet.sent, (std::vector<std::string>{"80E103DB0101", "80E103DB0100", "80E103DB0100"}));
}

}  // namespace
}  // namespace varkel
