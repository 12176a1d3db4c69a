/*
 * Pins the text forms of status words: their hexadecimal digits, the record that get_info builds
 * for a code, and the order of keys when such records are merged or carry other information. Whole
 * repr() texts are compared, so key order, quoting and wording all count.
 */
#include "base/sw.hpp"

#include <gtest/gtest.h>

namespace varkel {
namespace {

TEST(SwTest, HexWithoutLeadingZeros) {
  // Nothing is padded to two or four digits, yet 0 still gives one digit; letters come out in
  // upper case however the literal is written.
  EXPECT_EQ(sw_hex(0x9000), "9000");
  EXPECT_EQ(sw_hex(0x31), "31");
  EXPECT_EQ(sw_hex(0x05), "5");
  EXPECT_EQ(sw_hex(0x0A), "A");
  EXPECT_EQ(sw_hex(0), "0");
  EXPECT_EQ(sw_hex(0x6a82), "6A82");
  EXPECT_EQ(sw_hex(SW::ERR_DEVICE_NONE), "80900001");
  EXPECT_EQ(sw_hex(0xFFFFFFFF), "FFFFFFFF");
}

TEST(SwTest, GetInfoRecordHeads) {
  // Three shapes are told apart: OK and CTAP1_ERR_SUCCESS have no INFO key at all,
  // ERR_DEVICE_SUCCESS has an empty one, and a code without a text of its own reads 'Unknown
  // error.'.
  const struct {
    std::uint32_t sw;
    std::string expected;
  } cases[] = {
      {SW::OK, "{'SW': '9000'}"},
      {SW::CTAP1_ERR_SUCCESS, "{'SW': '0'}"},
      {0xFFFF, "{'SW': 'FFFF', 'INFO': 'Unknown error.'}"},
      {SW::COMMAND_ABORTED, "{'SW': '6F00', 'INFO': 'Unknown error.'}"},
      {SW::ERR_CUSTOMER, "{'SW': '80900000', 'INFO': 'Unknown error.'}"},
      {SW::MORE_DATA, "{'SW': '61', 'INFO': 'Unknown error.'}"},
      {SW::NO_INPUT_DATA, "{'SW': '6285', 'INFO': 'Unknown error.'}"},
      {SW::ERR_DEVICE_SUCCESS, "{'SW': '80900002', 'INFO': ''}"},
      {SW::ERR_DEVICE_NONE, "{'SW': '80900001', 'INFO': 'No DaZaz found on external reader.'}"},
      {SW::VERIFY_FAIL_ONE_RETRY, "{'SW': '63C1', 'INFO': 'Verify failed. Wrong current PIN,1 tries left.'}"},
      {SW::CTAP1_ERR_TIMEOUT, "{'SW': '5', 'INFO': 'Message timed out.'}"},
      {SW::CTAP1_ERR_LOCK_REQUIRED, "{'SW': 'A', 'INFO': 'Command requires channel lock.'}"},
      {SW::CTAP2_ERR_VENDOR_LAST, "{'SW': 'FF', 'INFO': 'Vendor specific error.'}"},
      {SW::VERIFY_FINGER_FAIL_FORE_RETRY, "{'SW': '73C4', 'INFO': 'Invalid fingerprint, 4 times remaining.'}"},
      {0x6310, "{'SW': '6310', 'INFO': 'More data available.'}"},
      {0x6400, "{'SW': '6400', 'INFO': 'No specific diagnosis.'}"},
      {0x1234, "{'SW': '1234', 'INFO': 'Unknown error.'}"},
  };
  for (const auto& c : cases) EXPECT_EQ(SW::get_info(c.sw).repr(), c.expected) << std::hex << c.sw;
}

TEST(SwTest, CompositionKeepsKeyOrder) {
  Record r;
  r.merge(SW::get_info(SW::NOT_FOUND));
  r.set(RES_DATA, List{1, 2});
  // A second head replaces SW and INFO in place, DATA stays last.
  r.merge(SW::get_info(SW::VERIFY_FAIL_NO_RETRY));
  EXPECT_EQ(r.repr(), "{'SW': '63C0', 'INFO': 'PIN is blocked.', 'DATA': [1, 2]}");

  // The caller's value takes the place of the 'Unknown error.' that get_info gives for this code.
  // With OK, which has no INFO of its own, the key is added, and it may hold a tuple as well as a
  // text.
  EXPECT_EQ(SW::with_info(SW::ERR_CUSTOMER, "No security key found on external reader.").repr(),
            "{'SW': '80900000', 'INFO': 'No security key found on external reader.'}");
  EXPECT_EQ(SW::with_info(SW::OK, Tuple{8, nullptr}).repr(), "{'SW': '9000', 'INFO': (8, None)}");
}

}  // namespace
}  // namespace varkel
