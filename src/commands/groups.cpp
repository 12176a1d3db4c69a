#include <stdexcept>

#include "commands/command.hpp"
#include "commands/monitor.hpp"
#include "commands/device.hpp"
#include "commands/fido_controller.hpp"
#include "commands/ndef.hpp"

namespace varkel {

std::string Invocation::text(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::string() : it->second;
}

std::optional<std::int64_t> Invocation::integer(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return std::stoll(it->second);  // the parser admitted only decimal integers
}

namespace {

DeviceResolver& resolver_slot() {
  static DeviceResolver resolver;
  return resolver;
}

// otp, ndef and piv end the command quietly when the line has no device.
void require_device(VarkelContextObject& ctx) {
  if (!ctx.get("dev").has_value()) throw AbortCommand{};
}

std::vector<GroupSpec> build_groups() {
  std::vector<GroupSpec> groups;

  GroupSpec device;
  device.name = "device";
  device.help =
      "Enable or disable applications or transport protocol.\n"
      "The applications or transport protocol may be enabled and disabled independently.";
  device.resolves_device = false;
  device.commands = device_commands();
  groups.push_back(std::move(device));

  GroupSpec fido;
  fido.name = "fido";
  fido.help =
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
  fido.commands = fido_commands();
  groups.push_back(std::move(fido));

  GroupSpec otp;
  otp.name = "otp";
  otp.help =
      "Manage the OTP applications.\n"
      "\n"
      "The key has two keyboard slots, 0 and 1. Each slot holds one credential (HOTP, TOTP,\n"
      "static password or challenge-response) that the key types or answers on request.";
  otp.body = require_device;
  groups.push_back(std::move(otp));

  GroupSpec ndef;
  ndef.name = "ndef";
  ndef.help = "Manage the NDEF applications.";
  ndef.body = require_device;
  ndef.commands = ndef_commands();
  groups.push_back(std::move(ndef));

  GroupSpec piv;
  piv.name = "piv";
  piv.help =
      "Manage the PIV applications.\n"
      "\n"
      "Examples:\n"
      "\n"
      "  Select the PIV application:\n"
      "  $ piv select\n"
      "\n"
      "  Reset the PIV application:\n"
      "  $ piv reset";
  piv.body = require_device;
  groups.push_back(std::move(piv));

  GroupSpec monitor;
  monitor.name = "monitor";
  monitor.help = "Start or end monitor thread.";
  monitor.commands = monitor_commands();
  groups.push_back(std::move(monitor));

  return groups;
}

}  // namespace

void set_device_resolver(DeviceResolver resolver) { resolver_slot() = std::move(resolver); }
const DeviceResolver& device_resolver() { return resolver_slot(); }

const std::vector<GroupSpec>& COMMANDS() {
  static const std::vector<GroupSpec> groups = build_groups();
  return groups;
}

}  // namespace varkel
