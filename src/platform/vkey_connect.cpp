/*
 * Turns the text that names a virtual key into a connected handle, or into a refusal with its
 * reason. connect_vkey picks the transport: text without the tcp: prefix goes to connect_own_unix,
 * the rest passes accepted_tcp_address and then connect_with_token. That function checks the
 * peer's user before prove runs the handshake, so the token is used only once the address, the
 * token's form and the peer have passed. NO_SOCKET with an empty refused means an ordinary
 * connection failure; a filled one comes with errno EPERM. Nothing is kept between calls; the
 * token is read from the environment each time.
 */
#include "platform/vkey_connect.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/vkey_wire.hpp"

namespace varkel::platform::wire {

namespace {

constexpr std::string_view TCP_PREFIX = "tcp:";

// The reason completes a sentence, so it is a clause without a final period. Returning NO_SOCKET
// lets a caller refuse in its own return statement.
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

// substr clamps its length, so text shorter than the prefix compares unequal instead of throwing.
bool names_tcp(std::string_view where) { return where.substr(0, TCP_PREFIX.size()) == TCP_PREFIX; }

// Built from the parsed bytes, so different spellings of one address give one text:
// [0:0:0:0:0:0:0:1]:5 becomes tcp:[::1]:5. This text goes into the HMAC message, where both ends
// must use the same characters.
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
    const std::size_t close = text.find(']');
    // In [::1]:41234 close is 4, so the colon must be at 5 and the port starts at 6. The size test
    // comes first, so text that ends at the bracket is not indexed past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "not ADDR:PORT";
      return std::nullopt;
    }
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // Splitting at the last colon turns ::1:41234 into host ::1, and the colon left in the host
    // shows that the brackets are missing.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      error = "not ADDR:PORT";
      return std::nullopt;
    }
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      error = "an IPv6 address is written in brackets, as [::1]:PORT";
      return std::nullopt;
    }
  }
  unsigned long number = 0;
  // At most five digits keep number at 99999 or below, so the range test sees the true value. With
  // other characters in the text number means nothing, and digits being false rejects it.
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
      // The digits decoded so far are part of the secret, so they are wiped before the buffer is
      // freed.
      wipe(bytes.data(), bytes.size());
      return std::nullopt;
    }
    // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return SecretBytes(std::move(bytes));
}

std::string token_hex(std::span<const std::uint8_t> token) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * token.size());
  for (std::uint8_t b : token) {
    text += DIGITS[b >> 4];
    text += DIGITS[b & 15];
  }
  return text;
}

std::array<std::uint8_t, PROOF_BYTES> handshake_proof(std::span<const std::uint8_t> token, Prover who,
                                                      std::span<const std::uint8_t> client_nonce,
                                                      std::span<const std::uint8_t> key_nonce,
                                                      const std::string& address) {
  // The labels end in a zero byte; the nonces have fixed lengths and the address comes last, so
  // no two messages run together.
  static constexpr std::string_view KEY_LABEL{"varkel-vkey tcp key proof 1\0", 28};
  // The explicit length keeps the trailing zero byte, which a string_view made from the literal
  // alone would drop. It has to change together with the text.
  static constexpr std::string_view CLIENT_LABEL{"varkel-vkey tcp client proof 1\0", 31};
  const bool key = who == Prover::Key;
  const std::string_view label = key ? KEY_LABEL : CLIENT_LABEL;
  std::vector<std::uint8_t> message(label.begin(), label.end());
  const auto first = key ? client_nonce : key_nonce;
  const auto second = key ? key_nonce : client_nonce;
  message.insert(message.end(), first.begin(), first.end());
  message.insert(message.end(), second.begin(), second.end());
  message.insert(message.end(), address.begin(), address.end());
  std::array<std::uint8_t, PROOF_BYTES> proof{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), message.data(), message.size(), proof.data(),
           &length) == nullptr ||
      length != PROOF_BYTES)
    throw WireError("HMAC-SHA-256 failed");
  return proof;
}

namespace {

constexpr const char* NOT_A_KEY = "it does not answer as a virtual key";

// The client's side of the handshake on a fresh connection: empty when both ends proved they
// know the token, otherwise the reason.
std::string prove(Handle s, std::span<const std::uint8_t> token, const std::string& address) {
  // A new nonce for each connection means a key proof recorded from an earlier handshake does not
  // match.
  std::array<std::uint8_t, NONCE_BYTES> mine{};
  if (RAND_bytes(mine.data(), static_cast<int>(mine.size())) != 1) return "no random bytes for the handshake";
  try {
    if (!send_frame(s, Writer(AUTH).bytes(mine).body())) return NOT_A_KEY;
    const auto answer = recv_frame(s, AUTH_WAIT_MS, 128);
    if (!answer || (*answer)[0] != (AUTH | REPLY)) return NOT_A_KEY;
    Reader in{std::span<const std::uint8_t>(*answer).subspan(1)};
    const auto theirs = in.bytes(NONCE_BYTES);
    const auto proof = in.bytes(PROOF_BYTES);
    // The sizes must be settled before the comparison, which reads PROOF_BYTES bytes from proof
    // however many it holds. Extra bytes after the proof are refused too.
    if (!in.done() || theirs.size() != NONCE_BYTES || proof.size() != PROOF_BYTES) return NOT_A_KEY;
    const auto expected = handshake_proof(token, Prover::Key, mine, theirs, address);
    if (CRYPTO_memcmp(expected.data(), proof.data(), PROOF_BYTES) != 0)
      return "it does not prove it knows the token (VARKEL_VKEY_TOKEN is not the one varkel-vkey printed, or "
             "another program holds the port)";
    // Only now does anything made from the token go out.
    if (!send_frame(s, Writer(AUTH_PROOF).bytes(handshake_proof(token, Prover::Client, mine, theirs, address)).body()))
      return NOT_A_KEY;
    const auto taken = recv_frame(s, AUTH_WAIT_MS, 16);
    if (!taken || taken->size() != 1 || (*taken)[0] != (AUTH_PROOF | REPLY)) return "it does not take varkel's proof";
    return "";
  } catch (const WireError&) {
    // A WireError during the exchange, such as the one handshake_proof throws, becomes a reason,
    // so connect_with_token still gets to close the socket.
    return NOT_A_KEY;
  }
}

}  // namespace

Handle connect_with_token(const TcpAddress& address, std::span<const std::uint8_t> token, std::string& refused) {
  refused.clear();
  std::string error;
  const Handle s = connect_tcp(address.ip, address.port, error);
  // refused is still empty here, which marks a plain connection failure.
  if (s == NO_SOCKET) return NO_SOCKET;
  const std::string where = address.text();
  // Before any frame: a process of another user hears nothing at all.
  const auto foreign = tcp_peer_foreign(s);
  const std::string why = foreign ? "it is served by a process " + *foreign : prove(s, token, where);
  if (why.empty()) return s;
  // Closed before refuse sets errno, since closing could overwrite EPERM.
  socket_close(s);
  return refuse(refused, where, why);
}

std::optional<TcpAddress> accepted_tcp_address(const std::string& where, std::string& refused) {
  refused.clear();
  std::string error;
  auto address = parse_tcp_address(where, false, error);
  if (!address) {
    refuse(refused, where, error);
    return std::nullopt;
  }
  const char* text = std::getenv("VARKEL_VKEY_TOKEN");
  if (text == nullptr || *text == '\0') {
    refuse(refused, where, "VARKEL_VKEY_TOKEN is not set");
    return std::nullopt;
  }
  // Only the form is checked here; connect_vkey decodes the token again for use.
  if (!parse_token(text)) {
    refuse(refused, where, "VARKEL_VKEY_TOKEN is not 64 hexadecimal digits");
    return std::nullopt;
  }
  return address;
}

Handle connect_vkey(const std::string& where, std::string& refused) {
  if (!names_tcp(where)) return connect_own_unix(where, refused);
  const auto address = accepted_tcp_address(where, refused);
  if (!address) {
    errno = EPERM;
    return NO_SOCKET;
  }
  // Dereferenced below without a test, because accepted_tcp_address has just parsed the same
  // variable. The environment must not change between the two reads.
  const auto token = parse_token(std::getenv("VARKEL_VKEY_TOKEN"));
  return connect_with_token(*address, token->span(), refused);
}

}  // namespace varkel::platform::wire
