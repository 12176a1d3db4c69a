#pragma once
// The keys' CCID interfaces as cards of a real pcscd, through the vpcd reader
// driver: each key with a reader connects over TCP to HOST:PORT+slot (slots 0 and
// 1 are the two readers of one vpcd entry) while it presents CCID, and closes the
// connection (card removed) when it leaves the bus.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vkey/bus.hpp"

namespace varkel::vkey {

// Serves one vpcd connection on fd: messages of a two-byte big-endian length and that many
// bytes, one byte being a control (4: send the ATR; 0, 1, 2: power off, on, reset) and more an
// APDU for the key's card, answered with its response in the same framing. Ends when the peer
// closes, alive() turns false, or the card is gone (the key left the bus).
void serve_vpcd(int fd, Key& key, std::uint64_t gen, const std::function<bool()>& alive);

class VpcdLinks {
 public:
  // target: "HOST:PORT". Throws std::invalid_argument for a malformed target.
  VpcdLinks(Bus& bus, const std::string& target);
  ~VpcdLinks();
  VpcdLinks(const VpcdLinks&) = delete;
  VpcdLinks& operator=(const VpcdLinks&) = delete;

 private:
  struct Link {
    std::string tag;  // key id and generation
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void manage();
  void link(std::shared_ptr<Key> key, std::uint64_t gen, Link& self);

  Bus& bus_;
  std::string host_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::list<Link> links_;
  std::thread manager_;
};

}  // namespace varkel::vkey
