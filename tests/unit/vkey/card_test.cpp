// The card layer: SELECT, the configuration and identity instructions, and answer shapes.
#include <gtest/gtest.h>

#include "vkey/card.hpp"
#include "support/vkey_fixture.hpp"

namespace {

using namespace vkt;
using varkel::vkey::Card;
using varkel::vkey::CardSession;
using varkel::vkey::Profile;

struct Key {
  explicit Key(const char* name) : profile(*Profile::named(name)), card(profile, profile.serial) {
    card.set_interfaces(profile.enabled_interfaces);
  }
  Bytes send(const std::string& h) { return card.transmit(session, hex(h)); }
  std::uint16_t sw(const std::string& h) { return sw_of(send(h)); }
  Profile profile;
  Card card;
  CardSession session;
};

TEST(ApduParse, CasesShortAndExtended) {
  using varkel::vkey::parse_apdu;
  struct Case {
    const char* hex;
    bool ok;
    std::size_t data;
    std::optional<std::uint32_t> le;
  };
  for (auto c :
       {Case{"00A40400", true, 0, {}}, Case{"80E3000003", true, 0, 3u}, Case{"00CA9F7F00", true, 0, 256u},
        Case{"00A4040002AABB", true, 2, {}}, Case{"00A4040002AABB00", true, 2, 256u},
        Case{"00A4040002AA", false, 0, {}}, Case{"00A4040002AABBCCDD", false, 0, {}},
        Case{"00C00000000100", true, 0, 256u}, Case{"00C00000000000", true, 0, 65536u},
        Case{"00DA0000000002AABB", true, 2, {}}, Case{"00DA0000000002AABB0010", true, 2, 16u},
        Case{"00DA0000000003AABB", false, 0, {}}, Case{"00DA00000000", false, 0, {}}, Case{"00A404", false, 0, {}}}) {
    auto a = parse_apdu(hex(c.hex));
    ASSERT_EQ(a.has_value(), c.ok) << c.hex;
    if (!a) continue;
    EXPECT_EQ(a->data.size(), c.data) << c.hex;
    EXPECT_EQ(a->le, c.le) << c.hex;
  }
}

TEST(Card, SelectEveryApplet) {
  Key full("full");
  EXPECT_EQ(full.sw("00A4040000"), 0x9000);  // no AID: the card manager
  for (const char* aid :
       {"A0000006472F0001", "A000000308", "A0000003080000100001", "A000000A2783260101", "D2760000850101",
        "D27600012401020"
        "01E5700000001"
        "0000"}) {
    char lc[3];
    std::snprintf(lc, sizeof lc, "%02X", static_cast<unsigned>(std::string(aid).size() / 2));
    EXPECT_EQ(full.sw(std::string("00A40400") + lc + aid), 0x9000) << aid;
  }
  EXPECT_EQ(full.sw("00A4040004A0000003"), 0x6A82);      // shorter than a RID: no partial match
  EXPECT_EQ(full.sw("00A4040006A00000030899"), 0x6A82);  // unknown
  auto piv = full.send("00A4040005A000000308");
  EXPECT_EQ(piv, hex("6111"
                     "4F0600001000"
                     "0100"
                     "79074F05A000000308"
                     "9000"));

  Key fido("fido");  // a FIDO-only key lacks the other applets
  EXPECT_EQ(fido.sw("00A4040008A0000006472F0001"), 0x9000);
  EXPECT_EQ(fido.sw("00A4040005A000000308"), 0x6A82);
  EXPECT_EQ(fido.sw("00A4040007D2760000850101"), 0x6A82);
}

TEST(Card, ConfigurationInstruction) {
  Key k("full");
  ASSERT_EQ(k.sw("00A4040005A000000308"), 0x9000);
  EXPECT_EQ(k.send("00E101CB00"), hex("019000"));
  EXPECT_EQ(k.sw("00E101DB0100"), 0x9000);
  EXPECT_EQ(k.send("00E101CB00"), hex("009000"));
  EXPECT_EQ(k.send("00E100CB00"), hex("009000"));   // P1 0: the selected applet
  EXPECT_EQ(k.sw("00CB3FFF035C017E"), 0x6985);      // a switched-off applet refuses its commands
  EXPECT_EQ(k.sw("00A4040005A000000308"), 0x9000);  // but can still be selected and switched on
  EXPECT_EQ(k.sw("00E101DB0102"), 0x6A80);
  EXPECT_EQ(k.sw("00E101DB0101"), 0x9000);
  EXPECT_EQ(k.sw("00CB3FFF035C017E"), 0x9000);  // on again: the discovery object answers

  ASSERT_EQ(k.sw("00A4040008A0000006472F0001"), 0x9000);
  EXPECT_EQ(k.send("80E100CB00"), hex("039000"));
  EXPECT_EQ(k.sw("80E100DB0102"), 0x9000);
  EXPECT_EQ(k.send("80E100CB00"), hex("029000"));
  EXPECT_EQ(k.sw("80E100DB0104"), 0x6A80);
  EXPECT_EQ(k.card.config().fido_state, 2);
  EXPECT_EQ(k.send("80E103CB00"), hex("019000"));  // NDEF by name
  EXPECT_EQ(k.sw("80E103DB0100"), 0x9000);
  EXPECT_FALSE(k.card.config().ndef_on);

  // Interface switch: accepted masks wait for the transport to act on them.
  EXPECT_EQ(k.send("80E1FFCB00"), hex("709000"));
  EXPECT_EQ(k.sw("80E1FF000100"), 0x6A80);
  EXPECT_EQ(k.sw("80E1FF000107"), 0x6A80);
  EXPECT_FALSE(k.card.take_interface_switch());
  EXPECT_EQ(k.sw("80E1FF0001E0"), 0x9000);  // WBF is not on this model: FIDO + CCID remain
  EXPECT_EQ(k.card.take_interface_switch(), std::optional<std::uint8_t>(0x60));
  EXPECT_FALSE(k.card.take_interface_switch());

  Key old("fido");  // no configuration instruction at all
  ASSERT_EQ(old.sw("00A4040008A0000006472F0001"), 0x9000);
  EXPECT_EQ(old.sw("80E100CB00"), 0x6D00);
  EXPECT_EQ(old.sw("80E1FF000120"), 0x6D00);
}

TEST(Card, IdentificationQueries) {
  Key k("full");
  EXPECT_EQ(k.send("80E3000003"), hex("0507129000"));
  EXPECT_EQ(k.send("80E3030000"), hex("00000858202600019000"));
  EXPECT_EQ(k.sw("80E3050000"), 0x6A86);
  ASSERT_EQ(k.sw("00A4040000"), 0x9000);
  auto cplc = k.send("00CA9F7F00");
  ASSERT_EQ(cplc.size(), 44u);
  EXPECT_EQ(Bytes(cplc.begin() + 12, cplc.begin() + 16), hex("0858A001"));  // IC serial
  EXPECT_EQ(cplc[8], 0x01);                                                 // OS release level 0157
  EXPECT_EQ(cplc[9], 0x57);

  Key token("ccid");  // no identity instruction; the CPLC still answers
  EXPECT_EQ(token.sw("80E3000003"), 0x6D00);
  EXPECT_EQ(token.sw("00A4040000"), 0x9000);
  EXPECT_EQ(token.send("00CA9F7F00").size(), 44u);

  // INITIALIZE UPDATE tells the R21 from the R20; keys without a secure channel lack it.
  for (auto [name, fourth] : {std::pair{"r20", 1}, std::pair{"r21", 2}}) {
    Key r(name);
    r.send("00A40400");
    auto a = r.send("8050000008112233445566778800");
    while (sw_of(a) >> 8 == 0x61) {  // the R21 hands long answers out in pieces
      auto more = r.send("00C00000" + std::string(1, "0123456789ABCDEF"[(a.back() >> 4) & 15]) +
                         std::string(1, "0123456789ABCDEF"[a.back() & 15]));
      a.resize(a.size() - 2);
      a.insert(a.end(), more.begin(), more.end());
    }
    ASSERT_EQ(a.size(), 30u) << name;
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 4), Bytes({0, 0, 0, static_cast<std::uint8_t>(fourth)})) << name;
  }
  EXPECT_EQ(k.sw("8050000008112233445566778800"), 0x6D00);
}

TEST(Card, LongAnswersAndLeCorrection) {
  Key r("r21");
  ASSERT_EQ(r.sw("00A4040000"), 0x6102);  // the card manager's 18-byte FCI is already too long
  auto first = r.send("00CA9F7F00");
  ASSERT_EQ(first.size(), 18u);
  EXPECT_EQ(sw_of(first), 0x611A);  // 26 more
  auto second = r.send("00C000001A");
  EXPECT_EQ(second.size(), 28u);
  EXPECT_EQ(sw_of(second), 0x9000);
  EXPECT_EQ(r.sw("00C0000010"), 0x6985);  // nothing pending any more

  EXPECT_EQ(r.send("80E3000005"), hex("6C03"));  // wrong Le: told the right one
  EXPECT_EQ(r.send("80E3000003"), hex("0403009000"));

  Key t0("full");
  t0.session.t0 = true;  // on T=0 a case-4 answer waits behind 61xx
  EXPECT_EQ(t0.send("00A4040005A000000308"), hex("6113"));
  EXPECT_EQ(t0.send("00C0000005"), hex("61114F0600"
                                       "610E"));
  EXPECT_EQ(sw_of(t0.send("00C000000E")), 0x9000);
  EXPECT_EQ(t0.send("80E3000003"), hex("0507129000"));  // case 2 answers at once
}

TEST(Card, NdefTagFiles) {
  Key k("full");
  ASSERT_EQ(k.sw("00A4040007D2760000850101"), 0x9000);
  EXPECT_EQ(k.sw("00B000000F"), 0x6985);  // no file selected
  ASSERT_EQ(k.sw("00A4000C02E103"), 0x9000);
  EXPECT_EQ(k.send("00B000000F"), hex("000F2000"
                                      "3B0034"
                                      "0406E10400FF0000"
                                      "9000"));
  EXPECT_EQ(k.sw("00D6000002AABB"), 0x6982);  // the capability container is read-only
  ASSERT_EQ(k.sw("00A4000C02E104"), 0x9000);
  EXPECT_EQ(k.sw("00D60000030001D0"), 0x9000);
  EXPECT_EQ(k.send("00B0000003"), hex("0001D09000"));
  EXPECT_EQ(k.sw("00D600FF02AABB"), 0x6B00);  // past the end of the file
  EXPECT_EQ(k.sw("00A4000C02E105"), 0x6A82);
}

TEST(Card, MalformedCommandsGetStatusWords) {
  Key k("full");
  EXPECT_EQ(k.sw("00A4"), 0x6700);
  EXPECT_EQ(k.sw("00A4040005A0000003"), 0x6700);
  EXPECT_EQ(k.sw("00A4040105A000000308"), 0x6A86);
  EXPECT_EQ(k.sw("00770000"), 0x6D00);
}

}  // namespace
