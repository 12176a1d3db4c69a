// The holders of secrets leave nothing behind: a text's whole buffer is wiped, and a short text,
// which lives inside the string object, is wiped where a move leaves it.
#include <gtest/gtest.h>

#include <string>

#include "base/secret.hpp"

namespace varkel {
namespace {

bool all_zero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(Secret, TextWipeCoversTheWholeBuffer) {
  std::string text = "a secret of some length, past the short form";
  text.resize(6);  // the rest of the secret stays in the buffer beyond the length
  const char* buffer = text.data();
  const std::size_t capacity = text.capacity();
  wipe(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.data(), buffer);
  EXPECT_TRUE(all_zero(buffer, capacity));
}

TEST(Secret, ShortTextIsWipedWhereAMoveLeavesIt) {
  std::string pin = "4711";
  SecretText held(std::move(pin));
  EXPECT_EQ(held.str(), "4711");
  EXPECT_TRUE(all_zero(pin.data(), pin.capacity()));

  SecretText moved(std::move(held));
  EXPECT_EQ(moved.view(), "4711");
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(all_zero(held.str().data(), held.str().capacity()));
  const std::string& as_text = moved;  // stands for a const std::string& without a copy
  EXPECT_EQ(&as_text, &moved.str());
}

}  // namespace
}  // namespace varkel
