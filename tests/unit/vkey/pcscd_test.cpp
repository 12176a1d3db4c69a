// The virtual key as a card of a real pcscd through vpcd, reached by the real
// pcsc-lite backend (and by OpenSC as an independent peer). Needs root for a
// private mount namespace; skipped otherwise.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/real_backends.hpp"
#include "support/pcscd_process.hpp"
#include "support/vkey_fixture.hpp"
#include "vkey/bus.hpp"
#include "vkey/vpcd.hpp"

namespace {

namespace pf = varkel::platform;
namespace sc = varkel::platform::scard;
using varkel::test::PcscdProcess;
using vkt::hex;
using vkt::sw_of;

class PcscdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // vpcd's own driver: two slots per reader, the key in the first.
    if (auto why = PcscdProcess::unavailable(2)) GTEST_SKIP() << *why;
    pcscd_ = std::make_unique<PcscdProcess>(2);
    ::setenv("PCSCLITE_CSOCK_NAME", pcscd_->csock().c_str(), 1);
  }
  void TearDown() override {
    links_.reset();
    pcscd_.reset();
  }
  // Connects to the first reader whose name holds `name` once a card is in it.
  pf::PcscResult connect(pf::Pcsc& pcsc, std::unique_ptr<pf::PcscCard>& card, std::string& reader, int ms = 6000) {
    pf::PcscResult rc = sc::E_NO_READERS_AVAILABLE;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      std::vector<std::string> readers;
      if (pcsc.list_readers(readers) == sc::S_SUCCESS) {
        for (auto& r : readers) {
          if (r.find("VQ Dactra CCID") == std::string::npos || r.find(" 00 00") == std::string::npos) continue;
          reader = r;
          rc = pcsc.connect(r, sc::PROTOCOL_T0 | sc::PROTOCOL_T1, card);
          if (rc == sc::S_SUCCESS) return rc;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return rc;
  }
  std::unique_ptr<PcscdProcess> pcscd_;
  varkel::vkey::Bus bus_;
  std::unique_ptr<varkel::vkey::VpcdLinks> links_;
};

TEST_F(PcscdTest, RealPcscLiteReachesTheVirtualCard) {
  bus_.plug("full");
  links_ = std::make_unique<varkel::vkey::VpcdLinks>(bus_, pcscd_->vpcd_address());
  auto pcsc = pf::make_pcsclite();
  std::unique_ptr<pf::PcscCard> card;
  std::string reader;
  ASSERT_EQ(connect(*pcsc, card, reader), sc::S_SUCCESS) << pf::pcsc_result_text(connect(*pcsc, card, reader, 10));
  EXPECT_EQ(card->atr(), bus_.key("")->profile().atr);
  std::vector<std::uint8_t> resp;
  ASSERT_EQ(card->transmit(hex("00A4040005A000000308"), resp), sc::S_SUCCESS);
  EXPECT_EQ(sw_of(resp), 0x9000);
  ASSERT_EQ(card->transmit(hex("80E3030000"), resp), sc::S_SUCCESS);
  EXPECT_EQ(resp, hex("00000858202600019000"));
  ASSERT_EQ(card->transmit(hex("00A4040006A00000030899"), resp), sc::S_SUCCESS);
  EXPECT_EQ(sw_of(resp), 0x6A82);
  // Through vpcd each command reached the key once.
  auto rec = bus_.key("")->received_apdus();
  ASSERT_GE(rec.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(rec.end() - 3, rec.end()),
            (std::vector<std::string>{"00 A4 04 00 +6", "80 E3 03 00 +1", "00 A4 04 00 +7"}));

  // OpenSC, an independent PC/SC peer, sees the same card.
  if (std::filesystem::exists("/usr/bin/opensc-tool")) {
    std::string cmd = "opensc-tool -r '" + reader + "' -s 80E3030000 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      std::array<char, 256> buf{};
      while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
      ::pclose(p);
    }
    EXPECT_NE(out.find("00 00 08 58 20 26 00 01"), std::string::npos) << out;
  }

  // The key leaves the bus: the connection dies and the reader is empty.
  bus_.unplug("");
  pf::PcscResult rc = sc::S_SUCCESS;
  for (int i = 0; i < 50 && rc == sc::S_SUCCESS; ++i) {
    rc = card->transmit(hex("80E3030000"), resp);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(rc, sc::S_SUCCESS);
  std::unique_ptr<pf::PcscCard> again;
  EXPECT_TRUE(
      vkt::eventually([&] { return pcsc->connect(reader, sc::PROTOCOL_T1, again) == sc::E_NO_SMARTCARD; }, 3000));
}

}  // namespace
