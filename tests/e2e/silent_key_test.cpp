// A key that stops answering: `device send_apdu` gives the no-answer record (FFFF) on each
// transport, and the shell stays usable afterwards (the next line answers, the device lock is
// not left held).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/pcscd_process.hpp"
#include "support/process.hpp"
#include "base/lock.hpp"

namespace varkel::test {
namespace {

std::string answer(const std::string& record) { return record + "\n\n"; }

const std::string NO_ANSWER = "{'SW': 'FFFF', 'INFO': 'Unknown error.'}";
const std::string SERIAL_FULL = "{'SW': '9000', 'INFO': '0000085820260001'}";

// The device lock of the virtual key is free again after the line.
bool lock_seen_free(const std::string& socket) {
  VQ_LOCK lock(VQ_LOCK::AtPath{VQ_LOCK::path_for_virtual_key(socket)});
  return !lock.read_shared_memory();
}

class SilentKey : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HAVE_VKEY) GTEST_SKIP() << "varkel-vkey is not built";
  }
};

TEST_F(SilentKey, OverTheReader) {
  VkeyProcess vkey({"full"});
  ShellProcess shell(vkey.env());
  shell.read_answer();
  vkey.control("fault silent");
  // The card still connects; every transmit fails, so do the reconnecting retries.
  EXPECT_EQ(shell.run("device send_apdu -c 80E3030000"), answer(NO_ANSWER));
  EXPECT_TRUE(lock_seen_free(vkey.socket()));
  vkey.control("fault off");
  EXPECT_EQ(shell.run("device send_apdu -c 80E3030000"), answer(SERIAL_FULL));
}

TEST_F(SilentKey, OverHidAfterTheLastReadPass) {
  // The FIDO-only key: INIT is answered, the MSG never is; the channel gives up after its read
  // passes (about 30 s).
  VkeyProcess vkey({"fido"});
  ShellProcess shell(vkey.env());
  shell.read_answer();
  vkey.control("fault silent");
  EXPECT_EQ(shell.run("device send_apdu -c 80E3030000", std::chrono::seconds(90)), answer(NO_ANSWER));
  EXPECT_TRUE(lock_seen_free(vkey.socket()));
  vkey.control("fault off");
  EXPECT_EQ(shell.run("device send_apdu -c 80E3030000"), answer("{'SW': '9000', 'INFO': '3130383533303001'}"));
}

TEST_F(SilentKey, ThroughPcscd) {
  if (auto why = PcscdProcess::unavailable()) GTEST_SKIP() << *why;
  // Through vpcd a card that stops answering drops its connection: pcscd reports it removed,
  // the channel's reconnecting retries fail too. The reader-only key has no HID to fall back to.
  PcscdProcess pcscd;
  VkeyOnPcscd vkey(pcscd, {"ccid"});
  ASSERT_TRUE(pcscd.wait_for_cards(1));
  ShellProcess shell(pcscd.env(vkey.socket()));
  shell.read_answer();
  EXPECT_EQ(shell.run("device send_apdu -c 80E3030000"), answer("{'SW': '6D00', 'INFO': 'Invalid instruction.'}"));
  vkey.control("fault silent");
  EXPECT_EQ(shell.run("device send_apdu -c 00A4040005A000000308"), answer(NO_ANSWER));
  EXPECT_TRUE(lock_seen_free(vkey.socket()));
  vkey.control("fault off");
  ASSERT_TRUE(pcscd.wait_for_cards(1));
  EXPECT_EQ(shell.run("device send_apdu -c 00A4040005A000000308").rfind("{'SW': '9000'", 0), 0u);
}

}  // namespace
}  // namespace varkel::test
