/*
 * Runs a virtual key's bus and server on a thread of the test process and speaks CTAPHID framing
 * to a device handle. SetUp listens on the socket before it starts the thread, so a test body
 * finds the socket in place. To talk to the key, init_channel gets a channel number, which
 * write_message then puts in its packets; read_message puts the answer's packets together again.
 */
#pragma once
// A virtual key served in this process on a private socket, and CTAPHID helpers
// that talk to it through the platform's virtual backends.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/vkey_backends.hpp"
#include "support/temp_dir.hpp"
#include "vkey/bus.hpp"
#include "vkey/server.hpp"

namespace vkt {

using Bytes = std::vector<std::uint8_t>;

// Waits until pred() holds, up to ms milliseconds.
template <class P>
bool eventually(P pred, int ms = 2000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and pred is asked once even with ms = 0.
  return pred();
}

class VkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("vkey");
    dir_ = tmp_->path();
    socket_ = dir_ + "/vkey.sock";
    varkel::vkey::KeyOptions opts;
    opts.replug_ms = 100;
    bus_ = std::make_unique<varkel::vkey::Bus>(opts);
    server_ = std::make_unique<varkel::vkey::Server>(*bus_);
    server_->listen(socket_);
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    // stop() comes before join(), which waits for run() to return. The server then goes before the
    // bus it was built on, and the directory that holds the socket goes last.
    server_->stop();
    thread_.join();
    server_.reset();
    bus_.reset();
    tmp_.reset();
  }
  std::string control(const std::string& line) {
    std::string answer;
    EXPECT_TRUE(varkel::platform::vkey_control(socket_, line, answer)) << line << ": " << answer;
    return answer;
  }
  template <class P>
  static bool eventually(P pred, int ms = 2000);

  std::optional<varkel::test::TempDir> tmp_;
  std::string dir_, socket_;
  std::unique_ptr<varkel::vkey::Bus> bus_;
  std::unique_ptr<varkel::vkey::Server> server_;
  std::thread thread_;
};

template <class P>
bool VkeyTest::eventually(P pred, int ms) {
  return vkt::eventually(pred, ms);
}

// Writes one CTAPHID message as 65-byte output reports (report ID 0 first).
inline void write_message(varkel::platform::HidDevice& d, std::uint32_t cid, std::uint8_t cmd, const Bytes& payload) {
  Bytes r(65, 0);
  r[1] = cid >> 24, r[2] = cid >> 16, r[3] = cid >> 8, r[4] = static_cast<std::uint8_t>(cid);
  r[5] = 0x80 | cmd;
  r[6] = static_cast<std::uint8_t>(payload.size() >> 8), r[7] = static_cast<std::uint8_t>(payload.size());
  // A 64-byte packet holds 57 payload bytes after its 7-byte header, and a continuation packet 59
  // after 5. A payload of 100 bytes goes out as 57 + 43, the second packet with seq 0.
  std::size_t n = std::min<std::size_t>(payload.size(), 57);
  std::copy_n(payload.begin(), n, r.begin() + 8);
  ASSERT_EQ(d.write(r), 65);
  for (std::uint8_t seq = 0; n < payload.size(); ++seq) {
    Bytes c(65, 0);
    std::copy_n(r.begin() + 1, 4, c.begin() + 1);
    c[5] = seq;
    std::size_t k = std::min<std::size_t>(payload.size() - n, 59);
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(n), k, c.begin() + 6);
    ASSERT_EQ(d.write(c), 65);
    n += k;
  }
}

struct Message {
  std::uint8_t cmd = 0;  // without the 0x80 bit; 0 when nothing came
  Bytes payload;
  int keepalives = 0;
};

// Reads one CTAPHID message (keep-alives are counted and skipped).
inline Message read_message(varkel::platform::HidDevice& d, int timeout_ms = 2000) {
  Message m;
  std::size_t len = 0;
  bool started = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    Bytes b(64);
    // Short reads of 100 ms let the loop look at the deadline again while the key is silent.
    int n = d.read_timeout(b, 100);
    if (n < 0) return m;
    if (n == 0) continue;
    if (!started) {
      // Keep-alives are looked for only before the first packet, because b[4] of a continuation
      // packet is its sequence number.
      if (b[4] == (0x80 | 0x3B)) {
        ++m.keepalives;
        continue;
      }
      m.cmd = b[4] & 0x7F;
      len = static_cast<std::size_t>(b[5]) << 8 | b[6];
      m.payload.assign(b.begin() + 7, b.begin() + 7 + static_cast<std::ptrdiff_t>(std::min<std::size_t>(len, 57)));
      started = true;
    } else {
      std::size_t k = std::min<std::size_t>(len - m.payload.size(), 59);
      m.payload.insert(m.payload.end(), b.begin() + 5, b.begin() + 5 + static_cast<std::ptrdiff_t>(k));
    }
    if (m.payload.size() >= len) return m;
  }
  // On a timeout, a message that had begun comes back with its command and the payload so far, so
  // a nonzero cmd alone does not mean it is complete.
  m.cmd = started ? m.cmd : 0;
  return m;
}

// CTAPHID INIT on the broadcast channel; returns the assigned channel (0 on failure).
inline std::uint32_t init_channel(varkel::platform::HidDevice& d) {
  Bytes nonce = {1, 2, 3, 4, 5, 6, 7, 8};
  write_message(d, 0xFFFFFFFF, 0x06, nonce);
  auto m = read_message(d);
  // The answer is the 8 nonce bytes, 4 channel bytes and 5 more, 17 in all. The echoed nonce ties
  // it to this request, since the broadcast channel is shared.
  if (m.cmd != 0x06 || m.payload.size() != 17 || !std::equal(nonce.begin(), nonce.end(), m.payload.begin())) return 0;
  return static_cast<std::uint32_t>(m.payload[8]) << 24 | static_cast<std::uint32_t>(m.payload[9]) << 16 |
         static_cast<std::uint32_t>(m.payload[10]) << 8 | m.payload[11];
}

// Two digits make one byte and an odd last digit is dropped: "90001" gives 90 00.
inline Bytes hex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// The last two bytes, high byte first: 01 90 00 gives 0x9000. A shorter answer gives 0xFFFF.
inline std::uint16_t sw_of(const Bytes& r) {
  return r.size() < 2 ? 0xFFFF : static_cast<std::uint16_t>(r[r.size() - 2] << 8 | r[r.size() - 1]);
}

}  // namespace vkt
