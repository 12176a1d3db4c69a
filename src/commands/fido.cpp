#include "commands/fido.hpp"

#include <memory>

#include "commands/fido_controller.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"
#include "base/sw.hpp"

namespace varkel {

namespace {

const OptionSpec PIN{"-p", "--pin", OptionKind::Text, "A new PIN.", true, std::nullopt, std::nullopt};
const OptionSpec OLD_PIN{"-p", "--old_pin", OptionKind::Text, "old PIN.", true, std::nullopt, std::nullopt};
const OptionSpec NEW_PIN{"-n", "--new_pin", OptionKind::Text, "new PIN.", true, std::nullopt, std::nullopt};

// Runs body on the line's controller (the device resolution printed its record when there is
// none); run_command turns what it raises into the record.
template <class Body>
void run(Invocation& inv, Body body) {
  Fido2Controller& c = inv.device<Fido2Controller>();
  run_command([&] { body(c); });
}

void info(Invocation& inv) {
  run(inv, [](Fido2Controller& c) {
    // The Info keeps the key's integer map keys, written <NAME: 0xNN>: no record key is text.
    Record head = SW::get_info(SW::OK);
    std::string text = head.repr();
    text.pop_back();
    text += ", 'INFO': " + c.info().repr() + "}";
    console::print_line(text);
  });
}

void reset(Invocation& inv) {
  run(inv, [](Fido2Controller& c) {
    c.reset([] {});  // the touch prompt stays silent: the record is the line's only output
    print_record(SW::get_info(SW::OK));
  });
}

void get_pin_retries(Invocation& inv) {
  run(inv, [](Fido2Controller& c) {
    if (!c.has_pin()) {
      print_record(SW::get_info(SW::CTAP2_ERR_PIN_NOT_SET));
      return;
    }
    const auto [retries, power_cycle] = c.get_pin_retries();
    Record r = SW::get_info(SW::OK);
    r.set(RES_INFO, Tuple{Value(retries), power_cycle ? Value(*power_cycle) : Value()});
    print_record(r);
  });
}

void set_pin(Invocation& inv) {
  const std::string pin = inv.text(PIN);
  run(inv, [&pin](Fido2Controller& c) {
    c.set_pin(pin);
    print_record(SW::get_info(SW::OK));
  });
}

void change_pin(Invocation& inv) {
  const std::string old_pin = inv.text(OLD_PIN);
  const std::string new_pin = inv.text(NEW_PIN);
  run(inv, [&](Fido2Controller& c) {
    c.change_pin(old_pin, new_pin);
    print_record(SW::get_info(SW::OK));
  });
}

}  // namespace

GroupSpec fido_group() {
  m_fido_obj();
  GroupSpec g;
  g.name = "fido";
  g.help =
      "Manage the FIDO (FIDO2+U2F) applications.\n"
      "\n"
      "Examples:\n"
      "\n"
      "  Get the FIDO2 information:\n"
      "  $ fido info\n"
      "\n"
      "  Reset the FIDO (FIDO2 and U2F) applications:\n"
      "  $ fido reset\n"
      "\n"
      "  Set the FIDO2 PIN to 123456:\n"
      "  $ fido set-pin --pin 123456";
  g.resolve_device = channel_resolver(open_fido_controller);
  std::vector<CommandSpec>& commands = g.commands;

  commands.push_back(CommandSpec{"info", "Display FIDO2 information.", {}, info});

  commands.push_back(CommandSpec{
      "reset",
      "Reset the FIDO (FIDO2 and U2F) applications.\n"
      "\n"
      "This action will wipe all FIDO credentials, including FIDO U2F credentials, on the Key and remove the PIN "
      "code.\n"
      "\n"
      "Note: This operation must be completed within 10 seconds of the key insertion. It also requires the user to "
      "touch the flashing button on the Key, and will halt until that happens, or the command times out(30).",
      {},
      reset});

  commands.push_back(CommandSpec{"get_pin_retries", "Get the FIDO2 PIN retries.", {}, get_pin_retries});

  commands.push_back(CommandSpec{"set-pin",
                                 "Set FIDO2 PIN.\n"
                                 "\n"
                                 "Note. The FIDO2 PIN must be at least 4 characters long.",
                                 {PIN},
                                 set_pin});

  commands.push_back(CommandSpec{"change-pin",
                                 "Change FIDO2 PIN.\n"
                                 "\n"
                                 "Note. Note. The FIDO2 PIN must be at least 4 characters long.",
                                 {OLD_PIN, NEW_PIN},
                                 change_pin});

  return g;
}

}  // namespace varkel
