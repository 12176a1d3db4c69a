#pragma once
// `otp qr_scan`: the otpauth QR code shown on the screen (or in a picture file).
#include "commands/command.hpp"

namespace varkel {

CommandSpec qr_scan_command();

}  // namespace varkel
