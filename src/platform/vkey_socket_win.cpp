// The virtual key's connections through Winsock: TCP on the loopback address only (a Windows
// program cannot reach the key's Unix socket). Winsock is started once, before the first socket.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "platform/vkey_socket.hpp"

namespace varkel::platform::wire {

namespace {

SOCKET sock_of(Handle s) { return static_cast<SOCKET>(s); }

// WSAStartup once per process; false when Winsock cannot be had.
bool winsock_started() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data{};
    started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

std::string winsock_error(int code) {
  switch (code) {
    case WSAECONNREFUSED:
      return "Connection refused";
    case WSAETIMEDOUT:
      return "Connection timed out";
    case WSAEADDRNOTAVAIL:
      return "Address not available";
    case WSAENETUNREACH:
      return "Network is unreachable";
    default:
      return "Winsock error " + std::to_string(code);
  }
}

}  // namespace

bool socket_send_all(Handle s, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
    const int w = ::send(sock_of(s), reinterpret_cast<const char*>(p), chunk, 0);
    if (w == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int socket_wait_readable(Handle s, int timeout_ms) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock_of(s), &readable);
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int r = ::select(0, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &tv);
  if (r == SOCKET_ERROR) return ::WSAGetLastError() == WSAEINTR ? -2 : -1;
  return r > 0 ? 1 : 0;
}

long socket_recv(Handle s, std::uint8_t* p, std::size_t n) {
  const int chunk = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
  const int r = ::recv(sock_of(s), reinterpret_cast<char*>(p), chunk, 0);
  if (r == SOCKET_ERROR) {
    const int e = ::WSAGetLastError();
    return e == WSAEINTR || e == WSAEWOULDBLOCK ? -2 : -1;
  }
  return r;
}

void socket_close(Handle s) {
  if (s != NO_SOCKET) ::closesocket(sock_of(s));
}

std::optional<IpAddress> parse_ip(const std::string& text, bool v6) {
  if (!winsock_started()) return std::nullopt;
  IpAddress a;
  a.v6 = v6;
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

Handle connect_tcp(const IpAddress& address, std::uint16_t port, std::string& error) {
  if (!winsock_started()) {
    error = "Winsock cannot be started";
    return NO_SOCKET;
  }
  sockaddr_storage ss{};
  int len = 0;
  if (address.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = ::htons(port);
    std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
    len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    in4->sin_family = AF_INET;
    in4->sin_port = ::htons(port);
    std::memcpy(&in4->sin_addr, address.bytes.data(), 4);
    len = sizeof *in4;
  }
  const SOCKET s = ::socket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = winsock_error(::WSAGetLastError());
    return NO_SOCKET;
  }
  // Child processes do not inherit the connection.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&ss), len) == SOCKET_ERROR) {
    error = winsock_error(::WSAGetLastError());
    ::closesocket(s);
    return NO_SOCKET;
  }
  return static_cast<Handle>(s);
}

// Windows names no owner of a TCP connection's other end: the token's proof alone decides.
std::optional<std::string> tcp_peer_foreign(Handle) { return std::nullopt; }

Handle connect_unix(const std::string&) {
  errno = ENOSYS;
  return NO_SOCKET;
}

Handle connect_own_unix(const std::string& path, std::string& refused) {
  refused = "The virtual key's socket is refused: " + path +
            " is a Unix socket, which a Windows program cannot reach (VARKEL_VKEY=tcp:127.0.0.1:PORT reaches the key "
            "over TCP).";
  errno = EPERM;
  return NO_SOCKET;
}

}  // namespace varkel::platform::wire
