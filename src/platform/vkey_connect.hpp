#pragma once
// Reaching the virtual key where VARKEL_VKEY says: a Unix socket path, or "tcp:ADDR:PORT" on the
// loopback address. Over TCP, where any local user's program could connect, the client's first
// frame is AUTH with the token the key made at start (VARKEL_VKEY_TOKEN, 64 hex digits); the key
// answers AUTH|REPLY, or closes the connection without a word.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "platform/vkey_socket.hpp"

namespace varkel::platform::wire {

inline constexpr std::size_t TOKEN_BYTES = 32;
// How long a client waits for the key to take its token, and the key for a client's token.
inline constexpr int AUTH_WAIT_MS = 5000;

// The key is reached over TCP: the text starts with "tcp:".
bool names_tcp(std::string_view where);

struct TcpAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  // As VARKEL_VKEY names it: "tcp:127.0.0.1:41234", "tcp:[::1]:41234".
  std::string text() const;
};

// Reads ADDR:PORT ("127.0.0.1:41234", "[::1]:0"), "tcp:" before it or not. ADDR is numeric (no
// name is looked up) and on the loopback network: 127.0.0.0/8 or ::1. PORT 0 (any free port)
// only with `any_port`. Otherwise std::nullopt and the reason in `error`.
std::optional<TcpAddress> parse_tcp_address(std::string_view text, bool any_port, std::string& error);

// The token's bytes from its 64 hex digits (either case); std::nullopt for anything else.
std::optional<SecretBytes> parse_token(std::string_view hex);
// The token as 64 lower-case hex digits.
std::string token_hex(std::span<const std::uint8_t> token);

// Connects over TCP and presents the token. The connection once the key took it; otherwise
// NO_SOCKET, with the reason in `refused` when the key did not take the token, empty when the
// connection itself failed (nobody listens there).
Handle connect_with_token(const TcpAddress& address, std::span<const std::uint8_t> token, std::string& refused);

// Connects to the virtual key `where` names, as VARKEL_VKEY does: a Unix socket path
// (connect_own_unix), or tcp:ADDR:PORT with the token from VARKEL_VKEY_TOKEN. A refused address
// (not loopback, no valid token) is never connected to. NO_SOCKET on failure, with the reason in
// `refused` when the key was refused, empty for an ordinary failure. The token appears in no text.
Handle connect_vkey(const std::string& where, std::string& refused);

}  // namespace varkel::platform::wire
