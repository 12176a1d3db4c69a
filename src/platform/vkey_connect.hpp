#pragma once
// Reaching the virtual key where VARKEL_VKEY says: a Unix socket path, or "tcp:ADDR:PORT" on the
// loopback address. Over TCP any local program could hold the port, so the token the key made at
// start (VARKEL_VKEY_TOKEN, 64 hex digits) never travels: each end proves it knows it.
//
//   client -> AUTH        nonce Nc (32 random bytes)
//   key    -> AUTH|REPLY  nonce Ns, proof HMAC-SHA-256(token, SERVER_LABEL || Nc || Ns || address)
//   client -> AUTH_PROOF  HMAC-SHA-256(token, CLIENT_LABEL || Ns || Nc || address)
//   key    -> AUTH_PROOF|REPLY
//
// The client sends nothing but its nonce until the key's proof checked out (compared in constant
// time), and the key serves nothing until the client's did; either end closes the connection
// without a word at the first thing that is not right. The address is the key's as the client
// names it ("tcp:127.0.0.1:41234"), so a proof got from a key at another address (a relay)
// does not pass. On Linux both ends also ask the system which user runs the other end
// (tcp_peer_foreign) and speak only to their own, before the first frame.
#include <array>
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
inline constexpr std::size_t NONCE_BYTES = 32;
inline constexpr std::size_t PROOF_BYTES = 32;
// How long each end waits for the other's next step of the handshake.
inline constexpr int AUTH_WAIT_MS = 5000;

// Which end proves it knows the token: each has its own label, so one end's proof is never the
// other's.
enum class Prover { Key, Client };
std::array<std::uint8_t, PROOF_BYTES> handshake_proof(std::span<const std::uint8_t> token, Prover who,
                                                      std::span<const std::uint8_t> client_nonce,
                                                      std::span<const std::uint8_t> key_nonce,
                                                      const std::string& address);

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

// Connects over TCP and runs the handshake with the token. The connection once both ends proved
// they know it; otherwise NO_SOCKET, with the reason in `refused` when the other end is not this
// user's or not the key, empty when the connection itself failed (nobody listens there).
Handle connect_with_token(const TcpAddress& address, std::span<const std::uint8_t> token, std::string& refused);

// The address of tcp:ADDR:PORT as varkel speaks to it: on the loopback network, and with a
// token of 64 hex digits in VARKEL_VKEY_TOKEN. std::nullopt, with the reason in `refused`,
// when varkel would not connect to it.
std::optional<TcpAddress> accepted_tcp_address(const std::string& where, std::string& refused);

// Connects to the virtual key `where` names, as VARKEL_VKEY does: a Unix socket path
// (connect_own_unix), or tcp:ADDR:PORT with the token from VARKEL_VKEY_TOKEN. A refused address
// (not loopback, no valid token) is never connected to. NO_SOCKET on failure, with the reason in
// `refused` when the key was refused, empty for an ordinary failure. The token appears in no text.
Handle connect_vkey(const std::string& where, std::string& refused);

}  // namespace varkel::platform::wire
