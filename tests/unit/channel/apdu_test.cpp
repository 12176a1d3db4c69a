/*
 * Checks the text that APDU::build makes from a command's fields, the hex helpers in both
 * directions, and the fixed AIDs and device list. The table tests name the current row through
 * SCOPED_TRACE, so a failure points to its case. The tests share no state, but several prepare
 * their data with from_hex, so a fault there shows up in more than one of them.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "channel/apdu.hpp"
#include "channel/definition.hpp"

namespace varkel {
namespace {

// data tells nullopt from an empty vector: with nullopt the last byte is le, with an empty one it
// is an Lc of 00 and le goes unused, as the row with le 7 shows.
struct BuildCase {
  const char* name;
  std::uint8_t cla, ins, p1, p2;
  std::optional<ByteVec> data;
  std::uint8_t le;
  std::string expected_prefix;  // expected text, or its start when data is long
  std::size_t expected_len;
};

TEST(Apdu, BuildForms) {
  const ByteVec piv = from_hex(AID_PIV);
  // Lengths count hex digits, two a byte. A short form has 8 for the header and 2 for Lc, so the
  // five AID bytes give 10 + 10 = 20. From 256 bytes on, Lc is 00 and two length bytes, 6 digits,
  // hence 14 + 512.
  const std::vector<BuildCase> cases = {
      {"select piv", 0x00, 0xA4, 0x04, 0x00, piv, 0, "00A4040005A000000308", 20},
      {"absent data default le", 0x80, 0xE1, 0x00, 0xCB, std::nullopt, 0, "80E100CB00", 10},
      {"absent data with le", 0x80, 0xE3, 0x00, 0x00, std::nullopt, 3, "80E3000003", 10},
      {"empty data is lc 00", 0x00, 0x20, 0x00, 0x80, ByteVec{}, 7, "0020008000", 10},
      {"255 bytes short lc", 0x00, 0xDB, 0x3F, 0xFF, ByteVec(255, 0xAB), 0, "00DB3FFFFFABAB", 10 + 510},
      {"256 bytes extended lc", 0x00, 0xDB, 0x3F, 0xFF, ByteVec(256, 0xCD), 0, "00DB3FFF000100CDCD", 14 + 512},
      {"65535 bytes extended lc", 0x00, 0xDB, 0x3F, 0xFF, ByteVec(65535, 0x01), 0, "00DB3FFF00FFFF01", 14 + 131070},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string s = APDU::build(c.cla, c.ins, c.p1, c.p2, c.data, c.le);
    EXPECT_EQ(s.size(), c.expected_len);
    EXPECT_EQ(s.substr(0, c.expected_prefix.size()), c.expected_prefix);
    if (c.data && !c.data->empty()) {
      // Data ends the text; no Le follows it.
      EXPECT_EQ(s.substr(s.size() - 2), hex_byte(c.data->back()));
    }
  }
}

// 65536 is one more than the two length bytes can hold; 65535 still passes in BuildForms.
TEST(Apdu, TooMuchDataIsRefused) { EXPECT_THROW(APDU::build(0, 0xDB, 0, 0, ByteVec(65536, 0)), std::runtime_error); }

TEST(Hex, ParsesIgnoringBlanks) {
  EXPECT_EQ(from_hex("00 a4 04\t00\n"), (ByteVec{0x00, 0xA4, 0x04, 0x00}));
  EXPECT_EQ(from_hex("DeadBEEF"), (ByteVec{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_TRUE(from_hex("").empty());
  EXPECT_TRUE(from_hex("   ").empty());
}

TEST(Hex, RejectsBadText) {
  // Both an odd number of digits and a character that is not hex must fail; "0x12" has an even
  // count and fails on the x.
  for (const char* bad : {"0G", "ABC", "0x12", "12-34", "1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(from_hex(bad), std::runtime_error);
  }
}

TEST(Hex, WritesUpperCase) {
  const ByteVec b = {0x00, 0xAB, 0x0F, 0xF0};
  EXPECT_EQ(to_hex(b), "00 AB 0F F0");
  EXPECT_EQ(to_hex_compact(b), "00AB0FF0");
  EXPECT_EQ(to_hex(ByteVec{}), "");
  EXPECT_EQ(from_hex(to_hex(b)), b);
}

TEST(Definition, Aids) {
  EXPECT_EQ(AID_FIDO2, AID_U2F);
  EXPECT_EQ(AID_FIDO2, "A0000006472F0001");
  const ByteVec otp = from_hex(AID_OTP);
  // The size is asserted, not just expected, because subspan(5) on a shorter vector would be
  // undefined.
  ASSERT_EQ(otp.size(), 9u);
  EXPECT_TRUE(std::equal(maker::RID.begin(), maker::RID.end(), otp.begin()));
  EXPECT_EQ(to_hex_compact(std::span(otp).subspan(5)), "83260101");
  const ByteVec pgp = from_hex(AID_OPENPGP);
  ASSERT_EQ(pgp.size(), 16u);
  EXPECT_EQ(to_hex_compact(std::span(pgp).first(8)), "D276000124010200");
  EXPECT_EQ(pgp[8] << 8 | pgp[9], maker::OPENPGP_MANUFACTURER);
  EXPECT_EQ(to_hex_compact(std::span(pgp).subspan(10)), "000000010000");
}

TEST(Definition, SupportedDevices) {
  ASSERT_EQ(DICT_VID_PID.size(), 1u);
  const auto& pids = DICT_VID_PID.at(maker::VENDOR_ID);
  ASSERT_EQ(pids.size(), 21u);
  EXPECT_EQ(pids.front(), 0x0853);
  EXPECT_EQ(pids[10], 0x08FF);
  EXPECT_EQ(pids[15], 0x0603);
  EXPECT_EQ(pids.back(), 0x086F);
  EXPECT_TRUE(is_supported(maker::VENDOR_ID, 0x0603));
  EXPECT_TRUE(is_supported(maker::VENDOR_ID, 0x085D));
  EXPECT_FALSE(is_supported(maker::VENDOR_ID, 0x085C));  // gap in the list
  EXPECT_FALSE(is_supported(maker::VENDOR_ID, 0x086B));
  EXPECT_FALSE(is_supported(maker::VENDOR_ID + 1, 0x0853));
}

}  // namespace
}  // namespace varkel
