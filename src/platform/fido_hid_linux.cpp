// Linux FIDO HID nodes: /dev/hidraw*, described by the hidraw ioctls.
#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/real_backends.hpp"

namespace varkel::platform {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> text_ioctl(int fd, unsigned long request, std::size_t size, const std::string& path) {
  std::vector<char> buf(size, 0);
  int n = ::ioctl(fd, request, buf.data());
  if (n < 0) fail(path);
  if (n <= 1) return std::nullopt;
  std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n) - 1, size);
  return std::string(buf.data(), strnlen(buf.data(), len));
}

class HidrawNode final : public HidNode {
 public:
  HidrawNode(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~HidrawNode() override { close(); }
  std::size_t write(std::span<const std::uint8_t> data) override {
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), path_);
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) fail(path_);
    return static_cast<std::size_t>(n);
  }
  std::vector<std::uint8_t> read(std::size_t max_size, int timeout_ms) override {
    if (fd_ < 0) throw std::system_error(EBADF, std::generic_category(), path_);
    pollfd p{fd_, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    if (r < 0) fail(path_);
    if (r == 0) return {};
    std::vector<std::uint8_t> buf(max_size);
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) fail(path_);
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string path_;
};

class Hidraw final : public FidoHid {
 public:
  explicit Hidraw(std::string dev_dir) : dev_dir_(std::move(dev_dir)) {}
  std::vector<std::string> list_paths() override {
    std::vector<std::string> v;
    DIR* d = ::opendir(dev_dir_.c_str());
    if (!d) return v;
    while (dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, "hidraw", 6) == 0) v.push_back(dev_dir_ + "/" + e->d_name);
    ::closedir(d);
    return v;
  }
  HidNodeInfo describe(const std::string& path) override {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) fail(path);
    HidNodeInfo info;
    info.path = path;
    hidraw_devinfo di{};
    if (::ioctl(fd.get(), HIDIOCGRAWINFO, &di) < 0) fail(path);
    info.vendor_id = static_cast<std::uint16_t>(di.vendor);
    info.product_id = static_cast<std::uint16_t>(di.product);
    info.name = text_ioctl(fd.get(), HIDIOCGRAWNAME(128), 128, path);
    info.serial = text_ioctl(fd.get(), HIDIOCGRAWUNIQ(64), 64, path);
    int size = 0;
    if (::ioctl(fd.get(), HIDIOCGRDESCSIZE, &size) < 0) fail(path);
    if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) throw std::system_error(EMSGSIZE, std::generic_category(), path);
    hidraw_report_descriptor rd{};
    rd.size = static_cast<__u32>(size);
    if (::ioctl(fd.get(), HIDIOCGRDESC, &rd) < 0) fail(path);
    info.report_descriptor.assign(rd.value, rd.value + rd.size);
    return info;
  }
  std::unique_ptr<HidNode> open(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fail(path);
    return std::make_unique<HidrawNode>(fd, path);
  }

 private:
  std::string dev_dir_;
};

}  // namespace

std::unique_ptr<FidoHid> make_hidraw(const std::string& dev_dir) { return std::make_unique<Hidraw>(dev_dir); }

}  // namespace varkel::platform
