#pragma once
// The `otp` command group: the key's OTP application: two keyboard slots, each holding one credential. Its device is
// the OTP applet, selected by the device resolution.
#include "commands/command.hpp"

namespace varkel {

GroupSpec otp_group();

}  // namespace varkel
