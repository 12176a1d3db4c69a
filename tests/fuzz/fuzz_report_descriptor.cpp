// HID report-descriptor scan: any bytes either give two sizes or "Not a FIDO device".
#include <cstdint>

#include "fido2/hid/base.hpp"

using namespace varkel::fido2::hid;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)parse_report_descriptor(std::span<const std::uint8_t>(data, size));
  } catch (const NotFidoDevice&) {
  }
  return 0;
}
