#pragma once
// The virtual key's Unix socket: varkel's virtual backends and the control verbs
// both come in here, one thread per connection.
#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "vkey/bus.hpp"

namespace varkel::vkey {

class Server {
 public:
  explicit Server(Bus& bus) : bus_(bus) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket (mode 0600). The directory must belong to this user and be
  // closed to others; a stale socket there is replaced, a live one is an error.
  // Throws std::runtime_error.
  void listen(const std::string& path);
  // Accepts connections until stop() or a "shutdown" control line.
  void run();
  void stop();
  bool stopping() const { return stop_.load(); }

 private:
  struct Conn {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void serve(Conn& c);
  void reap(bool all);

  Bus& bus_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::list<Conn> conns_;
};

}  // namespace varkel::vkey
