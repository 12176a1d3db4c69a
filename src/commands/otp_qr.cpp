/*
 * Reads a picture from a PNG file or from the screen, decodes its barcodes and prints the record
 * built from them.
 */
#include "commands/otp_qr.hpp"

#include "base/sw.hpp"
#include "otp/otpauth.hpp"
#include "platform/barcode.hpp"
#include "platform/png.hpp"
#include "platform/screen.hpp"

namespace varkel {

namespace {

const OptionSpec IMAGE{
    "-i",  "--image",    OptionKind::Text, "Read the QR code from this PNG file instead of the screen.",
    false, std::nullopt, std::nullopt};

// Never reads the line's context: no key is opened, and the command works without one.
void qr_scan(Invocation& inv) {
  std::vector<std::string> codes;
  try {
    const platform::GreyImage picture =
        inv.has(IMAGE) ? platform::read_png_grey(inv.text(IMAGE)) : platform::capture_screen();
    codes = platform::decode_barcodes(picture);
  } catch (const platform::ImageError& e) {
    // An ImageError from any step above becomes a record with empty data, so scan_record() runs
    // only after decoding succeeded.
    Record record = SW::with_info(SW::ERR_CUSTOMER, e.what());
    record.set(RES_DATA, "");
    print_record(record);
    return;
  }
  // An empty list is passed on as well; what to report then is left to scan_record().
  print_record(otpauth::scan_record(codes));
}

}  // namespace

CommandSpec qr_scan_command() { return CommandSpec{"qr_scan", "Scan QR code on screen.", {IMAGE}, guarded(qr_scan)}; }

}  // namespace varkel
