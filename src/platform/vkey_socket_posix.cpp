#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/vkey_socket.hpp"

namespace varkel::platform::wire {

namespace {

int fd_of(Handle s) { return static_cast<int>(s); }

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

Handle refuse(std::string& refused, std::string reason) {
  refused = "The virtual key's socket is refused: " + std::move(reason) + ".";
  errno = EPERM;
  return NO_SOCKET;
}

#if defined(__linux__)
// An address and port as /proc/net/tcp and tcp6 write them: the address's 32-bit words as the
// kernel holds them (in this machine's byte order), each in 8 upper-case hex digits, then ':'
// and the port in 4.
std::string proc_net_text(const sockaddr_storage& ss) {
  const std::uint8_t* bytes = nullptr;
  std::size_t words = 0;
  unsigned port = 0;
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    words = 4;
    port = ntohs(in6->sin6_port);
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&ss);
    bytes = reinterpret_cast<const std::uint8_t*>(&in4->sin_addr);
    words = 1;
    port = ntohs(in4->sin_port);
  }
  std::string text;
  char part[16];
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + 4 * i, 4);
    std::snprintf(part, sizeof part, "%08X", word);
    text += part;
  }
  std::snprintf(part, sizeof part, ":%04X", port);
  return text + part;
}

// The owner of the socket whose local end is `local` and remote end `remote`, from the table.
std::optional<uid_t> socket_owner(const char* table, const std::string& local, const std::string& remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string sl, here, there, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> sl >> here >> there >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (here == local && there == remote) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}
#endif

}  // namespace

#if defined(__linux__)
std::optional<std::string> tcp_peer_foreign(Handle s) {
  sockaddr_storage mine{}, theirs{};
  socklen_t mine_len = sizeof mine, theirs_len = sizeof theirs;
  if (::getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
      ::getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&theirs), &theirs_len) != 0)
    return std::string("of a user the system does not name (the connection has no ends)");
  // The other end's socket: its local end is our remote one and the other way round. A key's end
  // that is still waiting to be accepted is listed already (as the listening socket's).
  const char* table = mine.ss_family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  const std::string local = proc_net_text(theirs);
  const std::string remote = proc_net_text(mine);
  for (int round = 0; round < 20; ++round) {
    if (const auto uid = socket_owner(table, local, remote)) {
      if (*uid == ::geteuid()) return std::nullopt;
      return "of another user (uid " + std::to_string(*uid) + ")";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::string("of a user the system does not name (the connection is not in ") + table + ")";
}
#else
std::optional<std::string> tcp_peer_foreign(Handle) { return std::nullopt; }
#endif

bool socket_send_all(Handle s, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd_of(s), p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int socket_wait_readable(Handle s, int timeout_ms) {
  pollfd pfd{fd_of(s), POLLIN, 0};
  const int r = ::poll(&pfd, 1, timeout_ms < 0 ? -1 : timeout_ms);
  if (r < 0) return errno == EINTR ? -2 : -1;
  return r > 0 ? 1 : 0;
}

long socket_recv(Handle s, std::uint8_t* p, std::size_t n) {
  const ssize_t r = ::recv(fd_of(s), p, n, 0);
  if (r < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
  return static_cast<long>(r);
}

void socket_close(Handle s) {
  if (s != NO_SOCKET) ::close(fd_of(s));
}

std::optional<IpAddress> parse_ip(const std::string& text, bool v6) {
  IpAddress a;
  a.v6 = v6;
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

Handle connect_tcp(const IpAddress& address, std::uint16_t port, std::string& error) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (address.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    std::memcpy(&in4->sin_addr, address.bytes.data(), 4);
    len = sizeof *in4;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    error = std::strerror(errno);
    return NO_SOCKET;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int e = errno;
    error = std::strerror(e);
    ::close(fd);
    errno = e;
    return NO_SOCKET;
  }
  return fd;
}

Handle connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return NO_SOCKET;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return NO_SOCKET;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return NO_SOCKET;
  }
  return fd;
}

Handle connect_own_unix(const std::string& path, std::string& refused) {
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
  const Handle s = connect_unix(path);
  if (s == NO_SOCKET) return NO_SOCKET;
  uid_t uid = 0;
  if (!peer_uid(fd_of(s), uid) || uid != me) {
    ::close(fd_of(s));
    return refuse(refused, "the process serving " + path + " runs as another user");
  }
  return s;
}

}  // namespace varkel::platform::wire
