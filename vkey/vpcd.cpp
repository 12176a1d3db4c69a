/*
 * Bridges keys to vpcd with one manager thread and one link thread per key generation. The manager
 * looks at the bus about every 100 ms, joins links that have finished and starts those that are
 * lacking. A link dials until it gets a connection, then answers framed messages until the key's
 * generation changes, the peer closes or stop_ is set. Links are never told to end: each finds out
 * by calling alive() between short waits.
 */
#include "vkey/vpcd.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace varkel::vkey {

namespace {

constexpr int SLOTS = 2;

// Tries each resolved address in turn; returns a connected descriptor the caller must close, or
// -1.
int connect_tcp(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (auto* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    // Without this, a failure on the last address would return the number of a closed descriptor.
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Reads exactly n bytes; false when the peer closed, an error came, or `alive` turned false.
bool read_exact(int fd, std::uint8_t* p, std::size_t n, const std::function<bool()>& alive) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    // The 100 ms limit bounds how long a quiet connection goes without a look at alive().
    int r = ::poll(&pfd, 1, 100);
    if (r < 0 && errno != EINTR) return false;
    if (!alive()) return false;
    if (r <= 0) continue;
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    int one = 1;  // vpcd writes length and payload apart: acknowledge at once
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Length and payload leave in one buffer; 258 bytes of payload get the prefix 01 02. More than
// 65535 would not fit the prefix and is refused.
bool send_msg(int fd, const std::vector<std::uint8_t>& payload) {
  if (payload.size() > 0xFFFF) return false;
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(payload.size() >> 8),
                                static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  std::size_t off = 0;
  while (off < out.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t w = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

VpcdLinks::VpcdLinks(Bus& bus, const std::string& target) : bus_(bus) {
  // Splits at the last colon, so "::1:4000" gives host "::1" and port 4000.
  auto colon = target.rfind(':');
  if (colon == std::string::npos || colon == 0) throw std::invalid_argument("--vpcd wants HOST:PORT");
  host_ = target.substr(0, colon);
  port_ = std::stoi(target.substr(colon + 1));
  if (port_ <= 0 || port_ > 65535 - SLOTS) throw std::invalid_argument("vpcd port out of range");
  // Started last: the thread reads host_ and port_, and a throw above leaves no thread to join.
  manager_ = std::thread([this] { manage(); });
}

VpcdLinks::~VpcdLinks() {
  // The manager must be joined before links_ is walked, since it adds and erases entries there.
  stop_ = true;
  manager_.join();
  for (auto& l : links_) l.thread.join();
}

void VpcdLinks::manage() {
  while (!stop_) {
    for (auto it = links_.begin(); it != links_.end();) {
      if (it->done) {
        it->thread.join();
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& k : bus_.keys()) {
      if (!k->has_reader() || k->ordinal() >= SLOTS) continue;
      auto gen = k->generation();
      // With the generation in the tag, a key that came back gets a new link even while its old
      // one is still ending.
      std::string tag = k->id() + "." + std::to_string(gen);
      bool have = false;
      for (auto& l : links_) have = have || l.tag == tag;
      if (have) continue;
      // A std::list keeps this reference valid for the thread while other links come and go.
      auto& l = links_.emplace_back();
      l.tag = tag;
      l.thread = std::thread([this, k, gen, &l] {
        link(k, gen, l);
        l.done = true;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void serve_vpcd(int fd, Key& key, std::uint64_t gen, const std::function<bool()>& alive) {
  // Card state lasts as long as the connection; a new link starts with a fresh session.
  CardSession session;
  for (;;) {
    std::uint8_t head[2];
    if (!read_exact(fd, head, 2, alive)) break;
    std::size_t n = static_cast<std::size_t>(head[0]) << 8 | head[1];
    std::vector<std::uint8_t> msg(n);
    if (n > 0 && !read_exact(fd, msg.data(), n, alive)) break;
    if (n == 1) {
      if (msg[0] == 4) {  // send ATR
        if (!send_msg(fd, key.atr())) break;
      } else {  // power off, power on, reset: the card starts afresh
        Card::reset(session);
      }
      continue;
    }
    if (n == 0) continue;
    std::vector<std::uint8_t> resp;
    if (key.ccid_transmit(gen, session, msg, resp) != platform::scard::S_SUCCESS) break;  // card gone or silent
    if (!send_msg(fd, resp)) break;
    key.answered();
  }
}

void VpcdLinks::link(std::shared_ptr<Key> key, std::uint64_t gen, Link&) {
  // If vpcd drops the connection while this still holds, the link ends and the manager dials again
  // with the same tag.
  auto alive = [&] { return !stop_ && key->has_reader() && key->generation() == gen; };
  int fd = -1;
  while (alive() && (fd = connect_tcp(host_, port_ + key->ordinal())) < 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (fd < 0) return;
  serve_vpcd(fd, *key, gen, alive);
  ::close(fd);
}

}  // namespace varkel::vkey
