#pragma once
// The virtual key's Unix socket, and its TCP port on the loopback address: varkel's virtual
// backends and the control verbs both come in here, one thread per connection.
#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/vkey_connect.hpp"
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
  // Listens on TCP at ADDR:PORT ("127.0.0.1:0", "[::1]:41234"; port 0: a free one), which must
  // be on the loopback network (anything else is never bound), and makes the token (random, from
  // OpenSSL) that a client must prove it knows (platform/vkey_connect.hpp). Returns the address as clients name
  // it ("tcp:127.0.0.1:41234"). Throws std::runtime_error.
  std::string listen_tcp(const std::string& address);
  // The token TCP clients prove they know, as 64 hex digits.
  std::string token_hex() const { return platform::wire::token_hex(token_); }
  // Accepts connections until stop() or a "shutdown" control line.
  void run();
  void stop();
  bool stopping() const { return stop_.load(); }

 private:
  struct Listener {
    int fd;
    bool tcp;
    std::string address;  // TCP: as clients name it, "tcp:127.0.0.1:41234"
  };
  struct Conn {
    int fd;
    bool tcp = false;
    std::string address;  // the listener's
    std::string peer;     // for the log: the TCP client's address and port
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void open_wake();
  void accept_from(const Listener& l);
  bool handshake(Conn& c);
  void serve(Conn& c);
  void reap(bool all);

  Bus& bus_;
  std::string path_;
  std::vector<Listener> listeners_;
  std::array<std::uint8_t, platform::wire::TOKEN_BYTES> token_{};
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::list<Conn> conns_;
};

}  // namespace varkel::vkey
