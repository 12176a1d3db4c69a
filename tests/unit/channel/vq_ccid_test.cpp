#include <gtest/gtest.h>

#include "base/console.hpp"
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
