#include "platform/vkey_wire.hpp"

#include <algorithm>
#include <chrono>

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

// 1: done, 0: peer closed, time ran out or the socket failed.
int read_all(Handle s, std::uint8_t* p, std::size_t n, std::chrono::steady_clock::time_point deadline, bool limited) {
  while (n > 0) {
    int wait = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      wait = static_cast<int>(left.count());
    }
    const int ready = socket_wait_readable(s, wait);
    if (ready == -2) continue;
    if (ready <= 0) return 0;
    const long r = socket_recv(s, p, n);
    if (r == -2) continue;
    if (r <= 0) return 0;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return 1;
}

}  // namespace

bool send_frame(Handle s, const std::vector<std::uint8_t>& body) {
  if (body.empty() || body.size() > MAX_FRAME) return false;
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + 4);
  auto n = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  const bool sent = socket_send_all(s, out.data(), out.size());
  wipe(out.data(), out.size());
  return sent;
}

std::optional<std::vector<std::uint8_t>> recv_frame(Handle s, int timeout_ms, std::uint32_t max) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  bool limited = timeout_ms >= 0;
  std::uint8_t head[4];
  if (read_all(s, head, 4, deadline, limited) != 1) return std::nullopt;
  std::uint32_t n = static_cast<std::uint32_t>(head[0]) << 24 | static_cast<std::uint32_t>(head[1]) << 16 |
                    static_cast<std::uint32_t>(head[2]) << 8 | head[3];
  if (n == 0 || n > MAX_FRAME || n > max) throw WireError("frame length out of range");
  std::vector<std::uint8_t> body(n);
  // Once a header has come, the rest must follow promptly.
  auto rest = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (limited && deadline > rest) rest = deadline;
  if (read_all(s, body.data(), n, rest, true) != 1) throw WireError("frame cut short");
  return body;
}

}  // namespace varkel::platform::wire
