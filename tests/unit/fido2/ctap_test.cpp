/*
 * Checks the building blocks of the CTAP layer one by one: error codes and their texts, conversion
 * between integers and bytes, the SHA-256 helpers and the reading buffer. The tests share no state
 * and need no device. Much of the weight lies on the edges: codes without a name, numbers that do
 * not fit, and reads past the end.
 */
#include "fido2/ctap.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/failure.hpp"

namespace varkel::fido2 {
namespace {

TEST(CtapError, MembersAndUnknownCodes) {
  CtapError pin(0x31);
  EXPECT_EQ(pin.code(), ERR::PIN_INVALID);
  EXPECT_EQ(pin.code(), 0x31);
  EXPECT_EQ(pin.code().name(), "PIN_INVALID");
  EXPECT_EQ(pin.code().text(), "0x31 - PIN_INVALID");
  EXPECT_STREQ(pin.what(), "CTAP error: 0x31 - PIN_INVALID");
  // The text starts with the code as four characters, so it can be parsed back into the number.
  EXPECT_EQ(std::stoi(pin.code().text().substr(0, 4), nullptr, 16), 0x31);

  // A code outside the table keeps its number. Its name and its text differ: UNKNOWN_ERR from
  // name(), UNKNOWN in text().
  CtapError unknown(0x07);
  EXPECT_FALSE(unknown.code().is_member());
  EXPECT_EQ(unknown.code(), 7);
  EXPECT_EQ(unknown.code().name(), "UNKNOWN_ERR");
  EXPECT_EQ(unknown.code().text(), "0x07 - UNKNOWN");
  EXPECT_EQ(unknown.code().repr(), "<ERR.UNKNOWN: 7>");
  EXPECT_STREQ(unknown.what(), "CTAP error: 0x07 - UNKNOWN");

  EXPECT_EQ(CtapError(0).code().text(), "0x00 - SUCCESS");
  EXPECT_EQ(CtapError(ERR::NO_CREDENTIALS).code(), 0x2E);
  EXPECT_TRUE(CtapError(0x05).code() <= 5);
  EXPECT_EQ(CtapError(0xFF).code().text(), "0xFF - VENDOR_LAST");
  EXPECT_EQ(CtapError(0xAB).code().text(), "0xAB - UNKNOWN");
}

TEST(CtapError, TableHasFiftyTwoMembers) {
  int members = 0;
  // The comparison adds 1 for a code with a name and 0 for a null pointer.
  for (int v = 0; v < 256; ++v) members += err_name(v) != nullptr;
  EXPECT_EQ(members, 52);
  for (int v : {0x07, 0x16, 0x29, 0x41, 0xE5, 0xF3}) EXPECT_EQ(err_name(v), nullptr) << v;
}

TEST(Bytes, IntConversions) {
  EXPECT_EQ(int2bytes(0), Bytes{0x00});
  EXPECT_EQ(int2bytes(256), (Bytes{0x01, 0x00}));
  EXPECT_EQ(int2bytes(1, 4), (Bytes{0, 0, 0, 1}));
  // The size is a minimum: 65536 needs three bytes and is not cut to two.
  EXPECT_EQ(int2bytes(65536, 2), (Bytes{1, 0, 0}));
  EXPECT_THROW(int2bytes(-1), std::invalid_argument);
  EXPECT_EQ(bytes2int(Bytes{0x00, 0x01, 0x00}), 256u);
  // The value has to fit 64 bits, not the input eight bytes: ten bytes pass because the first two
  // are zero, while nine bytes of 0x01 are refused.
  EXPECT_EQ(bytes2int(Bytes{0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), ~0ULL);
  EXPECT_THROW(bytes2int(Bytes{}), std::invalid_argument);
  EXPECT_THROW(bytes2int(Bytes(9, 0x01)), std::invalid_argument);
}

TEST(Bytes, DigestsMatchKnownAnswers) {
  const std::string abc = "abc";
  const Bytes msg(abc.begin(), abc.end());
  const Bytes digest = sha256(msg);
  EXPECT_EQ(digest[0], 0xBA);
  EXPECT_EQ(digest[31], 0xAD);
  // RFC 4231 test case 2.
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  const Bytes mac = hmac_sha256(Bytes(key.begin(), key.end()), Bytes(data.begin(), data.end()));
  ASSERT_EQ(mac.size(), 32u);
  EXPECT_EQ(mac[0], 0x5B);
  EXPECT_EQ(mac[1], 0xDC);
  EXPECT_EQ(mac[31], 0x43);
}

TEST(ByteBuffer, ReadsAndFailsPastTheEnd) {
  ByteBuffer buf(Bytes{1, 2, 3});
  EXPECT_EQ(buf.unpack(1), 1u);
  EXPECT_EQ(buf.unpack(2), 0x0203u);
  try {
    buf.read(1);
    FAIL() << "read past the end";
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(), "Not enough data to read (need: 1, had: 0).");
  }
  EXPECT_EQ(buf.read(), Bytes{});

  ByteBuffer short_buf(Bytes{1, 2, 3});
  EXPECT_EQ(short_buf.read(0), Bytes{});
  EXPECT_THROW(short_buf.unpack(4), Failure);
  // The failed unpack(4) has used up the three bytes that were there.
  EXPECT_EQ(short_buf.remaining(), 0u);  // a failed read leaves the position at the end
  ByteBuffer rest(Bytes{1, 2, 3});
  rest.read(1);
  // A negative size reads the rest, as read() without an argument does.
  EXPECT_EQ(rest.read(-5), (Bytes{2, 3}));
}

}  // namespace
}  // namespace varkel::fido2
