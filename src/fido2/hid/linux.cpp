/*
 * Finds FIDO keys among the hidraw nodes of a directory and describes each through ioctl calls on
 * a short-lived read-only descriptor. The kernel supplies IDs, strings and the raw report
 * descriptor, and parse_report_descriptor decides whether the node is a FIDO interface. Listing
 * passes every candidate through get_descriptor and drops those that fail. Packets travel over a
 * separate connection, opened later from the descriptor.
 */
#include "fido2/hid/linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "fido2/hid/util.hpp"
#include "base/i18n.hpp"

namespace varkel::fido2::hid {

namespace {

// The kernel's records for HIDIOCGRAWINFO and HIDIOCGRDESC.
struct RawInfo {
  std::uint32_t bustype;
  std::uint16_t vendor;
  std::uint16_t product;
};
// The kernel fills these records directly, so their layout must match its own byte for byte.
static_assert(sizeof(RawInfo) == 8);
constexpr std::size_t MAX_DESCRIPTOR_SIZE = 4096;
struct ReportDescriptor {
  std::uint32_t size;
  std::uint8_t value[MAX_DESCRIPTOR_SIZE];
};
static_assert(sizeof(ReportDescriptor) == 0x1004);  // the size HIDIOCGRDESC carries

// Call it straight after the failed system call, since another call may overwrite errno.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

class Fd {
 public:
  // Reading rights are enough for the queries made here, and O_CLOEXEC keeps the descriptor from
  // programs started meanwhile.
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw_errno(path);
  }
  ~Fd() { ::close(fd_); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A NUL-terminated string ioctl: absent when the system stores at most the NUL.
template <std::size_t N>
std::optional<std::string> string_ioctl(int fd, unsigned long request, const std::string& path) {
  std::array<char, N> buf{};
  const int n = ::ioctl(fd, request, buf.data());
  if (n < 0) throw_errno(path);
  if (n <= 1) return std::nullopt;
  // The returned count includes the NUL: 5 means four characters.
  const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n) - 1, N);
  return utf8_text(std::string(buf.data(), len));
}

}  // namespace

void LinuxCtapHidConnection::write_packet(std::span<const std::uint8_t> data) {
  Bytes report;
  report.reserve(data.size() + 1);
  // hidraw expects the report number first, 0 for a device without numbered reports, so a 64-byte
  // packet is written as 65 bytes.
  report.push_back(0x00);
  report.insert(report.end(), data.begin(), data.end());
  write_all_once(report);
}

HidDescriptor LinuxHidBackend::get_descriptor(const std::string& path) {
  Fd fd(path);
  RawInfo info{};
  if (::ioctl(fd.get(), HIDIOCGRAWINFO, &info) < 0) throw_errno(path);
  auto name = string_ioctl<128>(fd.get(), hidiocgrawname(128), path);
  auto serial = string_ioctl<64>(fd.get(), hidiocgrawuniq(64), path);
  int size = 0;
  if (::ioctl(fd.get(), HIDIOCGRDESCSIZE, &size) < 0) throw_errno(path);
  // The size becomes the length of a span over the fixed array below, so it must be within bounds
  // first.
  if (size < 0 || static_cast<std::size_t>(size) > MAX_DESCRIPTOR_SIZE) {
    throw Failure(_("Invalid report descriptor size"));
  }
  ReportDescriptor desc{};
  // The kernel reads this field to learn how many bytes to copy.
  desc.size = static_cast<std::uint32_t>(size);
  if (::ioctl(fd.get(), HIDIOCGRDESC, &desc) < 0) throw_errno(path);
  auto [in, out] = parse_report_descriptor(std::span<const std::uint8_t>(desc.value, static_cast<std::size_t>(size)));
  return HidDescriptor{path, info.vendor, info.product,
                       in, out, std::move(name), std::move(serial)};
}

std::vector<HidDescriptor> LinuxHidBackend::list_descriptors() {
  std::vector<std::string> paths;
  // A directory that cannot be opened gives an empty list, not an error.
  if (DIR* dir = ::opendir(dev_dir_.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (std::strncmp(e->d_name, "hidraw", 6) == 0) paths.push_back(dev_dir_ + "/" + e->d_name);
    }
    ::closedir(dir);
  }
  return collect_descriptors(paths, [this](const std::string& p) { return get_descriptor(p); });
}

std::unique_ptr<CtapHidConnection> LinuxHidBackend::open_connection(const HidDescriptor& descriptor) {
  return std::make_unique<LinuxCtapHidConnection>(descriptor);
}

}  // namespace varkel::fido2::hid
