/*
 * Turns the configured location of the virtual key into an open connection, or into a refusal with
 * its reason. Text starting with "tcp:" is parsed, limited to loopback and paired with a token
 * from the environment before a socket is opened; other text goes to the Unix socket path. After a
 * TCP connect, the token exchange must succeed before the handle reaches the caller.
 */
#include "platform/vkey_connect.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/vkey_wire.hpp"

namespace varkel::platform::wire {

namespace {

constexpr std::string_view TCP_PREFIX = "tcp:";

// Sets errno last, so that building the text cannot overwrite it.
Handle refuse(std::string& refused, const std::string& where, const std::string& reason) {
  refused = "The virtual key at " + where + " is refused: " + reason + ".";
  errno = EPERM;
  return NO_SOCKET;
}

bool loopback(const IpAddress& a) {
  if (!a.v6) return a.bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (a.bytes[i] != 0) return false;
  return a.bytes[15] == 1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool names_tcp(std::string_view where) { return where.substr(0, TCP_PREFIX.size()) == TCP_PREFIX; }

std::string TcpAddress::text() const {
  std::string host;
  if (ip.v6) {
    host = "[::1]";  // the one IPv6 address a TcpAddress can hold
  } else {
    for (std::size_t i = 0; i < 4; ++i) host += (i ? "." : "") + std::to_string(ip.bytes[i]);
  }
  return std::string(TCP_PREFIX) + host + ":" + std::to_string(port);
}

std::optional<TcpAddress> parse_tcp_address(std::string_view text, bool any_port, std::string& error) {
  if (names_tcp(text)) text.remove_prefix(TCP_PREFIX.size());
  std::string host;
  std::string_view port;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    // In "[::1]:41234" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "not ADDR:PORT";
      return std::nullopt;
    }
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    v6 = true;
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      error = "not ADDR:PORT";
      return std::nullopt;
    }
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    // Splitting at the last colon turns "::1:80" into host "::1" and port "80"; the colon left in
    // the host gives away the missing brackets.
    if (host.find(':') != std::string::npos) {
      error = "an IPv6 address is written in brackets, as [::1]:PORT";
      return std::nullopt;
    }
  }
  unsigned long number = 0;
  // At most five digits keep an accepted number at 99999 or below. Longer or non-digit text may
  // wrap `number`, which is unsigned and then ignored because `digits` is false.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (c < '0' || c > '9') digits = false;
    number = number * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!digits || number > 65535 || (number == 0 && !any_port)) {
    error = any_port ? "the port is a number from 0 to 65535" : "the port is a number from 1 to 65535";
    return std::nullopt;
  }
  const auto ip = parse_ip(host, v6);
  if (!ip) {
    error = "the address must be numeric, as 127.0.0.1 or [::1]";
    return std::nullopt;
  }
  if (!loopback(*ip)) {
    error = "not a loopback address (127.0.0.0/8 or [::1])";
    return std::nullopt;
  }
  TcpAddress a;
  a.ip = *ip;
  a.port = static_cast<std::uint16_t>(number);
  return a;
}

std::optional<SecretBytes> parse_token(std::string_view hex) {
  if (hex.size() != 2 * TOKEN_BYTES) return std::nullopt;
  std::vector<std::uint8_t> bytes(TOKEN_BYTES);
  for (std::size_t i = 0; i < TOKEN_BYTES; ++i) {
    const int hi = hex_digit(hex[2 * i]);
    const int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The digits decoded so far are part of a secret, so they are erased before the vector frees
      // its memory.
      wipe(bytes.data(), bytes.size());
      return std::nullopt;
    }
    // The first digit is the high half: "4f" gives 4 << 4 | 15, which is 79.
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return SecretBytes(std::move(bytes));
}

std::string token_hex(std::span<const std::uint8_t> token) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  // Reserving the full length keeps the string from moving as it grows, which would leave partial
  // copies of the token in freed memory.
  text.reserve(2 * token.size());
  for (std::uint8_t b : token) {
    text += DIGITS[b >> 4];
    text += DIGITS[b & 15];
  }
  return text;
}

Handle connect_with_token(const TcpAddress& address, std::span<const std::uint8_t> token, std::string& refused) {
  refused.clear();
  std::string error;
  const Handle s = connect_tcp(address.ip, address.port, error);
  // `refused` stays empty here, which tells the caller that this is an ordinary connection
  // failure.
  if (s == NO_SOCKET) return NO_SOCKET;
  bool closed = false;
  bool taken = false;
  try {
    Writer auth(AUTH);
    auth.bytes(token);
    if (send_frame(s, auth.body())) {
      const auto answer = recv_frame(s, AUTH_WAIT_MS, 16);
      // No answer frame counts as the token being turned down. A wrong answer, a failed send or a
      // WireError leaves both flags false and gives the other reason below.
      closed = !answer;
      taken = answer && answer->size() == 1 && (*answer)[0] == (AUTH | REPLY);
    }
  } catch (const WireError&) {
  }
  // The caller now owns the open handle; in the remaining cases it is closed here.
  if (taken) return s;
  socket_close(s);
  return refuse(refused, address.text(),
                closed ? "it does not take the token (VARKEL_VKEY_TOKEN is not the one varkel-vkey printed)"
                       : "it does not answer as a virtual key");
}

Handle connect_vkey(const std::string& where, std::string& refused) {
  if (!names_tcp(where)) return connect_own_unix(where, refused);
  refused.clear();
  std::string error;
  const auto address = parse_tcp_address(where, false, error);
  if (!address) return refuse(refused, where, error);
  const char* text = std::getenv("VARKEL_VKEY_TOKEN");
  // An empty variable counts as unset.
  if (text == nullptr || *text == '\0') return refuse(refused, where, "VARKEL_VKEY_TOKEN is not set");
  const auto token = parse_token(text);
  if (!token) return refuse(refused, where, "VARKEL_VKEY_TOKEN is not 64 hexadecimal digits");
  return connect_with_token(*address, token->span(), refused);
}

}  // namespace varkel::platform::wire
