/*
 * Reads and sets the on/off state of the NDEF application, one APDU per command, and builds the
 * command group that offers both. Each handler takes the device from the invocation, sends its
 * APDU and prints a record made from the status word. Neither keeps state between calls.
 */
#include "commands/ndef.hpp"

#include <memory>

#include "channel/apdu.hpp"
#include "channel/device.hpp"
#include "base/sw.hpp"

namespace varkel {

namespace {

const OptionSpec SUPPORT{
    "-s",  "--support",       OptionKind::Choice,       "Whether to support otp application. choose(OFF or ON)",
    false, std::string("ON"), EnumChoice({"ON", "OFF"})};

void get_application(Invocation& inv) {
  ApduDevice& dev = inv.device<ApduDevice>();
  const ApduResponse r = dev.sendApdu(APDU::bytes(0x80, 0xE1, 0x03, 0xCB));
  Record record = SW::get_info(r.sw);
  // Only the first reply byte is used: 01 prints APPSTATE 1. An empty reply leaves the record as
  // SW::get_info() made it.
  if (!r.data.empty()) record.set(RES_DATA, List{Record{{"APPSTATE", static_cast<int>(r.data[0])}}});
  print_record(record);
}

void set_application(Invocation& inv) {
  ApduDevice& dev = inv.device<ApduDevice>();
  // Any text but OFF becomes ON, and so does a line without the option, whose default is ON. ON
  // travels as the data byte 01, OFF as 00.
  const auto state =
      static_cast<std::uint8_t>(inv.text(SUPPORT) == "OFF" ? ndefcmd::APPSTATE::OFF : ndefcmd::APPSTATE::ON);
  const ApduResponse r = dev.sendApdu(APDU::bytes(0x80, 0xE1, 0x03, 0xDB, ByteVec{state}));
  print_record(SW::get_info(r.sw));
}

}  // namespace

GroupSpec ndef_group() {
  GroupSpec g;
  g.name = "ndef";
  g.help = "Manage the NDEF applications.";
  g.body = require_device;
  g.resolve_device = channel_resolver();
  std::vector<CommandSpec>& commands = g.commands;

  CommandSpec get;
  get.name = "get_application";
  get.help =
      "Get NDEF enable or disable state.\n"
      "\n"
      "Note.\n"
      "  ON = 0x01\n"
      "  OFF = 0x00";
  get.handler = guarded(get_application);
  commands.push_back(std::move(get));

  CommandSpec set;
  set.name = "set_application";
  set.help =
      "Set NDEF enable or disable state. default enable state.\n"
      "\n"
      "Note.\n"
      "  ON  = 0x01\n"
      "  OFF = 0x00";
  set.options.push_back(SUPPORT);
  set.handler = guarded(set_application);
  commands.push_back(std::move(set));

  return g;
}

}  // namespace varkel
