// The virtual key's side of a vpcd connection: the input is what pcscd's reader driver sends,
// read from a socket as from the TCP connection, and served by a fresh "full" key.
//
// Input: one byte choosing the model (bit 0: full, else r21), then the stream itself: messages
// of a two-byte big-endian length and that many bytes (a one-byte control, or an APDU).
//
// Checked: what the key writes back is a sequence of whole messages in the same framing, one for
// each ATR request (the model's ATR) and each APDU (a response with its status word), in order,
// and nothing else; it stops early only when the card leaves (an interface switch).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "vkey/key.hpp"
#include "vkey/profile.hpp"
#include "vkey/vpcd.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) std::abort();
}

void write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;  // the key stopped reading
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

Bytes read_all(int fd) {
  Bytes out;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return out;
    out.insert(out.end(), buf, buf + r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto profile = varkel::vkey::Profile::named((data[0] & 0x01) ? "full" : "r21");
  varkel::vkey::KeyOptions options;
  options.replug_ms = 0;
  auto key = std::make_shared<varkel::vkey::Key>("k1", *profile, 0, options);
  key->attach();
  const std::uint64_t gen = key->generation();

  // What each message asks for: the ATR (true) or an APDU's answer (false).
  std::vector<bool> wants_atr;
  for (std::size_t pos = 1; pos + 2 <= size;) {
    const std::size_t n = static_cast<std::size_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    if (pos + n > size) break;
    if (n == 1 && data[pos] == 4) wants_atr.push_back(true);
    if (n >= 2) wants_atr.push_back(false);
    pos += n;
  }

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  std::thread driver([&] { write_all(fds[1], data + 1, size - 1); ::shutdown(fds[1], SHUT_WR); });
  Bytes answers;
  std::thread reader([&] { answers = read_all(fds[1]); });
  varkel::vkey::serve_vpcd(fds[0], *key, gen, [] { return true; });
  driver.join();
  ::shutdown(fds[0], SHUT_RDWR);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
  // An interface switch brings the key back from a thread of its own: let it finish before the
  // key goes (it holds the key meanwhile).
  if (key->generation() != gen) {
    for (int i = 0; i < 2000 && !(key->attached() && key.use_count() == 1); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::size_t i = 0;
  for (std::size_t pos = 0; pos < answers.size(); ++i) {
    check(pos + 2 <= answers.size() && i < wants_atr.size());
    const std::size_t n = static_cast<std::size_t>(answers[pos]) << 8 | answers[pos + 1];
    pos += 2;
    check(pos + n <= answers.size());
    const Bytes message(answers.begin() + static_cast<std::ptrdiff_t>(pos), answers.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    if (wants_atr[i]) {
      check(message == profile->atr);
    } else {
      check(message.size() >= 2);
    }
  }
  // Every message was answered unless the key left the bus.
  if (i < wants_atr.size()) check(key->generation() != gen || !key->attached());
  return 0;
}
