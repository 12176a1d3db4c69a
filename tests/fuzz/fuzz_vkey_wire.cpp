// The virtual key's socket: the input is what a client writes to it, read with the frame reader
// from a socket and served request by request as the server does (the seams of HID, USB, PC/SC
// and FIDO HID nodes, and the control verbs), on a fresh bus with one key.
//
// Input: one byte choosing the key's model (bits 0-1: full, native, bio, fido), then the stream
// of frames (a four-byte big-endian length, then the type byte and the payload).
//
// Checked: the frames read are exactly those the stream holds, and a stream that breaks the
// framing is refused (never read past); every answer fits a frame, carries the request's type
// with the reply bit, and the request's payload was read to its end. Waits are cut short: read
// timeouts are taken as 0, and the control verbs that make the key slow or wait for a touch are
// left out, as is plugging more than four keys.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/vkey_wire.hpp"
#include "vkey/bus.hpp"
#include "vkey/seams/session.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace wire = varkel::platform::wire;
namespace seams = varkel::vkey::seams;
using varkel::vkey::Bus;

void check(bool ok) {
  if (!ok) std::abort();
}

const char* const MODELS[] = {"full", "native", "bio", "fido"};

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The frames of the stream by the framing rules; `broken` when it breaks them before its end.
std::vector<Bytes> frames_of(std::span<const std::uint8_t> s, bool& broken) {
  std::vector<Bytes> out;
  broken = false;
  std::size_t pos = 0;
  while (s.size() - pos >= 4) {
    const std::uint32_t n = static_cast<std::uint32_t>(s[pos]) << 24 | static_cast<std::uint32_t>(s[pos + 1]) << 16 |
                            static_cast<std::uint32_t>(s[pos + 2]) << 8 | s[pos + 3];
    pos += 4;
    if (n == 0 || n > wire::MAX_FRAME || s.size() - pos < n) {
      broken = true;
      return out;
    }
    out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(pos), s.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  return out;
}


// Control lines that would make the run wait (a slow or silent key, a late touch) or grow
// without bound.
bool left_out(const Bus& bus, Bytes frame) {
  wire::Reader r(std::span<const std::uint8_t>(frame).subspan(1));
  std::string line;
  try {
    line = r.str();
  } catch (const wire::WireError&) {
    return false;
  }
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  return verb == "fault" || verb == "touch" || verb == "finger-default" || (verb == "plug" && bus.keys().size() >= 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  bool broken = false;
  const std::vector<Bytes> expected = frames_of(stream, broken);

  varkel::vkey::KeyOptions options;
  options.replug_ms = 0;
  Bus bus(options);
  bus.plug(MODELS[data[0] & 0x03]);

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  std::thread client([&] {
    write_all(fds[1], stream.data(), stream.size());
    ::shutdown(fds[1], SHUT_WR);
  });
  std::vector<Bytes> got;
  bool refused = false;
  {
    seams::Session session(fds[0], 1);
    for (;;) {
      std::optional<Bytes> frame;
      try {
        frame = wire::recv_frame(fds[0]);
      } catch (const wire::WireError&) {
        refused = true;
        break;
      }
      if (!frame) break;
      check(!frame->empty() && frame->size() <= wire::MAX_FRAME);
      got.push_back(*frame);
      const std::uint8_t type = (*frame)[0];
      if (type == wire::CONTROL && left_out(bus, *frame)) continue;
      if ((type == wire::HID_READ || type == wire::FIDO_READ) && frame->size() >= 5)
        std::fill(frame->begin() + 1, frame->begin() + 5, 0);  // no waiting
      wire::Reader in{std::span<const std::uint8_t>(*frame).subspan(1)};
      wire::Writer out(static_cast<std::uint8_t>(type | wire::REPLY));
      try {
        if (type == wire::CONTROL) {
          seams::control(bus, in, out);
        } else {
          const seams::Outcome outcome = seams::dispatch(bus, session, type, in, out);
          if (outcome.kind != seams::Outcome::Answer) continue;
          if (!in.done()) continue;  // refused as "trailing bytes"
          if (outcome.answered) outcome.answered->answered();
        }
      } catch (const std::exception&) {
        continue;  // refused as a malformed request
      }
      check(out.body().size() <= wire::MAX_FRAME && out.body()[0] == (type | wire::REPLY));
    }
  }
  ::shutdown(fds[0], SHUT_RDWR);
  client.join();
  ::close(fds[0]);
  ::close(fds[1]);
  // An interface switch brings its key back from a thread of its own, which holds the key
  // meanwhile: let it finish before the bus goes. (A key detached by the control verb stays away.)
  for (const auto& key : bus.keys()) {
    for (int i = 0; i < 50 && !key->attached(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 2000 && key.use_count() > 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  check(got == expected);
  check(refused == broken);
  return 0;
}
