#include <gtest/gtest.h>

#include <algorithm>

#include "base/console.hpp"
#include "channel/apdu.hpp"
#include "channel/definition.hpp"
#include "channel/vq_ccid.hpp"
#include "unit/channel/fake_key.hpp"

namespace varkel {
namespace {

using platform::PcscResult;
using platform::scard::PROTOCOL_T0;
using platform::scard::PROTOCOL_T1;
using test::FakeBackends;
using test::FakeClock;

const std::string kReader = "VQ DaZaz CCID 00 00";

class CcidChannel : public ::testing::Test {
 protected:
  void SetUp() override { be.pcsc_api.polls = {{kReader}}; }
  void open_key() {
    ASSERT_EQ(ccid.find().size(), 1u);
    ASSERT_TRUE(ccid.open());
    clock.waits_ms.clear();
    be.pcsc_api.card->received.clear();
    be.pcsc_api.card->received_in_transaction.clear();
  }
  FakeBackends be;
  FakeClock clock;
  VQ_CCID ccid{&be, clock.sleeper()};
};

TEST(CcidReaderNames, Markers) {
  struct Case {
    const char* name;
    bool accepted;
  };
  for (const Case c : {Case{"VQ DaZaz CCID 00 00", true}, Case{"RZ Key CCID", true}, Case{"RZ Key", false},
                       Case{"NORVANE X CCID 01", true}, Case{"VQ Dactra 00", true}, Case{"Dactra 00", false},
                       Case{"NorVane Ltd JavaCard Token 00 00", true}, Case{"VQCCID", false},
                       Case{"Yubico YubiKey CCID 00 00", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_key_reader(c.name), c.accepted);
  }
}

TEST_F(CcidChannel, ListingPollsUntilStable) {
  be.pcsc_api.polls = {{}};
  EXPECT_TRUE(ccid.find().empty());
  EXPECT_EQ(be.pcsc_api.listings, 3);
  EXPECT_EQ(clock.waits_ms, (std::vector<long>{100, 100, 100}));

  FakeBackends b;
  b.pcsc_api.polls = {{"Other reader", kReader}};
  VQ_CCID c(&b, clock.sleeper());
  const auto found = c.find();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.begin()->first, kReader);
  EXPECT_EQ(found.begin()->second, "CCID");
  EXPECT_EQ(b.pcsc_api.listings, 4);
  EXPECT_EQ(c.get_ccid_transport(), std::vector<std::string>{"CCID"});
}

TEST_F(CcidChannel, RemembersOneReaderOnly) {
  ASSERT_EQ(ccid.find().size(), 1u);
  const int listings = be.pcsc_api.listings;
  be.pcsc_api.polls = {{}};
  EXPECT_EQ(ccid.find().size(), 1u);  // from memory
  EXPECT_EQ(be.pcsc_api.listings, listings);
  ccid.release();
  EXPECT_TRUE(ccid.find().empty());

  // Two key readers: both reported, none remembered, so the next find lists again.
  be.pcsc_api.polls = {{kReader, "RZ Other CCID 01"}};
  be.pcsc_api.listings = 0;
  EXPECT_EQ(ccid.find().size(), 2u);
  EXPECT_FALSE(ccid.reader.has_value());
  EXPECT_TRUE(ccid.get_ccid_transport().empty());
  const int before = be.pcsc_api.listings;
  EXPECT_EQ(ccid.find().size(), 2u);
  EXPECT_GT(be.pcsc_api.listings, before);
}

TEST_F(CcidChannel, ListingErrorGivesNothing) {
  be.pcsc_api.list_result = platform::scard::E_NO_SERVICE;
  EXPECT_TRUE(ccid.find().empty());
  EXPECT_FALSE(ccid.open());
}

TEST_F(CcidChannel, ConnectTriesT0ThenT1) {
  be.pcsc_api.accepts = PROTOCOL_T1;
  ASSERT_EQ(ccid.find().size(), 1u);
  clock.waits_ms.clear();
  ASSERT_TRUE(ccid.open());
  EXPECT_EQ(ccid.protocol, PROTOCOL_T1);
  EXPECT_EQ(be.pcsc_api.connects, (std::vector<unsigned>{PROTOCOL_T0, PROTOCOL_T1}));
  EXPECT_EQ(clock.waits_ms, std::vector<long>{200});
  EXPECT_EQ(ccid.get_atr(), "3B8F01");

  // A card refusing both: three passes of two connects, a pause after each.
  be.pcsc_api.accepts = 0;
  be.pcsc_api.connects.clear();
  clock.waits_ms.clear();
  EXPECT_FALSE(ccid.open());
  EXPECT_EQ(be.pcsc_api.connects.size(), 6u);
  EXPECT_EQ(clock.waits_ms.size(), 6u);

  ccid.release();
  EXPECT_EQ(ccid.get_atr(), "");
}

TEST_F(CcidChannel, GetResponseChainJoined) {
  open_key();
  be.pcsc_api.card->on_apdu = [](const ByteVec& apdu, PcscResult&) -> ByteVec {
    if (apdu == ByteVec{0x00, 0xCB, 0x3F, 0xFF}) return {0x01, 0x02, 0x61, 0x20};
    if (apdu == ByteVec{0x00, 0xC0, 0x00, 0x00, 0x20}) return {0x03, 0x90, 0x00};
    return {0x6D, 0x00};
  };
  EXPECT_EQ(ccid.sendApdu("00 CB 3F FF"), (ApduResponse{{0x01, 0x02, 0x03}, 0x9000}));

  // 6Cxx is handed back unchanged.
  be.pcsc_api.card->on_apdu = [](const ByteVec&, PcscResult&) { return ByteVec{0x6C, 0x08}; };
  EXPECT_EQ(ccid.sendApdu("00CA0000"), (ApduResponse{{}, 0x6C08}));
  EXPECT_EQ(be.pcsc_api.card->received.size(), 3u);
}

// GET RESPONSE rounds are bounded by the bytes they assemble: past 64 KiB there is no answer,
// and the command is not sent again (the key would answer the same).
TEST_F(CcidChannel, LongAnswerChainIsCutByItsSize) {
  open_key();
  be.pcsc_api.card->on_apdu = [](const ByteVec&, PcscResult&) {
    ByteVec r(257, 0x5A);  // 255 data bytes, then 61 FF
    r[255] = 0x61;
    r[256] = 0xFF;
    return r;
  };
  EXPECT_EQ(ccid.sendApdu("00CB3FFF"), ApduResponse{});
  EXPECT_EQ(be.pcsc_api.card->received.size(), MAX_ANSWER_BYTES / 255 + 1);
  EXPECT_TRUE(ccid.connected());
}

TEST_F(CcidChannel, FailedTriesReconnect) {
  open_key();
  int calls = 0;
  be.pcsc_api.card->on_apdu = [&](const ByteVec&, PcscResult& rc) -> ByteVec {
    if (++calls == 1) {
      rc = platform::scard::W_REMOVED_CARD;
      return {};
    }
    return {0xAB, 0x90, 0x00};
  };
  be.pcsc_api.connects.clear();
  EXPECT_EQ(ccid.sendApdu("00A40400"), (ApduResponse{{0xAB}, 0x9000}));
  EXPECT_EQ(be.pcsc_api.connects.size(), 1u);  // reconnected once

  // Always failing, or answers too short to hold a status word: three tries, then 0xFFFF.
  for (bool short_answer : {false, true}) {
    SCOPED_TRACE(short_answer);
    be.pcsc_api.card->on_apdu = [&](const ByteVec&, PcscResult& rc) -> ByteVec {
      if (short_answer) return {0x90};
      rc = platform::scard::F_COMM_ERROR;
      return {};
    };
    be.pcsc_api.card->received.clear();
    EXPECT_EQ(ccid.sendApdu("00A40400"), ApduResponse{});
    EXPECT_EQ(be.pcsc_api.card->received.size(), 3u);
  }
  // Text that is not hex never reaches the card and does not raise.
  be.pcsc_api.card->received.clear();
  EXPECT_EQ(ccid.sendApdu("00A4G0"), ApduResponse{});
  EXPECT_TRUE(be.pcsc_api.card->received.empty());
}

// A command that spends a PIN or PUK try goes to the card once, even when its answer is lost;
// other commands keep their retries.
TEST_F(CcidChannel, PinCommandsAreNeverResent) {
  open_key();
  be.pcsc_api.card->on_apdu = [](const ByteVec&, PcscResult& rc) -> ByteVec {
    rc = platform::scard::F_COMM_ERROR;
    return {};
  };
  struct Case {
    const char* apdu;
    std::size_t sent;
  };
  for (const Case c :
       {Case{"0020008008313233343536FFFF", 1}, Case{"002400801031323334FFFFFFFF3132333435FFFFFF", 1},
        Case{"002C008010", 1}, Case{"102000800431323334", 1}, Case{"00CB3FFF", 3}, Case{"00A40400", 3}}) {
    SCOPED_TRACE(c.apdu);
    be.pcsc_api.card->received.clear();
    EXPECT_EQ(ccid.sendApdu(c.apdu), ApduResponse{});
    EXPECT_EQ(be.pcsc_api.card->received.size(), c.sent);
  }
}

// The key takes a command, carries it out and leaves before it answers; the channel connects
// anew. A command that may have changed the key goes once and raises AnswerLost; a read-only
// one goes again, but only after the applet the line had selected is selected again (a new
// connection starts with none).
TEST_F(CcidChannel, LostAnswerIsResentOnlyWhenReadOnlyAndOnlyAfterSelectingAgain) {
  struct Case {
    const std::string* applet;  // selected before the command; nullptr: none
    const char* apdu;
    bool resent;
  };
  const std::string none;
  const Case cases[] = {
      {&AID_OTP, "000900001171030000057131323334353651046D61696C", false},  // PUT
      {&AID_OTP, "00080000065104006D61696C", false},                        // DELETE
      {&AID_OTP, "00A20100065104006D61696C", false},                        // CALCULATE
      {&AID_OTP, "00070000", false},                                        // RESET
      {&AID_OTP, "00E7000000", false},                                      // SWAP
      {&AID_OTP, "00E5000006510400616263", false},                          // SET DEFAULT
      {&AID_OTP, "00A700010103", false},                                    // set the layout
      {&AID_OTP, "00A700000131", true},                                     // read the layout
      {&AID_OTP, "0017000000", true},                                       // LIST
      {&AID_PIV, "0047009A05AC03800111", false},                            // GENERATE
      {&AID_PIV, "00DB3FFF085C035FC10553017E", false},                      // PUT DATA
      {&AID_PIV, "00FE000002030A", false},                                  // the maker's PIN retries
      {&AID_PIV, "00EB00000101", false},                                    // cache time
      {&AID_PIV, "00ED009A03BC0101", false},                                // fingerprint policy
      {&AID_PIV, "00CB3FFF055C035FC105", true},                             // GET DATA
      {&AID_PIV, "80E3030000", true},                                       // the key's serial
      {&none, "00E7000000", false},                                         // no applet: both tables
      {&AID_NDEF, "00DB3FFF00", false},
      {&AID_NDEF, "00B0000000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.apdu) + " after selecting " + *c.applet);
    open_key();
    const ByteVec select = APDU::bytes(0x00, 0xA4, 0x04, 0x00, from_hex(*c.applet));
    if (!c.applet->empty()) {
      ASSERT_EQ(ccid.sendApdu(select).sw, 0x9000u);
    }
    const ByteVec command = from_hex(c.apdu);
    bool lost = false;
    be.pcsc_api.card->on_apdu = [&](const ByteVec& apdu, PcscResult& rc) -> ByteVec {
      if (apdu == command && !lost) {
        lost = true;
        rc = platform::scard::W_REMOVED_CARD;
        return {};
      }
      return {0x90, 0x00};
    };
    be.pcsc_api.card->received.clear();
    std::vector<ByteVec> expected = {command};
    if (c.resent) {
      EXPECT_EQ(ccid.sendApdu(command).sw, 0x9000u);
      if (!c.applet->empty()) expected.push_back(select);
      expected.push_back(command);
    } else {
      EXPECT_THROW(ccid.sendApdu(command), AnswerLost);
      // The next command of the line goes to a new connection, the line's applet first.
      EXPECT_EQ(ccid.sendApdu("00CB3FFF00").sw, 0x9000u);
      if (!c.applet->empty()) expected.push_back(select);
      expected.push_back(from_hex("00CB3FFF00"));
    }
    EXPECT_EQ(be.pcsc_api.card->received, expected);
    ccid.close();
    be.pcsc_api.card->on_apdu = nullptr;  // it holds this case's command, which ends here
  }
}

// A chain the key may have carried out in part is never completed or repeated on a new
// connection: the part whose answer is lost raises, and so does the last part.
TEST_F(CcidChannel, ChainedPartsAreNeverResent) {
  for (const char* lost_part : {"10DB3FFF02AABB", "00DB3FFF02CCDD"}) {
    SCOPED_TRACE(lost_part);
    open_key();
    ASSERT_EQ(ccid.sendApdu(APDU::bytes(0x00, 0xA4, 0x04, 0x00, from_hex(AID_PIV))).sw, 0x9000u);
    be.pcsc_api.card->on_apdu = [&](const ByteVec& apdu, PcscResult& rc) -> ByteVec {
      if (apdu == from_hex(lost_part)) rc = platform::scard::W_REMOVED_CARD;
      return {0x90, 0x00};
    };
    be.pcsc_api.card->received.clear();
    if (std::string(lost_part).rfind("10", 0) == 0) {
      EXPECT_THROW(ccid.sendApdu(lost_part), AnswerLost);
    } else {
      EXPECT_EQ(ccid.sendApdu("10DB3FFF02AABB").sw, 0x9000u);
      EXPECT_THROW(ccid.sendApdu(lost_part), AnswerLost);
    }
    EXPECT_EQ(be.pcsc_api.card->received.back(), from_hex(lost_part));
    EXPECT_EQ(std::count(be.pcsc_api.card->received.begin(), be.pcsc_api.card->received.end(), from_hex(lost_part)), 1);
    ccid.close();
    be.pcsc_api.card->on_apdu = nullptr;  // it refers to this case's part
  }
  // The last part of a chain whose connection is gone is not sent alone to a new one.
  open_key();
  be.pcsc_api.card->on_apdu = [](const ByteVec&, PcscResult&) { return ByteVec{0x90, 0x00}; };
  ASSERT_EQ(ccid.sendApdu("10DB3FFF02AABB").sw, 0x9000u);
  ccid.close();
  be.pcsc_api.card->received.clear();
  EXPECT_EQ(ccid.sendApdu("00DB3FFF02CCDD"), ApduResponse{});
  EXPECT_TRUE(be.pcsc_api.card->received.empty());
}

// When the applet cannot be selected again after a reconnect, nothing goes to whatever the new
// connection has selected: the read-only command gets no answer.
TEST_F(CcidChannel, NothingGoesToTheWrongApplet) {
  open_key();
  const ByteVec select = APDU::bytes(0x00, 0xA4, 0x04, 0x00, from_hex(AID_PIV));
  ASSERT_EQ(ccid.sendApdu(select).sw, 0x9000u);
  int calls = 0;
  be.pcsc_api.card->on_apdu = [&](const ByteVec& apdu, PcscResult& rc) -> ByteVec {
    if (++calls == 1) {
      rc = platform::scard::W_REMOVED_CARD;
      return {};
    }
    return apdu == select ? ByteVec{0x6A, 0x82} : ByteVec{0x90, 0x00};
  };
  be.pcsc_api.card->received.clear();
  EXPECT_EQ(ccid.sendApdu("00CB3FFF00"), ApduResponse{});
  EXPECT_EQ(be.pcsc_api.card->received, (std::vector<ByteVec>{from_hex("00CB3FFF00"), select, select}));
}

// The follow-up rounds of one opening are counted together, the channel's own and the
// GET RESPONSEs a layer above sends: a key that always has "one more byte" is cut off after
// MAX_FOLLOW_UPS rounds in all, not after that many in each exchange.
TEST_F(CcidChannel, FollowUpRoundsAreBoundedPerOpening) {
  open_key();
  be.pcsc_api.card->on_apdu = [](const ByteVec&, PcscResult&) { return ByteVec{0x5A, 0x61, 0x01}; };
  EXPECT_EQ(ccid.sendApdu("00CB3FFF00"), ApduResponse{});
  EXPECT_EQ(be.pcsc_api.card->received.size(), static_cast<std::size_t>(VQ_CCID::MAX_FOLLOW_UPS + 1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ccid.sendApdu("00C0000001"), ApduResponse{});
  EXPECT_EQ(be.pcsc_api.card->received.size(), static_cast<std::size_t>(VQ_CCID::MAX_FOLLOW_UPS + 1));
  ASSERT_TRUE(ccid.open());
  be.pcsc_api.card->on_apdu = [](const ByteVec& apdu, PcscResult&) {
    return apdu[1] == 0xC0 ? ByteVec{0x5A, 0x90, 0x00} : ByteVec{0x5A, 0x61, 0x01};
  };
  EXPECT_EQ(ccid.sendApdu("00CB3FFF00"), (ApduResponse{{0x5A, 0x5A}, 0x9000}));
}

TEST_F(CcidChannel, ExchangesRunInsideOneTransaction) {
  open_key();
  ccid.sendApdu("00A40400");
  ccid.sendApdu("00CB3FFF");
  EXPECT_EQ(be.pcsc_api.card->received_in_transaction, (std::vector<bool>{true, true}));
  EXPECT_EQ(be.pcsc_api.card->transactions, 1);
  ccid.close();
  EXPECT_FALSE(be.pcsc_api.card->in_transaction);
}

// A close runs at the end of every line, also while a console interrupt unwinds it: a card whose
// transaction end raises the interrupt once more (as the virtual key's backend did) is still let
// go, and nothing leaves the close.
TEST_F(CcidChannel, CloseRaisesNothingWhileAnInterruptUnwinds) {
  open_key();
  be.pcsc_api.card->on_end_transaction = [] { throw console::Interrupted{}; };
  bool unwound = false;
  try {
    ClosingScope closing(ccid);
    ccid.sendApdu("00A40400");
    throw console::Interrupted{};
  } catch (const console::Interrupted&) {
    unwound = true;
  }
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(ccid.connected());
  EXPECT_NO_THROW(ccid.close());
}

TEST_F(CcidChannel, NotConnected) {
  EXPECT_FALSE(ccid.open());  // no reader found yet
  EXPECT_EQ(ccid.sendApdu("00A40400"), ApduResponse{});
}

}  // namespace
}  // namespace varkel
