#include "commands/ndef.hpp"

#include <memory>

#include "channel/apdu.hpp"
#include "channel/device.hpp"
#include "base/sw.hpp"

namespace varkel {

namespace {

// The line's device: the NDEF applet over CCID or HID.
ApduDevice& ndef_device(Invocation& inv) {
  const auto* dev = std::any_cast<std::shared_ptr<Device>>(&inv.ctx().get("dev"));
  auto* channel = dev ? dynamic_cast<ApduDevice*>(dev->get()) : nullptr;
  if (channel == nullptr) throw AbortCommand{};
  return *channel;
}

void get_application(Invocation& inv) {
  ApduDevice& dev = ndef_device(inv);
  const ApduResponse r = dev.sendApdu(APDU::build(0x80, 0xE1, 0x03, 0xCB));
  Record record = SW::get_info(r.sw);
  if (!r.data.empty()) record.set(RES_DATA, List{Record{{"APPSTATE", static_cast<int>(r.data[0])}}});
  print_record(record);
}

void set_application(Invocation& inv) {
  ApduDevice& dev = ndef_device(inv);
  const auto state = static_cast<std::uint8_t>(inv.text("support") == "OFF" ? ndefcmd::APPSTATE::OFF : ndefcmd::APPSTATE::ON);
  const ApduResponse r = dev.sendApdu(APDU::build(0x80, 0xE1, 0x03, 0xDB, ByteVec{state}));
  print_record(SW::get_info(r.sw));
}

}  // namespace

std::vector<CommandSpec> ndef_commands() {
  std::vector<CommandSpec> commands;

  CommandSpec get;
  get.name = "get_application";
  get.help =
      "Get NDEF enable or disable state.\n"
      "\n"
      "Note.\n"
      "  ON = 0x01\n"
      "  OFF = 0x00";
  get.handler = get_application;
  commands.push_back(std::move(get));

  CommandSpec set;
  set.name = "set_application";
  set.help =
      "Set NDEF enable or disable state. default enable state.\n"
      "\n"
      "Note.\n"
      "  ON  = 0x01\n"
      "  OFF = 0x00";
  set.options.push_back(OptionSpec{"-s", "--support", OptionKind::Choice,
                                   "Whether to support otp application. choose(OFF or ON)", false, std::string("ON"),
                                   EnumChoice({"ON", "OFF"})});
  set.handler = set_application;
  commands.push_back(std::move(set));

  return commands;
}

}  // namespace varkel
