#include "fido2/hid/base.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/i18n.hpp"

namespace varkel::fido2::hid {

namespace {
// No HID report is larger than the kernel's buffer for one report.
constexpr std::size_t MAX_READ = 16384;

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }
}  // namespace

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
    const std::size_t size = size_code == 3 ? 4 : size_code;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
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
      if (slot.empty()) {
        slot = Slot{true, value};
        if (counts) --remaining;
      }
    };
    switch (key) {
      case USAGE_PAGE: hold(usage_page, true); break;
      case USAGE: hold(usage, true); break;
      case REPORT_COUNT: hold(report_count, false); break;
      case REPORT_SIZE: hold(report_size, false); break;
      default: break;
    }
  }
  if (remaining == 0 && usage_page.set && usage_page.value == FIDO_USAGE_PAGE && usage.set &&
      usage.value == FIDO_USAGE && input_size.set && output_size.set) {
    return {input_size.value, output_size.value};
  }
  throw NotFidoDevice();
}

FileCtapHidConnection::FileCtapHidConnection(HidDescriptor descriptor) : descriptor_(std::move(descriptor)) {
  fd_ = ::open(descriptor_.path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw_errno(descriptor_.path.c_str());
}

FileCtapHidConnection::~FileCtapHidConnection() { close(); }

void FileCtapHidConnection::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Bytes FileCtapHidConnection::read_packet() {
  if (fd_ < 0) throw Failure(_("Connection is closed"));
  Bytes buf(static_cast<std::size_t>(std::min<std::uint64_t>(descriptor_.report_size_in, MAX_READ)));
  const ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n < 0) throw_errno("read");
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

void FileCtapHidConnection::write_all_once(std::span<const std::uint8_t> data) {
  if (fd_ < 0) throw Failure(_("Connection is closed"));
  const ssize_t n = ::write(fd_, data.data(), data.size());
  if (n < 0) throw_errno("write");
  if (static_cast<std::size_t>(n) != data.size()) throw Failure(_("failed to write entire packet"));
}

void FileCtapHidConnection::write_packet(std::span<const std::uint8_t> data) { write_all_once(data); }

bool FileCtapHidConnection::wait_readable(int timeout_ms) {
  if (fd_ < 0) return true;  // read_packet reports the closed connection
  pollfd p{fd_, POLLIN, 0};
  const int rc = ::poll(&p, 1, timeout_ms);
  if (rc < 0) return false;  // interrupted: let the caller look at why
  return rc > 0;
}

}  // namespace varkel::fido2::hid
