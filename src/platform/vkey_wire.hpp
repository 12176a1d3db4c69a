#pragma once
// Framing between varkel's virtual-key backends and the virtual key process.
//
// A frame is a 4-byte big-endian length N (1 <= N <= MAX_FRAME), then N bytes:
// one type byte and the payload. A reply carries the request's type with bit 0x80
// set; type ERROR carries a text. Payload fields are big-endian integers, and
// byte strings and texts as a 4-byte length followed by the bytes. Every length is
// checked against what remains, so a short, long or garbled frame is refused, never
// read past. The same frames travel over the Unix socket and over TCP (vkey_connect.hpp); the
// socket calls under them are the operating system's (vkey_socket.hpp).
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/vkey_socket.hpp"

namespace varkel::platform::wire {

inline constexpr std::uint32_t MAX_FRAME = 1u << 18;  // extended APDUs fit with room to spare

enum Type : std::uint8_t {
  CONTROL = 0x01,                 // text line -> text answer, ok flag
  AUTH = 0x02,                    // nonce -> nonce, proof; the first frame on TCP, and only there
  AUTH_PROOF = 0x03,              // proof -> nothing; the second frame on TCP (vkey_connect.hpp)
  HID_ENUMERATE = 0x10,           // -> records
  HID_OPEN = 0x11,                // path -> result, error text
  HID_WRITE = 0x12,               // bytes -> result
  HID_READ = 0x13,                // timeout, max -> result, bytes
  HID_SET_FEATURE = 0x14,         // bytes -> result
  HID_GET_FEATURE = 0x15,         // report id, length -> result, bytes
  USB_LIST = 0x20,                // -> ids
  USB_OPEN = 0x21,                // vid, pid -> result
  USB_CONTROL = 0x22,             // request type, request, value, index, length, out bytes -> result, in bytes
  PCSC_LIST = 0x30,               // -> result, names
  PCSC_CONNECT = 0x31,            // reader, protocols -> result, protocol, atr
  PCSC_TRANSMIT = 0x32,           // apdu -> result, response
  PCSC_DISCONNECT = 0x33,         // -> result
  PCSC_BEGIN_TRANSACTION = 0x34,  // -> result (waits while another connection holds one)
  PCSC_END_TRANSACTION = 0x35,    // -> result
  FIDO_LIST = 0x40,               // -> paths
  FIDO_DESCRIBE = 0x41,           // path -> errno, vid, pid, name?, serial?, descriptor
  FIDO_OPEN = 0x42,               // path -> errno
  FIDO_WRITE = 0x43,              // bytes -> count or -errno
  FIDO_READ = 0x44,               // timeout, max -> 0 or -errno, bytes
  ERROR = 0x7F,                   // text
  REPLY = 0x80,
};

struct WireError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Writer {
 public:
  explicit Writer(std::uint8_t type) { buf_.push_back(type); }
  Writer& u8(std::uint8_t v);
  Writer& u16(std::uint16_t v);
  Writer& u32(std::uint32_t v);
  Writer& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  Writer& bytes(std::span<const std::uint8_t> b);
  Writer& str(const std::string& s);
  // Requests may carry a PIN or a key (an APDU, a HID report): the buffer is wiped when it goes.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // The frame body (type + payload), without the length prefix.
  const std::vector<std::uint8_t>& body() const { return buf_; }

 private:
  std::vector<std::uint8_t> buf_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> payload) : p_(payload) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::vector<std::uint8_t> bytes(std::uint32_t max = MAX_FRAME);
  std::string str(std::uint32_t max = 4096);
  bool done() const { return pos_ == p_.size(); }

 private:
  std::span<const std::uint8_t> take(std::size_t n);
  std::span<const std::uint8_t> p_;
  std::size_t pos_ = 0;
};

// Blocking frame I/O on a stream socket. send_frame returns false when the peer is gone.
// recv_frame returns std::nullopt when the peer closed or the wait (timeout_ms >= 0)
// ran out; it throws WireError for a frame that breaks the rules or is longer than `max`.
bool send_frame(Handle s, const std::vector<std::uint8_t>& body);
std::optional<std::vector<std::uint8_t>> recv_frame(Handle s, int timeout_ms = -1, std::uint32_t max = MAX_FRAME);

}  // namespace varkel::platform::wire
