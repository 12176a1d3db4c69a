#include "platform/vkey_wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/secret.hpp"

namespace varkel::platform::wire {

Writer::~Writer() { wipe(buf_.data(), buf_.capacity()); }

Writer& Writer::u8(std::uint8_t v) {
  buf_.push_back(v);
  return *this;
}
Writer& Writer::u16(std::uint16_t v) {
  buf_.push_back(static_cast<std::uint8_t>(v >> 8));
  buf_.push_back(static_cast<std::uint8_t>(v));
  return *this;
}
Writer& Writer::u32(std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) buf_.push_back(static_cast<std::uint8_t>(v >> s));
  return *this;
}
Writer& Writer::bytes(std::span<const std::uint8_t> b) {
  if (b.size() > MAX_FRAME) throw WireError("field too long");
  u32(static_cast<std::uint32_t>(b.size()));
  // A secret field is never left behind in a buffer the vector outgrows: it is moved by hand
  // into a larger one, the old one wiped.
  if (buf_.size() + b.size() > buf_.capacity()) {
    std::vector<std::uint8_t> bigger;
    bigger.reserve(std::max(buf_.capacity() * 2, buf_.size() + b.size() + 64));
    bigger.assign(buf_.begin(), buf_.end());
    wipe(buf_.data(), buf_.capacity());
    buf_.swap(bigger);
  }
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}
Writer& Writer::str(const std::string& s) {
  return bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::span<const std::uint8_t> Reader::take(std::size_t n) {
  if (n > p_.size() - pos_) throw WireError("truncated field");
  auto s = p_.subspan(pos_, n);
  pos_ += n;
  return s;
}
std::uint8_t Reader::u8() { return take(1)[0]; }
std::uint16_t Reader::u16() {
  auto s = take(2);
  return static_cast<std::uint16_t>(s[0] << 8 | s[1]);
}
std::uint32_t Reader::u32() {
  auto s = take(4);
  return static_cast<std::uint32_t>(s[0]) << 24 | static_cast<std::uint32_t>(s[1]) << 16 |
         static_cast<std::uint32_t>(s[2]) << 8 | s[3];
}
std::vector<std::uint8_t> Reader::bytes(std::uint32_t max) {
  std::uint32_t n = u32();
  if (n > max) throw WireError("field longer than allowed");
  auto s = take(n);
  return {s.begin(), s.end()};
}
std::string Reader::str(std::uint32_t max) {
  auto b = bytes(max);
  return {b.begin(), b.end()};
}

namespace {

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// 1: done, 0: peer closed or time ran out, throws nothing.
int read_all(int fd, std::uint8_t* p, std::size_t n, std::chrono::steady_clock::time_point deadline, bool limited) {
  while (n > 0) {
    int wait = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      wait = static_cast<int>(left.count());
    }
    pollfd pfd{fd, POLLIN, 0};
    int pr = ::poll(&pfd, 1, wait);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (pr == 0) return 0;
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return 0;
    }
    if (r == 0) return 0;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return 1;
}

}  // namespace

bool send_frame(int fd, const std::vector<std::uint8_t>& body) {
  if (body.empty() || body.size() > MAX_FRAME) return false;
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 4);
  auto n = static_cast<std::uint32_t>(body.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(n >> s));
  out.insert(out.end(), body.begin(), body.end());
  const bool sent = write_all(fd, out.data(), out.size());
  wipe(out.data(), out.size());
  return sent;
}

std::optional<std::vector<std::uint8_t>> recv_frame(int fd, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  bool limited = timeout_ms >= 0;
  std::uint8_t head[4];
  if (read_all(fd, head, 4, deadline, limited) != 1) return std::nullopt;
  std::uint32_t n = static_cast<std::uint32_t>(head[0]) << 24 | static_cast<std::uint32_t>(head[1]) << 16 |
                    static_cast<std::uint32_t>(head[2]) << 8 | head[3];
  if (n == 0 || n > MAX_FRAME) throw WireError("frame length out of range");
  std::vector<std::uint8_t> body(n);
  // Once a header has come, the rest must follow promptly.
  auto rest = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (limited && deadline > rest) rest = deadline;
  if (read_all(fd, body.data(), n, rest, true) != 1) throw WireError("frame cut short");
  return body;
}

namespace {

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The user id of the process at the other end of a connected Unix socket.
bool peer_uid(int fd, uid_t& uid) {
#if defined(SO_PEERCRED)
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  uid = cred.uid;
  return true;
#else
  gid_t gid = 0;
  return ::getpeereid(fd, &uid, &gid) == 0;
#endif
}

int refuse(std::string& refused, std::string reason) {
  refused = "The virtual key's socket is refused: " + std::move(reason) + ".";
  errno = EPERM;
  return -1;
}

}  // namespace

int connect_own_unix(const std::string& path, std::string& refused) {
  refused.clear();
  const uid_t me = ::geteuid();
  // Checked by name before connecting (another user's socket is never spoken to), and by the
  // peer's credentials after (which no swap of the path between the two can fake).
  const std::string dir = directory_of(path);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != me)
      return refuse(refused, dir + " does not belong to this user (uid " + std::to_string(st.st_uid) + ")");
    if ((st.st_mode & 022) != 0) return refuse(refused, dir + " is writable by other users");
  }
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return refuse(refused, path + " is not a socket");
    if (st.st_uid != me)
      return refuse(refused, path + " does not belong to this user (uid " + std::to_string(st.st_uid) + ")");
  }
  const int fd = connect_unix(path);
  if (fd < 0) return -1;
  uid_t uid = 0;
  if (!peer_uid(fd, uid) || uid != me) {
    ::close(fd);
    return refuse(refused, "the process serving " + path + " runs as another user");
  }
  return fd;
}

int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace varkel::platform::wire
