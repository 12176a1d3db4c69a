/*
 * Finds and talks to FIDO keys through the Windows HID and device setup calls, which all go
 * through one calls object. Listing walks the present HID interfaces, fetches each path and asks
 * get_descriptor about it; there the driver's parsed capabilities tell the usage and report
 * lengths, so no report descriptor is scanned. Scope guards release the handles and lists on each
 * way out. A connection opens the path again with read and write access and adds or strips the
 * report-ID byte around each packet.
 */
#include "fido2/hid/windows.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/i18n.hpp"
#include "base/logger.hpp"

namespace varkel::fido2::hid {

namespace win = platform::win;

namespace {

constexpr const char* LOG_TITLE = "FIDO HID";
// The product and serial strings are read into this many UTF-16 units.
constexpr std::size_t STRING_UNITS = 128;

// Gives "[WinError 5] text", or just "[WinError 5]" when the system has no message for the code.
std::string windows_error_text(std::uint32_t code, const std::string& message) {
  return message.empty() ? fmt::format("[WinError {}]", code) : fmt::format("[WinError {}] {}", code, message);
}

// The error of the call that just failed; taken before anything else is called.
WindowsError last_error(win::WinHidCalls& calls) {
  // The code is saved first, because looking up the message is itself a call that may change the
  // last error.
  const std::uint32_t code = calls.last_error();
  return WindowsError(code, calls.error_message(code));
}

// Writes one code point as one to four bytes: U+00E9 becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29.
// Surrogates are not caught here; utf8_of replaces them beforehand.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16 text up to its first NUL (or the buffer's end) as UTF-8; a lone surrogate becomes
// U+FFFD, so the result is always valid UTF-8.
std::string utf8_of(std::span<const char16_t> units) {
  std::string out;
  for (std::size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    const std::uint32_t u = units[i];
    // A high surrogate counts only with a low one right behind it. The bounds test comes first, so
    // a high surrogate in the last unit does not read past the buffer.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      // Each half gives ten bits: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      // The low half is used up and must not be seen again as a lone surrogate.
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      put_utf8(out, 0xFFFD);
    } else {
      put_utf8(out, u);
    }
  }
  return out;
}

// HidD_GetProductString or HidD_GetSerialNumberString: absent when the call fails.
using StringCall = bool (win::WinHidCalls::*)(win::FileHandle, char16_t*, std::uint32_t);
std::optional<std::string> read_string(win::WinHidCalls& calls, StringCall call, win::FileHandle file) {
  std::array<char16_t, STRING_UNITS> buffer{};
  // The length is passed in bytes, not units: 128 units are 256 bytes.
  if (!(calls.*call)(file, buffer.data(), static_cast<std::uint32_t>(sizeof buffer))) return std::nullopt;
  return utf8_of(buffer);
}

// The driver's report length without its report-ID byte.
std::uint64_t without_report_id(std::uint16_t length) { return length > 0 ? length - 1u : 0u; }

// Runs a release call when the scope ends, whichever way it ends.
template <typename Release>
class Finally {
 public:
  explicit Finally(Release release) : release_(std::move(release)) {}
  ~Finally() { release_(); }
  // A copy would run the release call a second time.
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  Release release_;
};

}  // namespace

WindowsError::WindowsError(std::uint32_t code, const std::string& message)
    : Failure(windows_error_text(code, message)), code_(code) {}

NotCtapDevice::NotCtapDevice() : Failure(_("Not a CTAP device")) {}

WinCtapHidConnection::WinCtapHidConnection(win::WinHidCalls& calls, HidDescriptor descriptor)
    : calls_(calls), descriptor_(std::move(descriptor)) {
  const win::FileHandle file = calls_.create_file(descriptor_.path, win::ACCESS_READ | win::ACCESS_WRITE,
                                                  win::SHARE_READ | win::SHARE_WRITE, win::CREATE_OPEN_EXISTING, 0);
  // Thrown before handle_ is set, so there is nothing to release.
  if (file == win::INVALID_FILE) throw last_error(calls_);
  handle_ = file;
}

WinCtapHidConnection::~WinCtapHidConnection() { close(); }

win::FileHandle WinCtapHidConnection::handle() const {
  // After close the handle is gone, so reads and writes end here and do not reach the system with
  // a stale value.
  if (!handle_) throw Failure(_("Connection is closed"));
  return *handle_;
}

void WinCtapHidConnection::write_packet(std::span<const std::uint8_t> data) {
  const win::FileHandle file = handle();
  // Leaves room for the report-ID byte in the 32-bit length: the largest size let through,
  // 0xFFFFFFFE, becomes 0xFFFFFFFF.
  if (data.size() >= UINT32_MAX) throw Failure(_("Unsupported HID report size"));
  Bytes report;
  report.reserve(data.size() + 1);
  report.push_back(0x00);  // report ID 0
  report.insert(report.end(), data.begin(), data.end());
  const auto expected = static_cast<std::uint32_t>(report.size());
  std::uint32_t written = 0;
  if (!calls_.write_file(file, report.data(), expected, written)) throw last_error(calls_);
  // A call that succeeds may still report fewer bytes; part of a packet is useless to the key, so
  // that is a failure too.
  if (written != expected) {
    throw Failure(_("Failed to write complete packet.  ") + fmt::format("Expected {}, but got {}", expected, written));
  }
}

// Reads one whole report including its ID byte: for a report size of 64 it asks for 65 bytes and
// returns the last 64.
Bytes WinCtapHidConnection::read_packet() {
  const win::FileHandle file = handle();
  // Without this limit the length with the ID byte added might not fit the 32-bit argument.
  if (descriptor_.report_size_in >= UINT32_MAX) throw Failure(_("Unsupported HID report size"));
  Bytes report(static_cast<std::size_t>(descriptor_.report_size_in) + 1);
  const auto expected = static_cast<std::uint32_t>(report.size());
  std::uint32_t got = 0;
  if (!calls_.read_file(file, report.data(), expected, got)) throw last_error(calls_);
  // A short report is refused, since the rest of the buffer would be zeros that the device never
  // sent.
  if (got != expected) throw Failure(_("Failed to read full length report from device."));
  return Bytes(report.begin() + 1, report.end());
}

void WinCtapHidConnection::close() {
  if (handle_) {
    const win::FileHandle file = *handle_;
    // Cleared before the system call, so a second close, such as the destructor's, does not
    // release the same handle again.
    handle_.reset();
    calls_.close_handle(file);
  }
}

HidDescriptor WindowsHidBackend::get_descriptor(const std::string& path) {
  // Access 0: the driver's attributes and strings only, which needs no exclusive right.
  const win::FileHandle file =
      calls_.create_file(path, 0, win::SHARE_READ | win::SHARE_WRITE, win::CREATE_OPEN_EXISTING, 0);
  if (file == win::INVALID_FILE) throw last_error(calls_);
  // The guard is set up only after the check above, so an invalid handle is never passed to
  // close_handle.
  const Finally close_file([&] { calls_.close_handle(file); });

  win::PreparsedData preparsed{};
  if (!calls_.get_preparsed_data(file, preparsed)) throw last_error(calls_);
  // Guards run in reverse order of declaration: the preparsed data is freed first, then the file
  // is closed.
  const Finally free_preparsed([&] { calls_.free_preparsed_data(preparsed); });

  win::HidCaps caps;
  if (calls_.get_caps(preparsed, caps) != win::CAPS_SUCCESS) throw last_error(calls_);
  // Tested before attributes and strings are asked for, so other HID devices are left after a few
  // calls. The separate type lets list_descriptors pass over them without a log entry.
  if (caps.usage_page != FIDO_USAGE_PAGE || caps.usage != FIDO_USAGE) throw NotCtapDevice();

  win::HidAttributes attributes;
  if (!calls_.get_attributes(file, attributes)) throw last_error(calls_);
  // A key without these strings is still usable: a failed call leaves the field unset and does not
  // fail the descriptor.
  std::optional<std::string> product = read_string(calls_, &win::WinHidCalls::get_product_string, file);
  std::optional<std::string> serial = read_string(calls_, &win::WinHidCalls::get_serial_number_string, file);
  return HidDescriptor{path,
                       attributes.vendor_id,
                       attributes.product_id,
                       without_report_id(caps.input_report_byte_length),
                       without_report_id(caps.output_report_byte_length),
                       std::move(product),
                       std::move(serial)};
}

std::vector<HidDescriptor> WindowsHidBackend::list_descriptors() {
  const win::Guid guid = calls_.hid_guid();
  const win::DeviceInfoSet set = calls_.get_class_devs(guid, win::DEVS_DEVICE_INTERFACE | win::DEVS_PRESENT);
  if (set == win::INVALID_SET) return {};  // nothing to enumerate
  // The set must outlive the loop, as each interface record is looked up in it.
  const Finally destroy_set([&] { calls_.destroy_device_info_list(set); });

  std::vector<HidDescriptor> found;
  for (std::uint32_t index = 0;; ++index) {
    win::DeviceInterfaceData interface_data;
    interface_data.size = sizeof interface_data;
    // The first index without an interface ends the enumeration; other failures of this call end
    // it as well, keeping what was found.
    if (!calls_.enum_device_interfaces(set, guid, index, interface_data)) break;

    // Asked without a buffer, the call fails and says how long the record is.
    std::uint32_t required = 0;
    if (calls_.get_device_interface_detail(set, interface_data, {}, required)) throw last_error(calls_);
    // Without a length there is no record to fetch, so this interface is passed over.
    if (required == 0) continue;

    // The size field holds the record's fixed size, not the buffer's. The buffer is never
    // shorter than the fixed part, which the system never asks less than.
    Bytes detail(std::max<std::size_t>(required, win::DETAIL_FIXED_SIZE), 0);
    const std::uint32_t fixed_size = win::DETAIL_FIXED_SIZE;
    // The field is copied in as raw bytes, since the buffer is a plain byte vector and not a typed
    // record.
    std::memcpy(detail.data(), &fixed_size, sizeof fixed_size);
    if (!calls_.get_device_interface_detail(set, interface_data, detail, required)) throw last_error(calls_);
    const auto text = detail.begin() + win::DETAIL_PATH_OFFSET;
    // The path ends at its NUL, or at the buffer's end if there is none.
    const std::string path(text, std::find(text, detail.end(), std::uint8_t{0}));

    try {
      // Inside the try block, so one unreadable interface does not hide the others; errors of the
      // enumeration calls above end the whole listing.
      found.push_back(get_descriptor(path));
      VQ_Logger::d(LOG_TITLE, "Found CTAP device: " + path);
    } catch (const NotCtapDevice&) {
      // a keyboard, a mouse or another kind of HID interface
    } catch (const std::exception& e) {
      VQ_Logger::d(LOG_TITLE, std::string("Failed reading HID descriptor: ") + e.what());
    }
  }
  return found;
}

std::unique_ptr<CtapHidConnection> WindowsHidBackend::open_connection(const HidDescriptor& descriptor) {
  // The path is opened anew here, because get_descriptor's handle had no read or write access and
  // is closed by now.
  return std::make_unique<WinCtapHidConnection>(calls_, descriptor);
}

}  // namespace varkel::fido2::hid
