#include "vkey/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/secret.hpp"
#include "platform/vkey_connect.hpp"
#include "platform/vkey_wire.hpp"
#include "vkey/seams/session.hpp"

namespace varkel::vkey {

namespace wire = platform::wire;

namespace {

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Names every connection's card handle to its key's transaction keeping; unique across
// the servers of one process (several may share a bus).
std::atomic<std::uint64_t> next_holder{1};

// A connection the key does not serve: one line on standard error, as the server's other
// complaints go.
void refused(const std::string& peer, const char* why) {
  std::fprintf(stderr, "varkel-vkey: refused a connection from %s: %s\n", peer.c_str(), why);
}

// "127.0.0.1:53422", "[::1]:53422".
std::string peer_text(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  port = ntohs(in4->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

Server::~Server() {
  stop();
  reap(true);
  for (const Listener& l : listeners_) ::close(l.fd);
  for (int f : wake_)
    if (f >= 0) ::close(f);
  if (!path_.empty()) ::unlink(path_.c_str());
  wipe(token_.data(), token_.size());
}

void Server::open_wake() {
  if (wake_[0] < 0 && ::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
}

void Server::listen(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long");
  std::string dir = dir_of(path);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw std::runtime_error("socket directory missing: " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022))
    throw std::runtime_error("socket directory must be owned by this user and not writable by others: " + dir);
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) throw std::runtime_error("path exists: " + path);
    int probe = wire::connect_unix(path);
    if (probe >= 0) {
      ::close(probe);
      throw std::runtime_error("a virtual key already serves " + path);
    }
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  listeners_.push_back({fd, false, ""});
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  mode_t old = ::umask(0177);
  int b = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int e = errno;
  ::umask(old);
  if (b != 0) throw std::runtime_error(std::string("bind: ") + std::strerror(e));
  ::chmod(path.c_str(), 0600);
  path_ = path;
  if (::listen(fd, 16) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  open_wake();
}

std::string Server::listen_tcp(const std::string& address) {
  std::string error;
  auto at = wire::parse_tcp_address(address, true, error);
  if (!at) throw std::runtime_error("the TCP address " + address + " is refused: " + error);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (at->ip.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(at->port);
    std::memcpy(&in6->sin6_addr, at->ip.bytes.data(), 16);
    len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(at->port);
    std::memcpy(&in4->sin_addr, at->ip.bytes.data(), 4);
    len = sizeof *in4;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  listeners_.push_back({fd, true, ""});
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (at->ip.v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    throw std::runtime_error("bind " + at->text() + ": " + std::strerror(errno));
  if (::listen(fd, 16) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  socklen_t got = len;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got) != 0)
    throw std::runtime_error(std::string("getsockname: ") + std::strerror(errno));
  at->port = ntohs(at->ip.v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (::RAND_bytes(token_.data(), static_cast<int>(token_.size())) != 1)
    throw std::runtime_error("no random bytes for the token");
  listeners_.back().address = at->text();
  open_wake();
  return at->text();
}

void Server::stop() {
  if (stop_.exchange(true)) return;
  if (wake_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto r = ::write(wake_[1], &c, 1);
  }
  std::lock_guard lk(m_);
  for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);
}

void Server::reap(bool all) {
  std::list<Conn> finished;
  {
    std::lock_guard lk(m_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || it->done) {
        auto next = std::next(it);
        finished.splice(finished.end(), conns_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    ::shutdown(c.fd, SHUT_RDWR);
    if (c.thread.joinable()) c.thread.join();
    ::close(c.fd);
  }
}

void Server::run() {
  while (!stop_) {
    std::vector<pollfd> p;
    for (const Listener& l : listeners_) p.push_back({l.fd, POLLIN, 0});
    p.push_back({wake_[0], POLLIN, 0});
    int r = ::poll(p.data(), p.size(), 1000);
    reap(false);
    if (r <= 0) continue;
    for (std::size_t i = 0; i < listeners_.size() && !stop_; ++i)
      if (p[i].revents & POLLIN) accept_from(listeners_[i]);
  }
  reap(true);
}

void Server::accept_from(const Listener& l) {
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  int fd = ::accept4(l.fd, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string peer;
  if (l.tcp) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    peer = peer_text(from);
  } else {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(fd);  // only this user's processes may talk to the key
      refused("uid " + std::to_string(cred.uid), "a process of another user");
      return;
    }
  }
  std::lock_guard lk(m_);
  if (stop_) {
    ::close(fd);
    return;
  }
  auto& c = conns_.emplace_back();
  c.fd = fd;
  c.tcp = l.tcp;
  c.address = l.address;
  c.peer = std::move(peer);
  c.thread = std::thread([this, &c] {
    if (!c.tcp || handshake(c)) serve(c);
    c.done = true;
  });
}

// A TCP client must run as this user (where the system tells) and prove it knows the token, after
// the key proved it (platform/vkey_connect.hpp). The first thing that is not right ends the
// connection without a word, and one line on standard error says why.
bool Server::handshake(Conn& c) {
  std::string why;
  // The next frame of the handshake, of `type` and holding one field of `bytes` bytes; empty
  // with `why` set otherwise.
  const auto next = [&](std::uint8_t type, std::size_t bytes, const char* none, const char* other) {
    std::vector<std::uint8_t> field;
    try {
      auto f = wire::recv_frame(c.fd, wire::AUTH_WAIT_MS, 64);
      if (!f) {
        why = none;
        return field;
      }
      if ((*f)[0] == type) {
        wire::Reader in{std::span<const std::uint8_t>(*f).subspan(1)};
        field = in.bytes(static_cast<std::uint32_t>(bytes));
        if (in.done() && field.size() == bytes) return field;
        field.clear();
      }
    } catch (const wire::WireError&) {
    }
    why = other;
    return field;
  };
  bool ok = false;
  if (const auto foreign = wire::tcp_peer_foreign(c.fd)) {
    why = "a process " + *foreign;
  } else if (const auto theirs = next(wire::AUTH, wire::NONCE_BYTES, "no greeting came",
                                      "its first frame is not the handshake's greeting");
             why.empty()) {
    std::array<std::uint8_t, wire::NONCE_BYTES> mine{};
    if (::RAND_bytes(mine.data(), static_cast<int>(mine.size())) != 1) {
      why = "no random bytes for the handshake";
    } else {
      try {
        const auto proof = wire::handshake_proof(token_, wire::Prover::Key, theirs, mine, c.address);
        if (wire::send_frame(c.fd, wire::Writer(wire::AUTH | wire::REPLY).bytes(mine).bytes(proof).body())) {
          const auto answer = next(wire::AUTH_PROOF, wire::PROOF_BYTES, "it went without proving it knows the token",
                                   "its second frame is not a proof of the token");
          if (why.empty()) {
            const auto expected = wire::handshake_proof(token_, wire::Prover::Client, theirs, mine, c.address);
            if (CRYPTO_memcmp(expected.data(), answer.data(), expected.size()) != 0)
              why = "a wrong proof of the token";
            else
              ok = wire::send_frame(c.fd, wire::Writer(wire::AUTH_PROOF | wire::REPLY).body());
          }
        }
      } catch (const wire::WireError& e) {  // no HMAC to be had
        why = e.what();
      }
    }
  }
  if (!why.empty()) {
    refused(c.peer, why.c_str());
    ::shutdown(c.fd, SHUT_RDWR);  // the client sees the end now, not when the connection is reaped
  }
  return ok;
}

// One request after another until the client goes away; a request that breaks the
// rules gets an ERROR frame and ends the connection.
void Server::serve(Conn& c) {
  seams::Session session(c.fd, next_holder.fetch_add(1));
  auto reply = [&](const wire::Writer& w) { return wire::send_frame(c.fd, w.body()); };
  for (;;) {
    std::vector<std::uint8_t> frame;
    try {
      auto f = wire::recv_frame(c.fd);
      if (!f) return;
      frame = std::move(*f);
    } catch (const wire::WireError& e) {
      reply(wire::Writer(wire::ERROR).str(e.what()));
      return;  // the stream cannot be trusted any more
    }
    const std::uint8_t type = frame[0];
    wire::Reader in{std::span<const std::uint8_t>(frame).subspan(1)};
    wire::Writer out(static_cast<std::uint8_t>(type | wire::REPLY));
    seams::Outcome outcome;
    try {
      if (type == wire::CONTROL) {
        const bool shutdown = seams::control(bus_, in, out);
        reply(out);
        if (shutdown) stop();
        continue;  // a control line is answered whatever follows it in the frame
      }
      outcome = seams::dispatch(bus_, session, type, in, out);
      if (outcome.kind == seams::Outcome::Unknown) {
        reply(wire::Writer(wire::ERROR).str("unknown request"));
        return;
      }
      if (outcome.kind == seams::Outcome::HangUp) return;  // nobody is left to answer
      if (!in.done()) throw wire::WireError("trailing bytes");
    } catch (const std::exception& e) {
      reply(wire::Writer(wire::ERROR).str(std::string("malformed request: ") + e.what()));
      return;
    }
    if (!reply(out)) return;
    if (outcome.answered) outcome.answered->answered();
  }
}

}  // namespace varkel::vkey
