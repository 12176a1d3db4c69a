#include "commands/otp_qr.hpp"

#include "base/sw.hpp"

namespace varkel {

CommandSpec qr_scan_command() {
  return CommandSpec{"qr_scan", "Scan QR code on screen.", {}, [](Invocation&) {
                       print_record(SW::with_info(SW::ERR_CUSTOMER, "The screen scan is not built yet."));
                     }};
}

}  // namespace varkel
