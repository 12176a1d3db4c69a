#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "channel/apdu.hpp"
#include "channel/definition.hpp"
#include "channel/vq_hid.hpp"
#include "base/console.hpp"
#include "base/logger.hpp"
#include "unit/channel/fake_key.hpp"

namespace varkel {
namespace {

using test::FakeBackends;
using test::FakeClock;
using test::FakeHidState;
using test::frame_reply;
using test::KeyScript;
using test::make_key;

// Each test gets a new fixture, so scripts and recorded traffic do not carry over. Tests shape the
// key at two levels: ks.apdu_handler answers whole APDUs, while replacing state->on_message
// controls the raw reports.
class HidChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    be.hid_api.polls = {{test::fido_record()}};
    state = make_key(ks);
    // The path ties the enumerated FIDO record to this key. The test keeps the same shared state,
    // so changes made after opening still reach the channel.
    be.hid_api.keys["/dev/hidraw0"] = state;
  }
  // Finds and opens the FIDO interface, then forgets what INIT wrote.
  void open_key() {
    ASSERT_EQ(hid.find().size(), 1u);
    ASSERT_TRUE(hid.open());
    // Without these resets the INIT request would be written[0], and the reads and enumeration
    // waits of opening would be added to the test's own.
    state->written.clear();
    state->reads = 0;
    clock.waits_ms.clear();
  }

  FakeBackends be;
  FakeClock clock;
  // Built from be and clock, so it must stay declared after both: members are constructed in
  // declaration order.
  VQ_HID hid{&be, clock.sleeper()};
  KeyScript ks;
  std::shared_ptr<FakeHidState> state;
};

TEST_F(HidChannel, InitUsesBroadcastAndKeepsKeyByteOrder) {
  open_key();
  EXPECT_EQ(ks.init_channel, 0xFFFFFFFFu);
  EXPECT_EQ(ks.init_nonce, (ByteVec{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  // The key's channel bytes 01 02 03 04 are held as a little-endian number. Writing that number
  // back in the same order returns the original bytes, as the request below shows.
  EXPECT_EQ(hid.channelId, 0x04030201u);
  // CTAPHID MSG is command 0x03; the set top bit, 0x80, marks the first packet of a message.
  EXPECT_EQ(hid.cmdTpe, 0x83);
  hid.sendApdu("00A40400");
  ASSERT_EQ(state->written.size(), 1u);
  const ByteVec& r = state->written[0];
  // Index 0 is the HID report number, so the channel takes bytes 1 to 4 and the command byte 5.
  EXPECT_EQ(ByteVec(r.begin() + 1, r.begin() + 5), (ByteVec{0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(r[5], 0x83);
}

TEST_F(HidChannel, RequestFramingAtReportBoundaries) {
  open_key();
  struct Case {
    std::size_t apdu_len;
    std::size_t reports;
  };
  // The lengths sit on either side of each report limit. A first packet has 7 header bytes and
  // room for 57 data bytes, a continuation has 5 and room for 59. So 57 + 59 = 116 bytes fill two
  // reports and byte 117 needs a third. An empty APDU writes nothing.
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{57, 1}, Case{58, 2}, Case{116, 2}, Case{117, 3}}) {
    SCOPED_TRACE(c.apdu_len);
    state->written.clear();
    ByteVec apdu(c.apdu_len);
    // Values run from 1 to at most 117, so no data byte is zero and none can be mistaken for
    // padding.
    for (std::size_t i = 0; i < apdu.size(); ++i) apdu[i] = static_cast<std::uint8_t>(i + 1);
    hid.sendApdu(to_hex(apdu));
    ASSERT_EQ(state->written.size(), c.reports);
    ByteVec sent;
    for (std::size_t i = 0; i < state->written.size(); ++i) {
      const ByteVec& r = state->written[i];
      // One report number byte in front of the 64-byte packet.
      ASSERT_EQ(r.size(), 65u);
      EXPECT_EQ(r[0], 0x00);
      if (i == 0) {
        EXPECT_EQ(r[5], 0x83);
        // The length is big-endian and counts the whole APDU, not this packet's share: 117 gives
        // 00 75.
        EXPECT_EQ(r[6] << 8 | r[7], static_cast<int>(c.apdu_len));
        sent.insert(sent.end(), r.begin() + 8, r.end());
      } else {
        EXPECT_EQ(r[5], i - 1);  // sequence numbers count from 0
        sent.insert(sent.end(), r.begin() + 6, r.end());
      }
    }
    if (c.reports == 0) continue;
    // The APDU, then zero padding to the end of the last report.
    EXPECT_EQ(ByteVec(sent.begin(), sent.begin() + static_cast<long>(c.apdu_len)), apdu);
    EXPECT_TRUE(std::all_of(sent.begin() + static_cast<long>(c.apdu_len), sent.end(), [](auto b) { return b == 0; }));
  }
  // 58 bytes: the second report carries one byte and 58 zeros.
  state->written.clear();
  hid.sendApdu(to_hex(ByteVec(58, 0xAB)));
  ASSERT_EQ(state->written.size(), 2u);
  EXPECT_EQ(state->written[1][6], 0xAB);
  EXPECT_EQ(std::count(state->written[1].begin() + 7, state->written[1].end(), 0), 58);
}

TEST_F(HidChannel, LongAnswerReassembledAcrossReports) {
  open_key();
  // With the status word the reply is 302 bytes: 57 in the first packet, 59 in each of four more,
  // and 9 in a sixth.
  ByteVec data(300);
  // The values repeat after 256 bytes, not after 59, so a lost or swapped continuation changes the
  // result.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  ks.apdu_handler = [&](const ByteVec&) {
    ByteVec r = data;
    r.insert(r.end(), {0x90, 0x00});
    return r;
  };
  const ApduResponse r = hid.sendApdu("00CB3FFF");
  EXPECT_EQ(r.sw, 0x9000u);
  EXPECT_EQ(r.data, data);
}

TEST_F(HidChannel, FollowUpsFor61And6C) {
  open_key();
  ks.apdu_handler = [&](const ByteVec& apdu) -> ByteVec {
    // First step of the chain: AA is kept, and 61 10 asks for a GET RESPONSE with Le 10. That one
    // returns BB and 6C 08, and the resend with Le 08 returns CC and 90 00. Data from all three
    // rounds is joined, while the status is the last one.
    if (apdu == ByteVec{0x00, 0xCA, 0x01, 0x02, 0x05, 0xEE}) return {0xAA, 0x61, 0x10};
    if (apdu == ByteVec{0x00, 0xC0, 0x00, 0x00, 0x10}) return {0xBB, 0x6C, 0x08};
    if (apdu == ByteVec{0x00, 0xC0, 0x00, 0x00, 0x08}) return {0xCC, 0x90, 0x00};
    // Any request other than the three expected ends the chain with an error status, so a wrong
    // follow-up shows in both sw and data.
    return {0x6F, 0x00};
  };
  const ApduResponse r = hid.sendApdu("00CA010205EE");
  EXPECT_EQ(r.sw, 0x9000u);
  EXPECT_EQ(r.data, (ByteVec{0xAA, 0xBB, 0xCC}));
  ASSERT_EQ(ks.apdus.size(), 3u);
  // 6C 08 resends the previous request's first four bytes with Le 08.
  EXPECT_EQ(ks.apdus[2], (ByteVec{0x00, 0xC0, 0x00, 0x00, 0x08}));
}

// The follow-up rounds of one opening are counted together, the channel's own and the
// GET RESPONSEs a layer above sends: once they are spent, a key that always has "one more
// byte" gets nothing more until the channel is opened again.
TEST_F(HidChannel, EndlessGetResponseChainIsCut) {
  open_key();
  ks.apdu_handler = [](const ByteVec&) { return ByteVec{0x5A, 0x61, 0x01}; };
  EXPECT_EQ(hid.sendApdu("00CA0000"), ApduResponse{});
  EXPECT_EQ(ks.apdus.size(), static_cast<std::size_t>(VQ_HID::MAX_FOLLOW_UPS + 1));
  // A layer above asking for the rest, again and again, reaches the key no more.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hid.sendApdu("00C0000000"), ApduResponse{});
  EXPECT_EQ(ks.apdus.size(), static_cast<std::size_t>(VQ_HID::MAX_FOLLOW_UPS + 1));
  // Other commands still go; a new opening has the whole allowance again.
  ks.apdu_handler = [](const ByteVec&) { return ByteVec{0x90, 0x00}; };
  EXPECT_EQ(hid.sendApdu("00A4040000").sw, 0x9000u);
  hid.close();
  ASSERT_TRUE(hid.open());
  ks.apdus.clear();
  ks.apdu_handler = [](const ByteVec& apdu) {
    return apdu[1] == 0xC0 ? ByteVec{0x5A, 0x90, 0x00} : ByteVec{0x5A, 0x61, 0x01};
  };
  EXPECT_EQ(hid.sendApdu("00CA0000"), (ApduResponse{{0x5A, 0x5A}, 0x9000}));
}

// A request whose answer is lost (here the read fails: the key left) is never sent again; when
// it may have changed the key's state, or belongs to a chain, the channel says so by raising.
TEST_F(HidChannel, LostAnswerRaisesForCommandsThatChangeTheKey) {
  struct Case {
    const char* apdu;
    bool raises;
  };
  for (const Case c : {Case{"000900001171030000057131323334353651046D61696C", true},  // PUT
                       Case{"00A20100065104006D61696C", true},                        // CALCULATE
                       Case{"10E7000000", true},                                      // a chained part
                       Case{"0017000000", false},                                     // LIST
                       Case{"0020008008313233343536FFFF", false}}) {                  // VERIFY
    SCOPED_TRACE(c.apdu);
    open_key();
    ASSERT_EQ(hid.sendApdu(APDU::bytes(0x00, 0xA4, 0x04, 0x00, from_hex(AID_OTP))).sw, 0x9000u);
    ks.apdus.clear();
    ks.apdu_handler = [&](const ByteVec&) {
      state->read_script = {-1};
      return ByteVec{0x90, 0x00};
    };
    if (c.raises) {
      EXPECT_THROW(hid.sendApdu(c.apdu), AnswerLost);
    } else {
      EXPECT_EQ(hid.sendApdu(c.apdu), ApduResponse{});
    }
    EXPECT_EQ(ks.apdus, std::vector<ByteVec>{from_hex(c.apdu)});
    ks.apdu_handler = [](const ByteVec&) { return ByteVec{0x90, 0x00}; };
    state->replies.clear();
    hid.close();
  }
}

// Rounds are bounded by the bytes they assemble too: a key that keeps sending full answers
// with "more to come" gives no answer once 64 KiB would be passed.
TEST_F(HidChannel, LongAnswerChainIsCutByItsSize) {
  open_key();
  ks.apdu_handler = [](const ByteVec&) {
    ByteVec r(257, 0x5A);  // 255 data bytes, then 61 FF
    r[255] = 0x61;
    r[256] = 0xFF;
    return r;
  };
  // Unlike the cut by rounds, this one drops the data and the status as well. The test relies on
  // MAX_FOLLOW_UPS being large enough not to end the chain first.
  EXPECT_EQ(hid.sendApdu("00CA0000"), ApduResponse{});
  // At 64 KiB, 65536 / 255 is 257 in whole numbers: 257 rounds make 65535 bytes and still fit, and
  // the 258th answer would pass the limit.
  EXPECT_EQ(ks.apdus.size(), MAX_ANSWER_BYTES / 255 + 1);
}

TEST_F(HidChannel, BrokenAnswers) {
  open_key();
  struct Case {
    const char* name;
    std::vector<ByteVec> replies;  // what the key sends back to the request
    // Results forced on the first reads: 0 is a timeout and -1 an error. Once the script is used
    // up, reads take the queued replies.
    std::deque<int> read_script;
    ApduResponse expected;
    // Shows which rule ended the exchange, since most failures return the same empty answer. Data
    // reports count towards the 149 tries, but a keep-alive leaves the full 149 after it, which
    // gives 150.
    int reads;
  };
  const std::uint32_t cid = 0x04030201;
  // 100 bytes fill two packets, but the header announces 4000, so the message stays incomplete
  // after both are read.
  std::vector<ByteVec> cut = frame_reply(cid, 0x83, ByteVec(100, 0x77), 4000);
  const std::vector<Case> cases = {
      {"silent key gives up after 149 reads", {}, {}, {}, 149},
      {"length 0 never completes", {frame_reply(cid, 0x83, ByteVec(57, 0x90), 0)[0]}, {}, {}, 149},
      {"length 1 has no status word", {frame_reply(cid, 0x83, ByteVec{0x01})[0]}, {}, {}, 1},
      {"a key that stops answering is given up", {frame_reply(cid, 0xBB, ByteVec{0x01})[0]}, {}, {}, 150},
      {"short reads are skipped",
       {ByteVec(8, 0x90), frame_reply(cid, 0x83, ByteVec{0x01, 0x90, 0x00})[0]},
       {},
       {{0x01}, 0x9000},
       2},
      {"timeouts are skipped", {frame_reply(cid, 0x83, ByteVec{0x90, 0x00})[0]}, {0, 0}, {{}, 0x9000}, 3},
      {"read error", {}, {-1}, {}, 1},
      {"announced length beyond the reports", cut, {}, {}, 149},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies left unread by one case would otherwise be taken as the answer to the next.
    state->replies.clear();
    state->reads = 0;
    state->read_script = c.read_script;
    const auto replies = c.replies;
    state->on_message = [replies](std::uint32_t, std::uint8_t, const ByteVec&) { return replies; };
    EXPECT_EQ(hid.sendApdu("00B00000"), c.expected);
    EXPECT_EQ(state->reads, c.reads);
  }
}

// The key's answer among what other programs on the same interface cause, and the key's own
// CTAPHID signals. Every case ends with the real answer, or with FFFF and a CANCEL.
TEST_F(HidChannel, OnlyOurAnswerCounts) {
  open_key();
  const std::uint32_t cid = 0x04030201;
  const ByteVec ok = {0x42, 0x90, 0x00};
  const ByteVec keepalive = frame_reply(cid, 0xBB, ByteVec{0x01})[0];
  // An INIT answer goes out on the broadcast channel, so each program on the interface sees it,
  // including those that did not ask.
  ByteVec other_init = frame_reply(0xFFFFFFFF, 0x86, ByteVec(17, 0xAB))[0];
  ByteVec long_answer(200, 0x55);
  long_answer.insert(long_answer.end(), {0x90, 0x00});
  std::vector<ByteVec> out_of_order = frame_reply(cid, 0x83, long_answer);
  // 202 bytes take four packets. After the swap, sequence number 1 arrives where 0 is due.
  std::swap(out_of_order[1], out_of_order[2]);
  struct Case {
    const char* name;
    std::vector<ByteVec> replies;
    ApduResponse expected;
    // Whether a CANCEL must follow the request. The error packet case has an empty answer yet
    // expects none, because the key has already ended that exchange itself.
    bool cancel;
  };
  const std::vector<Case> cases = {
      {"another channel's answer is ignored",
       {frame_reply(0x0A0B0C0D, 0x83, ByteVec{0x6A, 0x82})[0], frame_reply(cid, 0x83, ok)[0]},
       {{0x42}, 0x9000},
       false},
      {"another program's INIT answer is ignored",
       {other_init, frame_reply(cid, 0x83, ok)[0]},
       {{0x42}, 0x9000},
       false},
      {"keep-alives while the key works",
       {keepalive, keepalive, keepalive, frame_reply(cid, 0x83, ok)[0]},
       {{0x42}, 0x9000},
       false},
      {"an error packet ends the exchange", {frame_reply(cid, 0xBF, ByteVec{0x7F})[0]}, {}, false},
      {"continuations out of order", out_of_order, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->replies.clear();
    state->written.clear();
    const auto replies = c.replies;
    state->on_message = [replies](std::uint32_t, std::uint8_t, const ByteVec&) { return replies; };
    EXPECT_EQ(hid.sendApdu("00B00000"), c.expected);
    // The four-byte APDU fits one report, so a second report can only be the CANCEL.
    ASSERT_EQ(state->written.size(), c.cancel ? 2u : 1u);
    if (c.cancel) {
      const ByteVec& r = state->written[1];
      EXPECT_EQ(ByteVec(r.begin() + 1, r.begin() + 6), (ByteVec{0x01, 0x02, 0x03, 0x04, 0x91}));
    }
  }
}

// A key busy with another program's request refuses ours unread; it is sent again once free.
TEST_F(HidChannel, BusyKeyGetsTheRequestAgain) {
  open_key();
  const std::uint32_t cid = 0x04030201;
  int requests = 0;
  state->on_message = [&](std::uint32_t, std::uint8_t, const ByteVec&) {
    // Error code 0x06 is CTAPHID's "channel busy". The first two requests get it and the third is
    // answered, which makes two waits of 100 ms.
    if (++requests < 3) return std::vector<ByteVec>{frame_reply(cid, 0xBF, ByteVec{0x06})[0]};
    return frame_reply(cid, 0x83, ByteVec{0x42, 0x90, 0x00});
  };
  EXPECT_EQ(hid.sendApdu("00B00000"), (ApduResponse{{0x42}, 0x9000}));
  EXPECT_EQ(requests, 3);
  EXPECT_EQ(clock.waits_ms, (std::vector<long>{100, 100}));
}

TEST_F(HidChannel, OpeningIgnoresAnotherProgramsInitAnswer) {
  // Copied before the handler is replaced, so the wrapper can still produce the key's real INIT
  // answer. open_key is not used here because the wrapper must be in place before open.
  auto real = state->on_message;
  state->on_message = [real](std::uint32_t cid, std::uint8_t cmd, const ByteVec& payload) {
    // Queued ahead of the real answer. If it were accepted, the channel would become 0xABABABAB.
    std::vector<ByteVec> out = frame_reply(0xFFFFFFFF, 0x86, ByteVec(17, 0xAB));  // someone else's nonce
    for (auto& r : real(cid, cmd, payload)) out.push_back(r);
    return out;
  };
  ASSERT_EQ(hid.find().size(), 1u);
  ASSERT_TRUE(hid.open());
  EXPECT_EQ(hid.channelId, 0x04030201u);
}

TEST_F(HidChannel, EndlessKeepAlivesAreCancelledAtTheLimit) {
  open_key();
  const std::uint32_t cid = 0x04030201;
  auto now = std::chrono::steady_clock::time_point{};
  // Time moves 100 ms each time the channel asks for it.
  hid.set_clock([&now] { return now += std::chrono::milliseconds(100); });
  state->on_message = [&](std::uint32_t, std::uint8_t cmd, const ByteVec&) {
    // The handler is called for the CANCEL as well, which gets no reply here.
    if (cmd == 0x91) return std::vector<ByteVec>{};
    // More keep-alives than the limit lets through, so the exchange ends by time and not because
    // the key falls silent.
    return std::vector<ByteVec>(1000, frame_reply(cid, 0xBB, ByteVec{0x02})[0]);  // waiting for a touch
  };
  EXPECT_EQ(hid.sendApdu("00B00000"), ApduResponse{});
  // 599 steps make 59.9 s, and the next one reaches the limit.
  EXPECT_EQ(state->reads, 599);  // 60 s at 100 ms a packet
  ASSERT_EQ(state->written.size(), 2u);
  EXPECT_EQ(state->written[1][5], 0x91);
}

// With an answer wait (the identification's queries), a key from which nothing has come for
// that long is given up; keep-alives and the answer's reports each start the wait anew.
TEST_F(HidChannel, AnswerWaitGivesUpOnASilentKeyOnly) {
  open_key();
  const std::uint32_t cid = 0x04030201;
  auto now = std::chrono::steady_clock::time_point{};
  hid.set_clock([&now] { return now += std::chrono::milliseconds(100); });
  hid.set_answer_wait(std::chrono::milliseconds(1000));
  state->on_message = [](std::uint32_t, std::uint8_t, const ByteVec&) { return std::vector<ByteVec>{}; };
  EXPECT_EQ(hid.sendApdu("00B00000"), ApduResponse{});
  EXPECT_LE(state->reads, 6);
  ASSERT_EQ(state->written.size(), 2u);
  EXPECT_EQ(state->written[1][5], 0x91);  // the request is cancelled

  state->reads = 0;
  state->on_message = [&](std::uint32_t, std::uint8_t cmd, const ByteVec&) {
    if (cmd == 0x91) return std::vector<ByteVec>{};
    std::vector<ByteVec> out(30, frame_reply(cid, 0xBB, ByteVec{0x01})[0]);  // seconds of work
    out.push_back(frame_reply(cid, 0x83, ByteVec{0x42, 0x90, 0x00})[0]);
    return out;
  };
  EXPECT_EQ(hid.sendApdu("00B00000"), (ApduResponse{{0x42}, 0x9000}));

  // Without it, only the read passes bound the wait.
  hid.set_answer_wait(std::nullopt);
  state->reads = 0;
  state->on_message = [](std::uint32_t, std::uint8_t, const ByteVec&) { return std::vector<ByteVec>{}; };
  EXPECT_EQ(hid.sendApdu("00B00000"), ApduResponse{});
  EXPECT_EQ(state->reads, VQ_HID::READ_PASSES - 1);
}

TEST_F(HidChannel, InterruptSendsCancelAndEndsTheExchange) {
  open_key();
  state->on_message = [](std::uint32_t, std::uint8_t, const ByteVec&) { return std::vector<ByteVec>{}; };
  console::set_interrupt_requested(true);
  EXPECT_THROW(hid.sendApdu("00B00000"), console::Interrupted);
  // The flag is global and would interrupt later tests. EXPECT_THROW lets the test go on after a
  // failed check, so this line still runs; an ASSERT would return before it.
  console::set_interrupt_requested(false);
  ASSERT_EQ(state->written.size(), 2u);
  EXPECT_EQ(state->written[1][5], 0x91);
  // The interrupt is noticed after the request is written but before the first read, so the key
  // has to be told to stop.
  EXPECT_EQ(state->reads, 0);
}

TEST_F(HidChannel, WriteFailureAndMissingHandle) {
  EXPECT_EQ(hid.sendApdu("00A40400"), ApduResponse{});  // never opened
  // Malformed hex throws even with no open handle, while a missing handle or a failed write gives
  // an empty answer: bad input and a failed transport are reported differently.
  EXPECT_THROW(hid.sendApdu("XYZ"), std::runtime_error);
  open_key();
  state->write_result = -1;
  EXPECT_EQ(hid.sendApdu("00A40400"), ApduResponse{});
  EXPECT_EQ(state->reads, 0);
  EXPECT_THROW(hid.sendApdu(to_hex(ByteVec(VQ_HID::MAX_APDU + 1, 0))), std::runtime_error);
}

TEST_F(HidChannel, OpenRetries) {
  ASSERT_EQ(hid.find().size(), 1u);
  // Drops the waits of enumeration, so that just those between open attempts are compared.
  clock.waits_ms.clear();
  // Two opens fail with an I/O error: 0.3 s after each, then success.
  be.hid_api.open_failures = 2;
  EXPECT_TRUE(hid.open());
  EXPECT_EQ(clock.waits_ms, (std::vector<long>{300, 300}));

  // An INIT reply too short to hold a channel id: three attempts at once, then false.
  clock.waits_ms.clear();
  // The counter already includes the attempts made above, so the check uses the difference.
  const int opens = be.hid_api.opens;
  state->on_message = [](std::uint32_t cid, std::uint8_t, const ByteVec&) {
    return frame_reply(cid, 0x86, ByteVec(13, 0x11));
  };
  EXPECT_FALSE(hid.open());
  EXPECT_EQ(be.hid_api.opens - opens, 3);
  EXPECT_TRUE(clock.waits_ms.empty());
}

TEST_F(HidChannel, KeyboardOnlyKey) {
  be.hid_api.polls = {{test::keyboard_record()}};
  ASSERT_EQ(hid.find().size(), 1u);
  EXPECT_FALSE(hid.open());
  EXPECT_EQ(be.hid_api.opens, 0);  // nothing to open: false at once
  // The argument lets open accept a key that has no FIDO interface.
  EXPECT_TRUE(hid.open(true));

  // A length byte, then that many bytes with the status word last: 02 leaves room for 90 00 and no
  // data.
  be.usb->control_answer = {0x02, 0x90, 0x00};
  // The space in the hex text is skipped: the report starts with 06, the count of command bytes,
  // followed by those six.
  const ApduResponse r = hid.ctrlTransfer_Mac("80E1FF00 0103");
  EXPECT_EQ(r, (ApduResponse{{}, 0x9000}));
  ASSERT_EQ(be.usb->control_out.size(), 64u);
  EXPECT_EQ(ByteVec(be.usb->control_out.begin(), be.usb->control_out.begin() + 7),
            (ByteVec{0x06, 0x80, 0xE1, 0xFF, 0x00, 0x01, 0x03}));
  // USB class requests to an interface: 0x21 sends the command to the key, then 0xA1 reads the
  // answer.
  EXPECT_EQ(be.usb->request_types, (std::vector<std::uint8_t>{0x21, 0xA1}));
  EXPECT_EQ(clock.waits_ms.back(), 300);

  // Invalid commands never reach the key.
  for (const std::string& bad : std::vector<std::string>{"", "80E", "80ZZ", std::string(128, '0')}) {
    SCOPED_TRACE(bad);
    // The commands are empty, odd in length, not hex, and 64 bytes long, which leaves no room for
    // the length byte in a 64-byte report. Here bad input gives an empty answer, where sendApdu
    // throws.
    be.usb->request_types.clear();
    EXPECT_EQ(hid.ctrlTransfer_Mac(bad), ApduResponse{});
    EXPECT_TRUE(be.usb->request_types.empty());
  }
  // A short control read gives no status word.
  be.usb->control_answer = {0x02, 0x90};
  EXPECT_EQ(hid.ctrlTransfer_Mac("80E1FF000103"), ApduResponse{});
}

TEST_F(HidChannel, FeatureReportExchange) {
  open_key();
  state->feature_answer = ByteVec(65, 0);
  // Feature reports carry a report number at index 0, so the length sits at index 1, one place
  // later than in the control transfer. It counts the status word too: 2 data bytes + 2 = 4.
  state->feature_answer[1] = 4;  // data AA BB, SW 90 00
  state->feature_answer[2] = 0xAA;
  state->feature_answer[3] = 0xBB;
  state->feature_answer[4] = 0x90;
  state->feature_answer[5] = 0x00;
  EXPECT_EQ(hid.ctrlTransfer("80E1FF000103"), (ApduResponse{{0xAA, 0xBB}, 0x9000}));
  ASSERT_EQ(state->feature_sent.size(), 65u);
  EXPECT_EQ(state->feature_sent[1], 6);
  // A length byte pointing past the report is refused, not read.
  state->feature_answer[1] = 0xFF;
  EXPECT_EQ(hid.ctrlTransfer("80E1FF000103"), ApduResponse{});
}

// Enumeration ------------------------------------------------------------

TEST_F(HidChannel, EnumerationPollsUntilStable) {
  be.hid_api.polls = {{}};
  EXPECT_TRUE(hid.find().empty());
  // The counts fit a search that starts from zero devices and stops after three polls in a row
  // without change. An empty machine meets that at once; one key changes the count on the first
  // poll and so takes four.
  EXPECT_EQ(be.hid_api.enumerations, 3);
  EXPECT_EQ(clock.waits_ms, (std::vector<long>{100, 100, 100}));

  FakeBackends be2;
  be2.hid_api.polls = {{test::fido_record()}};
  VQ_HID h2(&be2, clock.sleeper());
  EXPECT_EQ(h2.find().size(), 1u);
  EXPECT_EQ(be2.hid_api.enumerations, 4);

  // A count that keeps changing stops after 10 polls.
  FakeBackends be3;
  // The count alternates between 1 and 2, so no two polls in a row agree. Twelve are scripted so
  // that the list outlasts the limit of ten.
  for (int i = 0; i < 12; ++i)
    be3.hid_api.polls.push_back(
        std::vector<platform::HidDeviceInfo>(static_cast<std::size_t>(i % 2 + 1), test::fido_record()));
  VQ_HID h3(&be3, clock.sleeper());
  h3.find();
  EXPECT_EQ(be3.hid_api.enumerations, 10);
}

TEST_F(HidChannel, EnumerationFilters) {
  using platform::HidDeviceInfo;
  // Takes the record by value, so each case edits its own copy and f stays as it was.
  auto with = [](HidDeviceInfo r, auto f) {
    f(r);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<HidDeviceInfo> records;
    std::size_t count;
  };
  const HidDeviceInfo f = test::fido_record();
  const std::vector<Case> cases = {
      {"fido and keyboard of one key", {f, test::keyboard_record()}, 2},
      {"foreign vendor", {with(f, [](auto& r) { r.vendor_id = 0x1050; })}, 0},
      {"unsupported product", {with(f, [](auto& r) { r.product_id = 0x085C; })}, 0},
      {"unknown manufacturer", {with(f, [](auto& r) { r.manufacturer_string = "VQ Inc"; })}, 0},
      {"other manufacturers",
       {with(f, [](auto& r) { r.manufacturer_string = "Kestra-VX"; }),
        with(f, [](auto& r) { r.manufacturer_string = "NORVANE Technologies"; })},
       2},
      {"0866 second interface named HID",
       {test::fido_record(0x0866), with(test::fido_record(0x0866),
                                        [](auto& r) {
                                          // The different path makes this a separate interface,
                                          // not a repeat of the first. It is left out for 0866,
                                          // while the 085D record with the same name is kept.
                                          r.product_string = "HID";
                                          r.path = "/dev/hidraw9";
                                        })},
       1},
      {"085D interface named HID first is kept",
       {with(test::fido_record(0x085D), [](auto& r) { r.product_string = "HID"; })},
       1},
      {"0866 outside the FIDO usage page", {with(test::keyboard_record(0x0866), [](auto&) {})}, 0},
      {"other usage still counted", {with(f, [](auto& r) { r.usage = 2; })}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A channel remembers what it found, so each case needs its own backend and channel.
    FakeBackends b;
    b.hid_api.polls = {c.records};
    VQ_HID h(&b, clock.sleeper());
    EXPECT_EQ(h.find().size(), c.count);
  }
}

TEST_F(HidChannel, EnumerationRemembersUntilRelease) {
  auto kb = test::keyboard_record();
  kb.serial_number = "SN0001";
  // The keyboard comes first on purpose: names and transports must follow the order of
  // enumeration, with OTP before FIDO.
  be.hid_api.polls = {{kb, test::fido_record()}};
  const auto names = hid.find();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "VQ HID DaZaz 0");
  EXPECT_EQ(names[1], "VQ HID DaZaz 1");
  EXPECT_EQ(hid.get_hid_transport(), (std::vector<std::string>{"OTP", "FIDO"}));
  // The version comes from the FIDO interface, not the keyboard one.
  EXPECT_EQ(hid.get_hid_info(), (std::pair<std::string, std::string>{"SN0001", "0512"}));
  ASSERT_TRUE(hid.dev_kb && hid.dev_fido);

  const int before = be.hid_api.enumerations;
  be.hid_api.polls = {{}};  // the key is gone, but the channel remembers it
  EXPECT_EQ(hid.find().size(), 2u);
  // An unchanged count proves that the second find answered from memory. After release the same
  // call polls again and sees the emptied machine.
  EXPECT_EQ(be.hid_api.enumerations, before);

  hid.release();
  EXPECT_TRUE(hid.get_hid_transport().empty());
  EXPECT_EQ(hid.get_hid_info(), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_TRUE(hid.find().empty());
  EXPECT_GT(be.hid_api.enumerations, before);
}

TEST_F(HidChannel, LogCarriesHeaderButNeverData) {
  // A writable array, because mkstemp puts the real name in place of the X characters.
  char tmpl[] = "/tmp/varkel_h2_log_XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The logger's settings are shared by the whole process, so the old path is kept and put back
  // once the exchange is over.
  const std::string old = VQ_Logger::path();
  VQ_Logger::setPath(tmpl);
  VQ_Logger::setDebug(true);
  open_key();
  // Four header bytes, the length 08, then eight data bytes. The log may show the header, but the
  // rest must be replaced by a marker.
  hid.sendApdu("0020008008313233343536FFFF");
  VQ_Logger::setDebug(false);
  VQ_Logger::setPath(old);
  std::ifstream in(tmpl);
  std::stringstream ss;
  ss << in.rdbuf();
  // The text is already in memory, so the file can go before the checks and does not stay behind
  // when one fails.
  std::remove(tmpl);
  const std::string log = ss.str();
  EXPECT_NE(log.find("VQ_HID sendApdu"), std::string::npos);
  EXPECT_NE(log.find("------>: 00200080 <secret>"), std::string::npos);
  EXPECT_EQ(log.find("313233343536"), std::string::npos);
  // The two spaces surround the place of the data, which is empty because this reply is a bare
  // status word.
  EXPECT_NE(log.find("<------:  9000"), std::string::npos);
}

}  // namespace
}  // namespace varkel
