#pragma once
// The operating system's side of the virtual key's connections: stream sockets as one handle
// type, the few calls the frame I/O needs, and connecting to a Unix socket or to a TCP port on
// the loopback address. vkey_socket_posix.cpp holds the POSIX calls, vkey_socket_win.cpp the
// Winsock ones; everything above them (framing, the token, the backends) is the same everywhere.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace varkel::platform::wire {

// A connected stream socket: a POSIX descriptor or a Winsock SOCKET, both fit this integer.
using Handle = std::intptr_t;
inline constexpr Handle NO_SOCKET = -1;

// Sends all n bytes; false when the peer is gone (never raises SIGPIPE).
bool socket_send_all(Handle s, const std::uint8_t* p, std::size_t n);
// Waits until the socket has something to read (or the peer closed it): 1 ready, 0 the time ran
// out (timeout_ms < 0: no limit), -1 failed, -2 interrupted (ask again).
int socket_wait_readable(Handle s, int timeout_ms);
// Reads up to n bytes: the count, 0 when the peer closed, -1 failed, -2 nothing yet (ask again).
long socket_recv(Handle s, std::uint8_t* p, std::size_t n);
void socket_close(Handle s);

// A numeric IPv4 or IPv6 address as its bytes (4 or 16 of them used).
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
};
// Reads a numeric address ("127.0.0.1", "::1"); never looks a name up.
std::optional<IpAddress> parse_ip(const std::string& text, bool v6);

// Connects a TCP stream (no delay on small writes) to the address and port; NO_SOCKET with
// `error` set when it fails.
Handle connect_tcp(const IpAddress& address, std::uint16_t port, std::string& error);

// Who runs the other end of a connected TCP socket on the loopback address, as the system's
// table of connections names the owner of that end's socket: std::nullopt when it is this
// process's effective user, otherwise how it is not, as "of another user (uid 1000)" (or "of a
// user the system does not name" when the connection is not in the table). Linux reads
// /proc/net/tcp and /proc/net/tcp6; on Windows, which keeps no such owner, it always answers
// std::nullopt, and the token's proof alone decides.
std::optional<std::string> tcp_peer_foreign(Handle s);

// Connects a stream socket to a Unix socket path; NO_SOCKET with errno set on failure (always
// on Windows).
Handle connect_unix(const std::string& path);

// The same, only to a virtual key of this user: the socket and its directory belong to the
// effective user, the directory is writable by no one else, and the process that answers runs
// as the user (its credentials on the connection). Otherwise NO_SOCKET with errno EPERM and the
// reason in `refused` (left empty when the connection failed for an ordinary reason, errno then
// set). On Windows every path is refused: it reaches the virtual key over TCP only.
Handle connect_own_unix(const std::string& path, std::string& refused);

}  // namespace varkel::platform::wire
