#include "vkey/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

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


}  // namespace

Server::~Server() {
  stop();
  reap(true);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int f : wake_)
    if (f >= 0) ::close(f);
  if (!path_.empty()) ::unlink(path_.c_str());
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
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  mode_t old = ::umask(0177);
  int b = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int e = errno;
  ::umask(old);
  if (b != 0) throw std::runtime_error(std::string("bind: ") + std::strerror(e));
  ::chmod(path.c_str(), 0600);
  path_ = path;
  if (::listen(listen_fd_, 16) != 0) throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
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
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, 1000);
    reap(false);
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(fd);  // only this user's processes may talk to the key
      continue;
    }
    std::lock_guard lk(m_);
    if (stop_) {
      ::close(fd);
      break;
    }
    auto& c = conns_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, &c] {
      serve(c);
      c.done = true;
    });
  }
  reap(true);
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
