#include "commands/otp.hpp"

#include "commands/otp_qr.hpp"

namespace varkel {

GroupSpec otp_group() {
  GroupSpec g;
  g.name = "otp";
  g.help =
      "Manage the OTP applications.\n"
      "\n"
      "The key has two keyboard slots, 0 and 1. Each slot holds one credential (HOTP, TOTP,\n"
      "static password or challenge-response) that the key types or answers on request.";
  g.body = require_device;
  g.resolve_device = channel_resolver();
  g.commands.push_back(qr_scan_command());
  return g;
}

}  // namespace varkel
