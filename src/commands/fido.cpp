// The `fido` group: information, reset and the PIN commands. Each command prints exactly
// one record, also when the key refuses or answers something unusable.
#include <memory>

#include "commands/fido_controller.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"
#include "base/sw.hpp"

namespace varkel {

namespace {

// The line's controller (the device resolution printed its record when there is none).
Fido2Controller& controller(Invocation& inv) {
  const auto* dev = std::any_cast<std::shared_ptr<Device>>(&inv.ctx().get("dev"));
  auto* c = dev ? dynamic_cast<Fido2Controller*>(dev->get()) : nullptr;
  if (c == nullptr) throw AbortCommand{};
  return *c;
}

// Runs body and prints its record, or the record of what it raised: the key's CTAP status
// through the status-word table, anything else as ERR_CUSTOMER with its message.
template <class Body>
void run(Invocation& inv, Body body) {
  Fido2Controller& c = controller(inv);
  Record record;
  try {
    body(c);
    return;
  } catch (const fido2::CtapError& e) {
    record = SW::get_info(static_cast<std::uint32_t>(e.code().value() & 0xFF));
  } catch (const std::exception& e) {
    record = SW::with_info(SW::ERR_CUSTOMER, Value(e.what()));
  }
  print_record(record);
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
  const std::string pin = inv.text("pin");
  run(inv, [&pin](Fido2Controller& c) {
    c.set_pin(pin);
    print_record(SW::get_info(SW::OK));
  });
}

void change_pin(Invocation& inv) {
  const std::string old_pin = inv.text("old_pin");
  const std::string new_pin = inv.text("new_pin");
  run(inv, [&](Fido2Controller& c) {
    c.change_pin(old_pin, new_pin);
    print_record(SW::get_info(SW::OK));
  });
}

OptionSpec text_option(const char* short_name, const char* long_name, const char* help) {
  OptionSpec o;
  o.short_name = short_name;
  o.long_name = long_name;
  o.kind = OptionKind::Text;
  o.help = help;
  o.required = true;
  return o;
}

}  // namespace

std::vector<CommandSpec> fido_commands() {
  std::vector<CommandSpec> commands;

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
                                 {text_option("-p", "--pin", "A new PIN.")},
                                 set_pin});

  commands.push_back(CommandSpec{"change-pin",
                                 "Change FIDO2 PIN.\n"
                                 "\n"
                                 "Note. Note. The FIDO2 PIN must be at least 4 characters long.",
                                 {text_option("-p", "--old_pin", "old PIN."), text_option("-n", "--new_pin", "new PIN.")},
                                 change_pin});

  return commands;
}

}  // namespace varkel
