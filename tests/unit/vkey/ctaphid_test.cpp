// CTAPHID framing, channels and errors of the virtual key, against a recording host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "vkey/ctaphid.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using varkel::vkey::CtapHid;
using varkel::vkey::Fault;
using varkel::vkey::Packet;
namespace ch = varkel::vkey::ctaphid;

class Host : public varkel::vkey::CtapHidHost {
 public:
  Bytes apdu(std::span<const std::uint8_t> c) override {
    std::lock_guard lk(m);
    apdus.emplace_back(c.begin(), c.end());
    return {0x90, 0x00};
  }
  std::optional<Bytes> cbor(std::span<const std::uint8_t> req, varkel::vkey::fido::RequestContext& ctx) override {
    if (!has_cbor) return std::nullopt;
    if (req[0] == 0x01) {  // "wait for a touch" until cancelled
      for (int i = 0; i < 200 && !ctx.cancelled(); ++i) {
        ctx.keepalive(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return Bytes{ctx.cancelled() ? std::uint8_t{0x2D} : std::uint8_t{0x2F}};
    }
    return Bytes{0x00, 0xA0};
  }
  void apdu_dropped(std::span<const std::uint8_t> c) override {
    std::lock_guard lk(m);
    dropped.emplace_back(c.begin(), c.end());
  }
  void cancel_received() override { ++cancels; }
  void emit(const Packet& p) override {
    {
      std::lock_guard lk(m);
      out.push_back(p);
      at.push_back(std::chrono::steady_clock::now());
    }
    cv.notify_all();
  }
  Fault fault() const override { return fault_; }
  int fault_ms() const override { return slow_ms; }
  void unplug_now() override {}
  void answered() override {}
  std::array<std::uint8_t, 3> version() const override { return {5, 7, 18}; }

  // Next emitted packet that is not a keep-alive, within 2 s.
  std::optional<Packet> next(int* keepalives = nullptr, int ms = 2000) {
    std::unique_lock lk(m);
    for (;;) {
      if (!cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return read < out.size(); })) return std::nullopt;
      Packet p = out[read++];
      if (p[4] == (0x80 | ch::KEEPALIVE)) {
        if (keepalives) ++*keepalives;
        continue;
      }
      return p;
    }
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<Packet> out;
  std::vector<std::chrono::steady_clock::time_point> at;  // when each packet of `out` was emitted
  std::size_t read = 0;
  std::vector<Bytes> apdus, dropped;
  std::atomic<int> cancels{0};
  std::atomic<bool> has_cbor{true};
  std::atomic<Fault> fault_{Fault::Off};
  std::atomic<int> slow_ms{100};

  // Waits until n more keep-alives have been emitted.
  bool more_keepalives(std::size_t n, int ms = 2000) {
    std::unique_lock lk(m);
    auto count = [&] {
      return static_cast<std::size_t>(
          std::count_if(out.begin(), out.end(), [](const Packet& p) { return p[4] == (0x80 | ch::KEEPALIVE); }));
    };
    const std::size_t target = count() + n;
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return count() >= target; });
  }
  std::size_t emitted() {
    std::lock_guard lk(m);
    return out.size();
  }
};

Packet init_packet(std::uint32_t cid, std::uint8_t cmd, std::size_t len, const Bytes& data = {}) {
  Packet p{};
  p[0] = cid >> 24, p[1] = cid >> 16, p[2] = cid >> 8, p[3] = static_cast<std::uint8_t>(cid);
  p[4] = 0x80 | cmd;
  p[5] = static_cast<std::uint8_t>(len >> 8), p[6] = static_cast<std::uint8_t>(len);
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 57), p.begin() + 7);
  return p;
}
Packet cont_packet(std::uint32_t cid, std::uint8_t seq, const Bytes& data) {
  Packet p{};
  p[0] = cid >> 24, p[1] = cid >> 16, p[2] = cid >> 8, p[3] = static_cast<std::uint8_t>(cid);
  p[4] = seq;
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 59), p.begin() + 5);
  return p;
}
std::uint32_t cid_of(const Packet& p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

class CtapHidTest : public ::testing::Test {
 protected:
  std::uint32_t allocate() {
    hid.on_packet(init_packet(ch::BROADCAST, ch::INIT, 8, {9, 8, 7, 6, 5, 4, 3, 2}));
    auto p = host.next();
    EXPECT_TRUE(p);
    if (!p) return 0;
    EXPECT_EQ(cid_of(*p), ch::BROADCAST);
    EXPECT_EQ((*p)[4], 0x86);
    EXPECT_EQ((*p)[6], 17);
    EXPECT_EQ(Bytes(p->begin() + 7, p->begin() + 15), Bytes({9, 8, 7, 6, 5, 4, 3, 2}));
    EXPECT_EQ(Bytes(p->begin() + 19, p->begin() + 24), Bytes({2, 5, 7, 18, ch::CAP_WINK | ch::CAP_CBOR}));
    return static_cast<std::uint32_t>((*p)[15]) << 24 | static_cast<std::uint32_t>((*p)[16]) << 16 |
           static_cast<std::uint32_t>((*p)[17]) << 8 | (*p)[18];
  }
  void expect_error(std::uint32_t cid, std::uint8_t code) {
    auto p = host.next();
    ASSERT_TRUE(p);
    EXPECT_EQ(cid_of(*p), cid);
    EXPECT_EQ((*p)[4], 0x80 | ch::ERROR);
    EXPECT_EQ((*p)[7], code);
  }
  Host host;
  CtapHid hid{host};
};

TEST_F(CtapHidTest, MultiPacketMessageBothWays) {
  std::uint32_t cid = allocate();
  Bytes apdu(150);
  for (std::size_t i = 0; i < apdu.size(); ++i) apdu[i] = static_cast<std::uint8_t>(i * 7);
  hid.on_packet(init_packet(cid, ch::MSG, apdu.size(), apdu));
  hid.on_packet(cont_packet(cid, 0, Bytes(apdu.begin() + 57, apdu.begin() + 116)));
  hid.on_packet(cont_packet(cid, 1, Bytes(apdu.begin() + 116, apdu.end())));
  auto p = host.next();
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[4], 0x83);
  EXPECT_EQ(Bytes(p->begin() + 5, p->begin() + 9), Bytes({0, 2, 0x90, 0x00}));
  ASSERT_EQ(host.apdus.size(), 1u);
  EXPECT_EQ(host.apdus[0], apdu);

  Bytes ping(120, 0x5A);
  hid.on_packet(init_packet(cid, ch::PING, ping.size(), ping));
  hid.on_packet(cont_packet(cid, 0, Bytes(ping.begin() + 57, ping.begin() + 116)));
  hid.on_packet(cont_packet(cid, 1, Bytes(ping.begin() + 116, ping.end())));
  auto a = host.next(), b = host.next(), c = host.next();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)[4], 0x81);
  EXPECT_EQ((*b)[4], 0);
  EXPECT_EQ((*c)[4], 1);
  EXPECT_FALSE(host.next(nullptr, 100));
}

TEST_F(CtapHidTest, ChannelAndFramingErrors) {
  std::uint32_t cid = allocate();
  std::uint32_t other = allocate();
  ASSERT_NE(cid, other);
  hid.on_packet(init_packet(0x01020304, ch::MSG, 4));  // never allocated
  expect_error(0x01020304, ch::ERR_INVALID_CHANNEL);
  hid.on_packet(init_packet(ch::BROADCAST, ch::MSG, 4));
  expect_error(ch::BROADCAST, ch::ERR_INVALID_CHANNEL);
  hid.on_packet(init_packet(ch::BROADCAST, ch::INIT, 7));
  expect_error(ch::BROADCAST, ch::ERR_INVALID_LEN);
  hid.on_packet(init_packet(cid, ch::MSG, ch::MAX_MESSAGE + 1));
  expect_error(cid, ch::ERR_INVALID_LEN);
  hid.on_packet(init_packet(cid, 0x33, 0));
  expect_error(cid, ch::ERR_INVALID_CMD);

  // A message in progress: another channel is busy, a wrong sequence number ends it.
  hid.on_packet(init_packet(cid, ch::MSG, 100, Bytes(57, 1)));
  hid.on_packet(init_packet(other, ch::PING, 1));
  expect_error(other, ch::ERR_CHANNEL_BUSY);
  hid.on_packet(cont_packet(cid, 1, Bytes(43, 1)));
  expect_error(cid, ch::ERR_INVALID_SEQ);
  EXPECT_TRUE(host.apdus.empty());

  // A message left unfinished times out.
  hid.on_packet(init_packet(other, ch::MSG, 100, Bytes(57, 1)));
  auto start = std::chrono::steady_clock::now();
  expect_error(other, ch::ERR_MSG_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));

  // After a reset (replug) the old channels are gone.
  hid.reset();
  hid.on_packet(init_packet(cid, ch::PING, 0));
  expect_error(cid, ch::ERR_INVALID_CHANNEL);
}

TEST_F(CtapHidTest, BusyKeepAliveAndCancel) {
  std::uint32_t cid = allocate();
  std::uint32_t other = allocate();
  hid.on_packet(init_packet(cid, ch::CBOR, 1, {0x01}));  // waits for a touch
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  hid.on_packet(init_packet(other, ch::PING, 1, {7}));
  int keepalives = 0;
  auto busy = host.next(&keepalives);
  ASSERT_TRUE(busy);
  EXPECT_EQ(cid_of(*busy), other);
  EXPECT_EQ((*busy)[7], ch::ERR_CHANNEL_BUSY);
  hid.on_packet(init_packet(cid, ch::CANCEL, 0));
  auto answer = host.next(&keepalives);
  ASSERT_TRUE(answer);
  EXPECT_EQ(cid_of(*answer), cid);
  EXPECT_EQ((*answer)[4], 0x90);
  EXPECT_EQ((*answer)[7], 0x2D);  // KEEPALIVE_CANCEL
  EXPECT_GE(keepalives, 2);
  // The key is free again.
  hid.on_packet(init_packet(other, ch::CBOR, 1, {0x04}));
  auto info = host.next();
  ASSERT_TRUE(info);
  EXPECT_EQ(cid_of(*info), other);
  EXPECT_EQ((*info)[7], 0x00);

  host.has_cbor = false;  // CTAP2 switched off: the command is unknown
  hid.on_packet(init_packet(cid, ch::CBOR, 1, {0x04}));
  expect_error(cid, ch::ERR_INVALID_CMD);
}

TEST_F(CtapHidTest, FaultsShapeTheAnswer) {
  std::uint32_t cid = allocate();
  struct Case {
    Fault f;
    std::size_t announced;
  };
  for (auto c : {Case{Fault::Len0, 0}, Case{Fault::Len1, 1}, Case{Fault::Truncated, 2 + 59}}) {
    host.fault_ = c.f;
    hid.on_packet(init_packet(cid, ch::MSG, 4, {0, 0xA4, 4, 0}));
    auto p = host.next();
    ASSERT_TRUE(p);
    EXPECT_EQ(static_cast<std::size_t>((*p)[5] << 8 | (*p)[6]), c.announced);
    EXPECT_FALSE(host.next(nullptr, 50));  // and nothing follows
  }
  // A silent key still hands out a channel but answers nothing on it.
  host.fault_ = Fault::Silent;
  hid.on_packet(init_packet(ch::BROADCAST, ch::INIT, 8));
  EXPECT_TRUE(host.next(nullptr, 100));
  hid.on_packet(init_packet(cid, ch::MSG, 4, {0, 0xA4, 4, 0}));
  EXPECT_FALSE(host.next(nullptr, 100));
  hid.on_packet(init_packet(0x01020304, ch::PING, 0));  // not even an error comes back
  EXPECT_FALSE(host.next(nullptr, 100));
  {
    std::lock_guard lk(host.m);
    EXPECT_EQ(host.apdus.size(), 3u);  // the three above; the silent key's was taken in, not run
    EXPECT_EQ(host.dropped, std::vector<Bytes>({{0, 0xA4, 4, 0}}));
  }
}

TEST_F(CtapHidTest, SlowAnswerKeepsAliveOnItsChannelUntilAnsweredOrCancelled) {
  std::uint32_t cid = allocate();
  std::uint32_t other = allocate();
  const Packet apdu = init_packet(cid, ch::MSG, 4, {0, 0xA4, 4, 0});
  host.fault_ = Fault::Slow;
  host.slow_ms = 450;
  const std::size_t first = host.emitted();
  const auto start = std::chrono::steady_clock::now();
  hid.on_packet(apdu);
  hid.on_packet(init_packet(other, ch::CANCEL, 0));  // another channel's CANCEL stops nothing
  int keepalives = 0;
  auto answer = host.next(&keepalives);
  ASSERT_TRUE(answer);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  EXPECT_EQ(cid_of(*answer), cid);
  EXPECT_EQ(Bytes(answer->begin() + 4, answer->begin() + 9), Bytes({0x83, 0, 2, 0x90, 0x00}));
  EXPECT_GE(keepalives, 3);  // at 0, 100, 200, ... ms; a loaded machine may fit fewer in
  EXPECT_LE(keepalives, 6);
  {
    std::lock_guard lk(host.m);
    std::optional<std::chrono::steady_clock::time_point> prev;
    for (std::size_t i = first; i < host.out.size(); ++i) {
      const Packet& p = host.out[i];
      if (p[4] != (0x80 | ch::KEEPALIVE)) continue;
      EXPECT_EQ(cid_of(p), cid);
      EXPECT_EQ(Bytes(p.begin() + 5, p.begin() + 8), Bytes({0, 1, 1}));  // one byte: PROCESSING
      if (prev) {
        EXPECT_GE(host.at[i] - *prev, std::chrono::milliseconds(80));
        EXPECT_LE(host.at[i] - *prev, std::chrono::milliseconds(400));
      }
      prev = host.at[i];
    }
  }

  // CANCEL on the request's channel: the keep-alives stop and the answer never comes.
  host.slow_ms = 3000;
  hid.on_packet(apdu);
  ASSERT_TRUE(host.more_keepalives(2));
  hid.on_packet(init_packet(cid, ch::CANCEL, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::size_t after_cancel = host.emitted();
  EXPECT_FALSE(host.next(nullptr, 400));
  EXPECT_EQ(host.emitted(), after_cancel);
  EXPECT_EQ(host.cancels, 2);
  {
    std::lock_guard lk(host.m);
    EXPECT_EQ(host.apdus.size(), 2u);  // the card saw both; only the first was answered
  }
  // The channel is free again; a cancelled CTAP2 request ends with KEEPALIVE_CANCEL.
  hid.on_packet(init_packet(cid, ch::CBOR, 1, {0x04}));
  ASSERT_TRUE(host.more_keepalives(1));
  hid.on_packet(init_packet(cid, ch::CANCEL, 0));
  auto cbor = host.next();
  ASSERT_TRUE(cbor);
  EXPECT_EQ(Bytes(cbor->begin() + 4, cbor->begin() + 8), Bytes({0x90, 0, 1, 0x2D}));
}

}  // namespace
