/*
 * Recognises a FIDO interface by walking the items of its HID report descriptor, and works out how
 * many bytes its input and output reports hold. The scan looks for usage page, usage, input size
 * and output size, and stops once its countdown reaches zero. Data that lacks the FIDO usage or
 * either size ends in NotFidoDevice.
 */
#include "fido2/hid/base.hpp"

#include <algorithm>

#include "base/i18n.hpp"

namespace varkel::fido2::hid {

NotFidoDevice::NotFidoDevice() : Failure(_("Not a FIDO device")) {}

std::pair<std::uint64_t, std::uint64_t> parse_report_descriptor(std::span<const std::uint8_t> data) {
  struct Slot {
    bool set = false;
    std::uint64_t value = 0;
    // A held value of 0 counts as none.
    bool empty() const { return !set || value == 0; }
  };
  Slot usage_page, usage, input_size, output_size, report_count, report_size;
  int remaining = 4;
  std::size_t pos = 0;
  while (pos < data.size() && remaining > 0) {
    const std::uint8_t head = data[pos++];
    const std::uint8_t key = head & REPORT_DESCRIPTOR_KEY_MASK;
    const std::size_t size_code = head & SIZE_MASK;
    // Size code 3 stands for four data bytes; 0x95 is a report count (0x94) with one.
    const std::size_t size = size_code == 3 ? 4 : size_code;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      // Bytes past the end read as 0, so a cut-off item stays in bounds.
      const std::uint64_t b = pos + i < data.size() ? data[pos + i] : 0;
      value |= b << (8 * i);
    }
    pos = std::min(pos + size, data.size());

    if (report_count.set && report_size.set) {
      Slot* target = nullptr;
      if (key == INPUT_ITEM && !input_size.set) target = &input_size;
      if (key == OUTPUT_ITEM && !output_size.set) target = &output_size;
      if (target) {
        *target = Slot{true, report_count.value * report_size.value / 8};
        report_count = Slot{};
        report_size = Slot{};
        --remaining;
      }
    }

    auto hold = [&](Slot& slot, bool counts) {
      // The first non-zero value stays, so a later usage inside the collection does not replace
      // the interface's own.
      if (slot.empty()) {
        slot = Slot{true, value};
        if (counts) --remaining;
      }
    };
    switch (key) {
      case USAGE_PAGE:
        hold(usage_page, true);
        break;
      case USAGE:
        hold(usage, true);
        break;
      case REPORT_COUNT:
        hold(report_count, false);
        break;
      case REPORT_SIZE:
        hold(report_size, false);
        break;
      default:
        break;
    }
  }
  if (remaining == 0 && usage_page.set && usage_page.value == FIDO_USAGE_PAGE && usage.set &&
      usage.value == FIDO_USAGE && input_size.set && output_size.set) {
    return {input_size.value, output_size.value};
  }
  throw NotFidoDevice();
}

}  // namespace varkel::fido2::hid
