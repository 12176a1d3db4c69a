/*
 * Drives CtapHidDevice over a fake connection and checks the packets it writes, the answers it
 * puts together and the ways it fails. Connection and test share one Script: written packets are
 * logged there, queued packets are handed out from there, and hooks run on a write or on an idle
 * wait. Constructing a device already runs the INIT handshake, so a Fixture answers that first and
 * then clears the log and the hook; a test queues the key's packets before it makes its call. The
 * last tests put such connections behind a fake backend to check listing and opening.
 */
#include "fido2/hid/device.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "base/console.hpp"

namespace varkel::fido2::hid {
namespace {

// The channel the fake key hands out. Its four different bytes expose a wrong byte order, and CID
// + 1 and CID - 1 serve as other programs' channels.
constexpr std::uint32_t CID = 0x01020304;

// Highest byte first: 0x01020304 is appended as 01 02 03 04.
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Seven header bytes: channel, command with its high bit set (0x90 for command 0x10), and the
// length in two bytes, high byte first. The length is passed apart from the payload so that a
// packet can announce more than it carries, such as 100 bytes with 57 present. Short packets are
// filled with zeros, but a payload longer than the size is not cut.
Bytes init_packet(std::uint32_t cid, std::uint8_t cmd, std::size_t bcnt, const Bytes& payload = {},
                  std::size_t size = 64) {
  Bytes p;
  put32(p, cid);
  p.push_back(cmd);
  p.push_back(static_cast<std::uint8_t>(bcnt >> 8));
  p.push_back(static_cast<std::uint8_t>(bcnt));
  p.insert(p.end(), payload.begin(), payload.end());
  if (p.size() < size) p.resize(size, 0);
  return p;
}

// The header is five bytes, with a sequence number in place of command and length, so a 64-byte
// packet carries 59 bytes of payload against 57 in the first one.
Bytes cont_packet(std::uint32_t cid, std::uint8_t seq, const Bytes& payload = {}, std::size_t size = 64) {
  Bytes p;
  put32(p, cid);
  p.push_back(seq);
  p.insert(p.end(), payload.begin(), payload.end());
  if (p.size() < size) p.resize(size, 0);
  return p;
}

// Counts up from 1, so that lost, repeated or swapped pieces show; the byte at index 255 wraps to
// 0.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  return b;
}

// What the fake key does: the packets it has written to us and the ones it will send.
struct Script {
  std::vector<Bytes> written;
  std::deque<Bytes> to_read;
  // Called for each written packet; the default answers INIT.
  std::function<void(const Bytes&, Script&)> on_write;
  // Called when the host waits and nothing is queued; may queue more or interrupt.
  std::function<void(Script&)> on_idle;
  // Counts waits that found nothing queued. FakeConnection gives up above 50, and a hook may reset
  // the count to go on longer.
  std::size_t idle_polls = 0;
  std::size_t packet_size = 64;
  Bytes init_request;  // INIT payload gathered so far
  bool closed = false;
  // Tells a single close from a repeated one, which the closed flag cannot.
  int close_count = 0;
};

// Shares the Script with the test, which can therefore still inspect it after the device has
// destroyed the connection.
class FakeConnection : public CtapHidConnection {
 public:
  explicit FakeConnection(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Bytes read_packet() override {
    // The device has to wait for a packet before it reads; a read with nothing queued ends the
    // test as a logic_error.
    if (s_->to_read.empty()) throw std::logic_error("fake key: read without a packet");
    Bytes p = s_->to_read.front();
    s_->to_read.pop_front();
    return p;
  }
  void write_packet(std::span<const std::uint8_t> data) override {
    s_->written.emplace_back(data.begin(), data.end());
    // The hook runs inside the write, so its answer is queued before the host starts to wait.
    if (s_->on_write) s_->on_write(s_->written.back(), *s_);
  }
  void close() override {
    s_->closed = true;
    ++s_->close_count;
  }
  bool wait_readable(int) override {
    if (!s_->to_read.empty()) return true;
    ++s_->idle_polls;
    // The hook runs before the limit is checked and before the result is worked out, so it can
    // reset the count, and a packet it queues makes this same wait succeed.
    if (s_->on_idle) s_->on_idle(*s_);
    if (s_->idle_polls > 50) throw std::logic_error("fake key: host waits forever");
    return !s_->to_read.empty();
  }

 private:
  std::shared_ptr<Script> s_;
};

// A whole message cut into packets of the given size.
std::vector<Bytes> frame(std::uint32_t cid, std::uint8_t cmd, const Bytes& payload, std::size_t size) {
  std::vector<Bytes> out;
  // The first packet holds size - 7 bytes of payload and the following ones size - 5. With 8-byte
  // packets a 17-byte INIT answer is sent as 1 byte, then five times 3, then 1: seven packets.
  std::size_t n = std::min(size - 7, payload.size());
  out.push_back(init_packet(cid, cmd, payload.size(),
                            Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n)), size));
  // Does not run for a payload that fits the first packet, an empty one included, which still
  // gives one packet.
  for (std::uint8_t seq = 0; n < payload.size(); ++seq) {
    const std::size_t k = std::min(size - 5, payload.size() - n);
    out.push_back(cont_packet(
        cid, seq,
        Bytes(payload.begin() + static_cast<std::ptrdiff_t>(n), payload.begin() + static_cast<std::ptrdiff_t>(n + k)),
        size));
    n += k;
  }
  return out;
}

// The full payload is 17 bytes: the nonce (8), the new channel (4), the protocol version, three
// bytes of device version and the capabilities. A smaller len cuts it from the end: 12 keeps nonce
// and channel, 4 keeps half a nonce. The nonce is taken from the request's first packet, so the
// request must be at least 15 bytes long.
Bytes init_answer(const Bytes& request, std::size_t len = 17) {
  Bytes payload(request.begin() + 7, request.begin() + 15);  // nonce
  put32(payload, CID);
  for (std::uint8_t b : {2, 5, 4, 1, 0x05}) payload.push_back(b);
  payload.resize(len);
  return init_packet(0xFFFFFFFF, 0x86, payload.size(), payload);
}

// Answers INIT whatever the packet size, once the 8-byte nonce is complete.
void answer_init(const Bytes& written, Script& s) {
  // The command byte starts the collection afresh behind the 7-byte header; other packets count as
  // continuations and add what follows their 5-byte header.
  if (written[4] == 0x86) {
    s.init_request.assign(written.begin() + 7, written.end());
  } else {
    s.init_request.insert(s.init_request.end(), written.begin() + 5, written.end());
  }
  // With 8-byte packets the count goes 1, 4, 7, 10, so the answer comes after the fourth packet.
  // The two bytes beyond the nonce are padding and are left out below.
  if (s.init_request.size() < 8) return;
  Bytes payload(s.init_request.begin(), s.init_request.begin() + 8);
  put32(payload, CID);
  for (std::uint8_t b : {2, 5, 4, 1, 0x05}) payload.push_back(b);
  for (auto& p : frame(0xFFFFFFFF, 0x86, payload, s.packet_size)) s.to_read.push_back(p);
}

HidDescriptor descriptor(std::uint64_t size = 64) {
  return HidDescriptor{"/dev/fake", 0x3D1A, 0x0853, size, size, "Key", std::nullopt};
}

// Gives a test a device that is already connected, and the Script behind it.
struct Fixture {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<CtapHidDevice> device;
  explicit Fixture(std::uint64_t size = 64) {
    // Size and hook must be in place before the device is created, because its constructor sends
    // INIT and waits for the answer.
    script->packet_size = size;
    script->on_write = answer_init;
    device = std::make_unique<CtapHidDevice>(descriptor(size), std::make_unique<FakeConnection>(script));
    // From here on the log starts with the test's own first packet, and without the hook later
    // writes are not taken for parts of an INIT request.
    script->written.clear();
    script->on_write = nullptr;
  }
};

// The text of a CTAP error or of a Failure. The logic_error that FakeConnection throws for a wrong
// read or an endless wait is not caught, so it cannot pass for an expected failure.
std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const CtapError& e) {
    return std::string("CtapError ") + e.code().text();
  } catch (const Failure& e) {
    return e.what();
  }
  return "<none>";
}

TEST(CtapHidDevice, InitHandshake) {
  auto script = std::make_shared<Script>();
  script->on_write = answer_init;
  CtapHidDevice dev(descriptor(), std::make_unique<FakeConnection>(script));
  ASSERT_EQ(script->written.size(), 1u);
  const Bytes& req = script->written[0];
  ASSERT_EQ(req.size(), 64u);
  // The handshake goes out on the broadcast channel FFFFFFFF, since the device has no channel yet,
  // and announces the 8 bytes of the nonce.
  EXPECT_EQ(Bytes(req.begin(), req.begin() + 7), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x00, 0x08}));
  // 7 bytes of header and 8 of nonce leave 49 bytes of the packet, which must be zero.
  EXPECT_EQ(Bytes(req.begin() + 15, req.end()), Bytes(49, 0));
  EXPECT_EQ(dev.channel_id(), CID);
  EXPECT_EQ(dev.version(), 2);
  EXPECT_EQ(dev.device_version(), (std::array<std::uint8_t, 3>{5, 4, 1}));
  // 0x05 is the bit for wink (1) plus the one for CBOR (4); the NMSG bit (8) is not set.
  EXPECT_EQ(dev.capabilities(), 0x05);
  EXPECT_TRUE(supported(CAPABILITY::CBOR, dev.capabilities()));
  EXPECT_FALSE(supported(CAPABILITY::NMSG, dev.capabilities()));
  EXPECT_EQ(dev.product_name(), "Key");
  EXPECT_EQ(dev.repr(), "CtapHidDevice(/dev/fake)");
}

// The nonce is compared before the length is checked: four bytes fail as a wrong nonce, while
// twelve bytes match the nonce and then lack the version fields.
TEST(CtapHidDevice, BadInitAnswersFailAndCloseTheConnection) {
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes&)> answer;
    const char* failure;
  };
  const Case cases[] = {
      {"twelve bytes", [](const Bytes& r) { return init_answer(r, 12); }, "INIT answer too short"},
      {"four bytes", [](const Bytes& r) { return init_answer(r, 4); }, "Wrong nonce"},
      {"three-byte packet",
       [](const Bytes&) {
         return Bytes{0xFF, 0xFF, 0xFF};
       },
       "Malformed CTAPHID packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    script->on_write = [&](const Bytes& w, Script& s) { s.to_read.push_back(c.answer(w)); };
    EXPECT_EQ(failure_of([&] { CtapHidDevice(descriptor(), std::make_unique<FakeConnection>(script)); }), c.failure);
    // When the constructor throws there is no device left to close, so the connection has to be
    // closed on the way out.
    EXPECT_TRUE(script->closed);
  }
}

// Other programs talk to the same key: their INIT answers (another nonce) and their channels'
// packets reach every open handle, and the handshake waits for its own answer.
TEST(CtapHidDevice, InitSkipsOtherProgramsAnswers) {
  auto script = std::make_shared<Script>();
  script->on_write = [](const Bytes& w, Script& s) {
    Bytes theirs = init_answer(w);
    // Byte 7 is the first byte of the nonce, right after the header; the rest of the answer stays
    // valid.
    theirs[7] ^= 0xFF;
    s.to_read.push_back(theirs);
    s.to_read.push_back(init_packet(0x0A0B0C0D, 0x90, 1, {0x00}));
    // Announces 70 bytes, 57 here and 13 in the continuation. The handshake has to step over both
    // packets on the broadcast channel it is listening to itself.
    Bytes long_theirs = init_packet(0xFFFFFFFF, 0x86, 70, pattern(57));  // in two packets
    s.to_read.push_back(long_theirs);
    s.to_read.push_back(cont_packet(0xFFFFFFFF, 0, pattern(13)));
    s.to_read.push_back(init_answer(w));
  };
  CtapHidDevice dev(descriptor(), std::make_unique<FakeConnection>(script));
  EXPECT_EQ(dev.channel_id(), CID);
  EXPECT_EQ(dev.capabilities(), 0x05);
  // The queue is used up to the last packet, our own answer, and the single written packet shows
  // that INIT was not sent again.
  EXPECT_TRUE(script->to_read.empty());
  EXPECT_EQ(script->written.size(), 1u);
}

TEST(CtapHidDevice, RefusesUnusableReportSizes) {
  // Size 0 holds nothing, 7 holds the header but no payload, and 2^40 is far beyond a real report.
  // They are refused before the handshake, so nothing is written.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{1} << 40}) {
    auto script = std::make_shared<Script>();
    EXPECT_EQ(failure_of([&] { CtapHidDevice(descriptor(size), std::make_unique<FakeConnection>(script)); }),
              "Unsupported HID report size");
    EXPECT_TRUE(script->written.empty());
  }
}

TEST(CtapHidDevice, FramesPayloadsAtPacketBoundaries) {
  struct Case {
    std::size_t payload;
    std::size_t packets;
  };
  // The counts change where a packet is full: 57 bytes fit the first, 57 + 59 = 116 fit two, and
  // one byte more needs a third. 7609 is 57 + 128 * 59, which uses the sequence numbers 0 to 127
  // once each.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{57, 1}, Case{58, 2}, Case{116, 2}, Case{117, 3}, Case{7609, 129}}) {
    SCOPED_TRACE(c.payload);
    Fixture f;
    const Bytes data = pattern(c.payload);
    // An empty answer, queued beforehand so that the call can return; the test is about what was
    // written.
    f.script->to_read.push_back(init_packet(CID, 0x90, 0));
    f.device->call(CTAPHID::CBOR, data);
    const auto& w = f.script->written;
    ASSERT_EQ(w.size(), c.packets);
    EXPECT_EQ(Bytes(w[0].begin(), w[0].begin() + 7),
              (Bytes{0x01, 0x02, 0x03, 0x04, 0x90, static_cast<std::uint8_t>(c.payload >> 8),
                     static_cast<std::uint8_t>(c.payload)}));
    Bytes joined(w[0].begin() + 7, w[0].end());
    for (std::size_t i = 1; i < w.size(); ++i) {
      ASSERT_EQ(w[i].size(), 64u);
      EXPECT_EQ(Bytes(w[i].begin(), w[i].begin() + 4), (Bytes{1, 2, 3, 4}));
      // Numbering starts at 0 with the second packet, so packet i carries i - 1.
      EXPECT_EQ(w[i][4], static_cast<std::uint8_t>((i - 1) & 0x7F));
      joined.insert(joined.end(), w[i].begin() + 5, w[i].end());
    }
    ASSERT_GE(joined.size(), data.size());
    EXPECT_EQ(Bytes(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(data.size())), data);
    // What is left in the last packet after the data must be zeros and not remains of an earlier
    // packet.
    EXPECT_EQ(Bytes(joined.begin() + static_cast<std::ptrdiff_t>(data.size()), joined.end()),
              Bytes(joined.size() - data.size(), 0));
  }
}

TEST(CtapHidDevice, EmptyWinkIsOneZeroPaddedPacket) {
  Fixture f;
  f.script->to_read.push_back(init_packet(CID, 0x88, 0));
  f.device->wink();
  ASSERT_EQ(f.script->written.size(), 1u);
  EXPECT_EQ(f.script->written[0], init_packet(CID, 0x88, 0));
}

TEST(CtapHidDevice, OversizedPayloadFailsBeforeWriting) {
  Fixture f;
  // The length field has 16 bits, so 65536 would be announced as 0. The check has to come before
  // the first packet goes out.
  EXPECT_THROW(f.device->call(CTAPHID::CBOR, Bytes(65536)), Failure);
  EXPECT_TRUE(f.script->written.empty());
}

TEST(CtapHidDevice, ReassemblesAnswers) {
  {
    Fixture f;
    // The announced length decides: with 0 the two bytes behind the header are padding and not
    // part of the answer.
    f.script->to_read.push_back(init_packet(CID, 0x90, 0, {0xAA, 0xBB}));
    EXPECT_EQ(f.device->call(0x10), Bytes{});
  }
  {
    Fixture f;
    const Bytes answer = pattern(100);
    // 100 bytes are 57 in this packet and 43 in the continuation, whose zero filling must not end
    // up in the answer.
    f.script->to_read.push_back(init_packet(CID, 0x90, 100, Bytes(answer.begin(), answer.begin() + 57)));
    f.script->to_read.push_back(cont_packet(CID, 0, Bytes(answer.begin() + 57, answer.end())));
    EXPECT_EQ(f.device->call(0x10), answer);
  }
  {
    Fixture f;  // ping echoes its default payload
    f.script->on_write = [](const Bytes& w, Script& s) {
      s.to_read.push_back(init_packet(CID, 0x81, 10, Bytes(w.begin() + 7, w.begin() + 17)));
    };
    const Bytes hello(CtapHidDevice::HELLO.begin(), CtapHidDevice::HELLO.end());
    EXPECT_EQ(f.device->ping(), hello);
  }
}

// Packets of other channels are skipped wherever they come, and keep-alives on them are not
// ours; the answer on our channel arrives whole.
TEST(CtapHidDevice, SkipsOtherChannelsPackets) {
  Fixture f;
  const Bytes answer = pattern(100);
  // The foreign packets include one on CID - 1 with sequence number 0, just the number the device
  // expects next. Without a look at the channel it would be taken as our continuation.
  for (const auto& p : std::vector<Bytes>{
           init_packet(CID + 1, 0xBB, 1, {2}),
           init_packet(CID + 1, 0x90, 100, pattern(57)),
           init_packet(CID, 0x90, 100, Bytes(answer.begin(), answer.begin() + 57)),
           cont_packet(CID + 1, 5),
           init_packet(0xFFFFFFFF, 0x86, 17, pattern(17)),
           cont_packet(CID - 1, 0),
           cont_packet(CID, 0, Bytes(answer.begin() + 57, answer.end())),
       }) {
    f.script->to_read.push_back(p);
  }
  std::vector<std::uint8_t> keepalives;
  EXPECT_EQ(f.device->call(0x10, Bytes{0x04}, nullptr, [&](std::uint8_t st) { keepalives.push_back(st); }), answer);
  EXPECT_TRUE(keepalives.empty());
  EXPECT_TRUE(f.script->to_read.empty());
}

// Other programs' traffic does not keep a silent key's exchange alive.
TEST(CtapHidDevice, OtherChannelsTrafficDoesNotHideASilentKey) {
  Fixture f;
  // Queues a foreign keep-alive about every 20 ms and resets the idle count, so that
  // FakeConnection's own limit does not end the wait first.
  f.script->on_idle = [](Script& s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.to_read.push_back(init_packet(CID + 1, 0xBB, 1, {1}));
    s.idle_polls = 0;
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of([&] { f.device->call(0x10, Bytes{0x04}); }), "The key stopped answering.");
  // The limit runs in real time, so this test takes at least SILENCE_LIMIT_MS.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(CtapHidDevice::SILENCE_LIMIT_MS));
}

// Once an answer has begun, a packet on our channel must carry the next sequence number, so a
// keep-alive in its midst fails like a skipped number. Before that, a packet that is neither the
// answer, a keep-alive nor an error counts as an invalid command, a stray continuation included.
// Packets too short for their header or their one announced byte are malformed.
TEST(CtapHidDevice, RejectsOutOfOrderAndMalformedPackets) {
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    const char* failure;
  };
  const Case cases[] = {
      {"sequence skips", {init_packet(CID, 0x90, 120), cont_packet(CID, 1)}, "Wrong sequence number"},
      {"sequence repeats",
       {init_packet(CID, 0x90, 200), cont_packet(CID, 0), cont_packet(CID, 0)},
       "Wrong sequence number"},
      {"keep-alive mid-answer", {init_packet(CID, 0x90, 100), init_packet(CID, 0xBB, 1, {2})}, "Wrong sequence number"},
      {"error packet", {init_packet(CID, 0xBF, 1, {0x0B})}, "CtapError 0x0B - INVALID_CHANNEL"},
      {"busy", {init_packet(CID, 0xBF, 1, {0x06})}, "CtapError 0x06 - CHANNEL_BUSY"},
      {"unknown error", {init_packet(CID, 0xBF, 1, {0x99})}, "CtapError 0x99 - UNKNOWN"},
      {"unexpected command", {init_packet(CID, 0x83, 0)}, "CtapError 0x01 - INVALID_COMMAND"},
      {"left-over continuation", {cont_packet(CID, 0)}, "CtapError 0x01 - INVALID_COMMAND"},
      {"three-byte packet", {Bytes{1, 2, 3}}, "Malformed CTAPHID packet"},
      {"our continuation out of order among others",
       {init_packet(CID, 0x90, 120), cont_packet(CID + 1, 0), cont_packet(CID, 1)},
       "Wrong sequence number"},
      {"header cut short", {Bytes{1, 2, 3, 4, 0x90, 0}}, "Malformed CTAPHID packet"},
      {"error without code", {Bytes{1, 2, 3, 4, 0xBF, 0, 1}}, "Malformed CTAPHID packet"},
      {"keep-alive without status", {Bytes{1, 2, 3, 4, 0xBB, 0, 1}}, "Malformed CTAPHID packet"},
      {"continuation cut short", {init_packet(CID, 0x90, 100), Bytes{1, 2, 3, 4}}, "Malformed CTAPHID packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& p : c.packets) f.script->to_read.push_back(p);
    EXPECT_EQ(failure_of([&] { f.device->call(0x10, Bytes{0x04}); }), c.failure);
  }
  Fixture f;
  // The key's code is passed on as a number even when it has no name.
  f.script->to_read.push_back(init_packet(CID, 0xBF, 1, {0x99}));
  try {
    f.device->call(0x10);
    FAIL();
  } catch (const CtapError& e) {
    EXPECT_FALSE(e.code().is_member());
    EXPECT_EQ(e.code(), 0x99);
    EXPECT_EQ(e.code().name(), "UNKNOWN_ERR");
  }
}

TEST(CtapHidDevice, ShortAndLongReportsAreBounded) {
  // Reports longer than the descriptor says are taken as they come.
  Fixture f;
  const Bytes answer = pattern(80);
  // A report of 100 bytes where the descriptor says 64: the 80 bytes of the answer are taken from
  // this one packet.
  f.script->to_read.push_back(init_packet(CID, 0x90, 80, answer, 100));
  EXPECT_EQ(f.device->call(0x10), answer);
  // A long answer from a key whose reports are 8 bytes.
  Fixture small(8);
  small.script->to_read.push_back(init_packet(CID, 0x90, 4, {9}, 8));
  small.script->to_read.push_back(cont_packet(CID, 0, {8, 7}, 8));
  // The first packet brings one byte and the continuation three. The final 0 is the zero that
  // filled up the packet, and it belongs to the answer because four bytes were announced.
  EXPECT_EQ(small.device->call(0x10), (Bytes{9, 8, 7, 0}));
}

// The callback runs when a status differs from the one before it, so 2, 2, 2, 1 gives two calls,
// while a status that returns after another, as in 1, 2, 1, 1, is reported again.
TEST(CtapHidDevice, KeepaliveCallbackOncePerRunOfStatus) {
  struct Case {
    std::vector<std::uint8_t> statuses;
    std::vector<std::uint8_t> calls;
  };
  const Case cases[] = {
      {{2, 2, 2, 1}, {2, 1}},
      {{5}, {5}},
      {{1, 2, 1, 1}, {1, 2, 1}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    for (auto s : c.statuses) f.script->to_read.push_back(init_packet(CID, 0xBB, 1, {s}));
    f.script->to_read.push_back(init_packet(CID, 0x90, 1, {0x00}));
    std::vector<std::uint8_t> seen;
    EXPECT_EQ(f.device->call(0x10, {}, nullptr, [&](std::uint8_t s) { seen.push_back(s); }), Bytes{0});
    EXPECT_EQ(seen, c.calls);
  }
  EXPECT_EQ(static_cast<std::uint8_t>(STATUS::UPNEEDED), 2);
  Fixture quiet;  // without a callback keep-alives are dropped
  quiet.script->to_read.push_back(init_packet(CID, 0xBB, 1, {2}));
  quiet.script->to_read.push_back(init_packet(CID, 0x90, 0));
  EXPECT_EQ(quiet.device->call(0x10), Bytes{});
}

TEST(CtapHidDevice, CancelFlagSendsOneCancelBeforeEachRead) {
  Fixture f;
  CancelEvent cancel{true};
  f.script->to_read.push_back(init_packet(CID, 0xBB, 1, {2}));
  f.script->to_read.push_back(init_packet(CID, 0xBB, 1, {2}));
  f.script->to_read.push_back(init_packet(CID, 0xBF, 1, {0x2D}));
  EXPECT_EQ(failure_of([&] { f.device->call(0x10, Bytes{1}, &cancel); }), "CtapError 0x2D - KEEPALIVE_CANCEL");
  // The request and three cancels, one before each of the three packets read. The flag is set from
  // the start, and the exchange still goes on until the key itself answers with an error.
  ASSERT_EQ(f.script->written.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(f.script->written[i], init_packet(CID, 0x91, 0));
}

TEST(CtapHidDevice, ConsoleInterruptWhileWaitingCancelsAndPropagates) {
  Fixture f;
  // The answer stops half-way; the user presses Ctrl-C while the host waits.
  f.script->to_read.push_back(init_packet(CID, 0x90, 100, pattern(57)));
  // The third idle wait raises the interrupt flag, as a key press during the wait would.
  f.script->on_idle = [](Script& s) {
    if (s.idle_polls == 3) console::set_interrupt_requested(true);
  };
  // The flag is global, so it is cleared before the call and again after it, or a left-over
  // interrupt would end a later test.
  console::set_interrupt_requested(false);
  EXPECT_THROW(f.device->call(0x10), KeyboardInterrupt);
  console::set_interrupt_requested(false);
  ASSERT_EQ(f.script->written.size(), 2u);
  EXPECT_EQ(f.script->written[1], init_packet(CID, 0x91, 0));
  // The interrupt is noticed right after the wait in which it was raised, without a fourth one.
  EXPECT_EQ(f.script->idle_polls, 3u);
}

TEST(CtapHidDevice, CloseIsIdempotentAndEndsUse) {
  auto script = std::make_shared<Script>();
  {
    Fixture f;
    // Keeps the Script beyond the Fixture, so that the close count can be read after the device is
    // gone.
    script = f.script;
    f.device->close();
    f.device->close();
    EXPECT_EQ(script->close_count, 1);
    EXPECT_THROW(f.device->call(0x10), Failure);
  }
  // The destructor ran after an explicit close and did not close the connection again.
  EXPECT_EQ(script->close_count, 1);
  {
    Fixture f;
    script = f.script;
  }
  EXPECT_EQ(script->close_count, 1);  // the destructor closes
}

// A backend over scripted fake keys; opening the path "broken" fails.
class FakeBackend : public HidBackend {
 public:
  std::vector<HidDescriptor> descriptors;
  std::vector<std::string> opened;
  int listed = 0;
  std::vector<HidDescriptor> list_descriptors() override {
    ++listed;
    return descriptors;
  }
  HidDescriptor get_descriptor(const std::string& path) override {
    for (const auto& d : descriptors) {
      if (d.path == path) return d;
    }
    throw NotFidoDevice();
  }
  std::unique_ptr<CtapHidConnection> open_connection(const HidDescriptor& d) override {
    // Noted before the failure, so a path that could not be opened shows up in the log as well.
    opened.push_back(d.path);
    if (d.path == "broken") throw std::system_error(std::make_error_code(std::errc::permission_denied), d.path);
    // Each connection gets a Script of its own that answers the handshake, so a device can be
    // constructed on it.
    auto script = std::make_shared<Script>();
    script->on_write = answer_init;
    scripts.push_back(script);
    return std::make_unique<FakeConnection>(script);
  }
  std::vector<std::shared_ptr<Script>> scripts;
};

// Installs the backend for the length of a test and takes it out again, even when an ASSERT leaves
// the test early. Only a pointer is handed over, so the backend is declared first and outlives
// this object.
struct InstalledBackend {
  explicit InstalledBackend(HidBackend& b) { set_hid_backend(&b); }
  ~InstalledBackend() { set_hid_backend(nullptr); }
};

HidDescriptor at(const char* path) { return HidDescriptor{path, 0x3D1A, 0x0853, 64, 64, std::nullopt, std::nullopt}; }

TEST(DeviceList, OpensLazilyAndStopsAtTheFirstFailure) {
  FakeBackend backend;
  backend.descriptors = {at("a"), at("broken"), at("c")};
  InstalledBackend installed(backend);
  DeviceList devices = list_devices();
  // Asking for the list does not touch the backend yet; the keys are listed and opened as next()
  // is called.
  EXPECT_EQ(backend.listed, 0);
  auto first = devices.next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->descriptor().path, "a");
  EXPECT_EQ(first->channel_id(), CID);
  EXPECT_EQ(backend.opened, std::vector<std::string>{"a"});
  EXPECT_THROW(devices.next(), std::system_error);
  // The key at "c" is not tried after the failure, as the log of opened paths confirms.
  EXPECT_EQ(devices.next(), nullptr);  // the sequence ended with the failure
  EXPECT_EQ(backend.opened, (std::vector<std::string>{"a", "broken"}));
  EXPECT_FALSE(backend.scripts[0]->closed);  // what was produced stays open
  // The three calls to next() shared one listing.
  EXPECT_EQ(backend.listed, 1);

  backend.descriptors = {at("a"), at("c")};
  DeviceList all = CtapHidDevice::list_devices();
  std::vector<std::string> paths;
  while (auto d = all.next()) paths.push_back(d->descriptor().path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "c"}));
}

// The path is looked up through the backend's get_descriptor, whose NotFidoDevice for an unknown
// path reaches the caller unchanged.
TEST(DeviceList, OpenDeviceByPath) {
  FakeBackend backend;
  backend.descriptors = {at("a"), at("c")};
  InstalledBackend installed(backend);
  EXPECT_EQ(open_device("c")->descriptor().path, "c");
  EXPECT_THROW(open_device("zzz"), NotFidoDevice);
  EXPECT_EQ(list_descriptors().size(), 2u);
}

}  // namespace
}  // namespace varkel::fido2::hid
