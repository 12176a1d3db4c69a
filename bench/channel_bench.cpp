// APDU round trips through the channels beside the bare transport under them, in the same run:
//   HID:        VQ_HID::sendApdu (SELECT NDEF)      vs one raw 64-byte report write + read (CTAPHID PING)
//   CCID:       VQ_CCID::sendApdu (SELECT NDEF)     vs one raw transmit through the platform PC/SC seam
//   pcscd:      VQ_CCID::sendApdu through pcsc-lite vs one raw SCardTransmit (root, pcscd and vpcd needed)
// The virtual key serves every path. The two measurements alternate so that drift hits both.
// Prints median and p99 (microseconds) and the ratio of the medians; no assertions.
#include <winscard.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel/vq_ccid.hpp"
#include "channel/vq_hid.hpp"
#include "platform/backends.hpp"
#include "support/pcscd_process.hpp"
#include "support/vkey_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using varkel::test::PcscdProcess;
using varkel::test::VkeyOnPcscd;
using varkel::test::VkeyProcess;

constexpr int kRounds = 1000;
const std::string kSelectNdef = "00A4040007D2760000850101";
const std::vector<std::uint8_t> kSelectNdefBytes = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xD2,
                                                    0x76, 0x00, 0x00, 0x85, 0x01, 0x01};

struct Stats {
  double median = 0;
  double p99 = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

double time_us(const std::function<bool()>& op, int& failures) {
  auto t0 = Clock::now();
  if (!op()) ++failures;
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void report(const char* path, const std::vector<double>& a, int fa, const char* channel_name,
            const std::vector<double>& b, int fb, const char* bare_name) {
  Stats sa = stats(a), sb = stats(b);
  std::printf("%-7s %-44s median %8.1f us  p99 %8.1f us  failures %d\n", path, channel_name, sa.median, sa.p99, fa);
  std::printf("%-7s %-44s median %8.1f us  p99 %8.1f us  failures %d\n", path, bare_name, sb.median, sb.p99, fb);
  std::printf("%-7s ratio channel/bare: median %.2fx  p99 %.2fx  (target <= 1.1x)\n\n", path, sa.median / sb.median,
              sa.p99 / sb.p99);
}

// Every open handle of a HID interface receives every input report, so the channel and the bare
// handle take turns in blocks, never open at the same time.
void hid_path(const std::string& socket) {
  auto be = varkel::platform::make_backends({socket, false});
  varkel::VQ_HID hid(be.get());
  if (hid.find().empty() || !hid.dev_fido) {
    std::printf("HID     skipped: the key has no FIDO interface\n\n");
    return;
  }
  const std::string path = hid.dev_fido->path;
  std::array<std::uint8_t, 64> in{};
  // The bare transport: one 64-byte report out (CTAPHID PING with 12 bytes, as long as the
  // SELECT) and its one-report answer back.
  auto open_bare = [&](std::array<std::uint8_t, 65>& ping) -> std::unique_ptr<varkel::platform::HidDevice> {
    auto dev = be->hid().open_path(path);
    std::array<std::uint8_t, 65> init{0, 0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
    if (!dev || dev->write(init) < 0 || dev->read_timeout(in, 1000) < 19) return nullptr;
    ping = {};
    std::copy(in.begin() + 15, in.begin() + 19, ping.begin() + 1);
    ping[5] = 0x81;
    ping[7] = 12;
    return dev;
  };
  std::vector<double> a, b;
  int fa = 0, fb = 0;
  constexpr int kBlock = 100;
  for (int block = 0; block < kRounds / kBlock; ++block) {
    if (!hid.open()) {
      std::printf("HID     skipped: the key's FIDO interface did not open\n\n");
      return;
    }
    auto channel = [&] { return hid.sendApdu(kSelectNdef).sw == 0x9000; };
    for (int i = 0; i < 10; ++i) channel();  // warm-up
    for (int i = 0; i < kBlock; ++i) a.push_back(time_us(channel, fa));
    hid.close();

    std::array<std::uint8_t, 65> ping{};
    auto dev = open_bare(ping);
    if (!dev) {
      std::printf("HID     skipped: no CTAPHID channel for the bare handle\n\n");
      return;
    }
    auto bare = [&] {
      if (dev->write(ping) < 0) return false;
      return dev->read_timeout(in, 1000) == 64 && in[4] == 0x81;
    };
    for (int i = 0; i < 10; ++i) bare();
    for (int i = 0; i < kBlock; ++i) b.push_back(time_us(bare, fb));
  }
  report("HID", a, fa, "VQ_HID::sendApdu SELECT NDEF", b, fb, "raw report write+read (PING)");
}

// The channel holds a PC/SC transaction while it is open (a line's exchanges are never split by
// another program's), so the channel and the bare connection take turns in blocks.
void ccid_path(const char* path, varkel::platform::Backends& be,
               const std::function<bool(unsigned protocol, const std::string& reader)>& connect_bare,
               const std::function<bool()>& bare, const char* bare_name) {
  varkel::VQ_CCID ccid(&be);
  if (ccid.find().size() != 1 || !ccid.open()) {
    std::printf("%-7s skipped: the key's reader did not open\n\n", path);
    return;
  }
  const unsigned protocol = ccid.protocol;
  ccid.close();
  if (!connect_bare(protocol, *ccid.reader)) {
    std::printf("%-7s skipped: the bare connection failed\n\n", path);
    return;
  }
  auto channel = [&] { return ccid.sendApdu(kSelectNdef).sw == 0x9000; };
  std::vector<double> a, b;
  int fa = 0, fb = 0;
  constexpr int kBlock = 100;
  for (int block = 0; block < kRounds / kBlock; ++block) {
    if (!ccid.open()) {
      std::printf("%-7s skipped: the key's reader did not open again\n\n", path);
      return;
    }
    for (int i = 0; i < 10; ++i) channel();  // warm-up
    for (int i = 0; i < kBlock; ++i) a.push_back(time_us(channel, fa));
    ccid.close();
    for (int i = 0; i < 10; ++i) bare();
    for (int i = 0; i < kBlock; ++i) b.push_back(time_us(bare, fb));
  }
  report(path, a, fa, "VQ_CCID::sendApdu SELECT NDEF", b, fb, bare_name);
}

void ccid_direct(const std::string& socket) {
  auto be = varkel::platform::make_backends({socket, false});
  std::unique_ptr<varkel::platform::PcscCard> card;
  std::vector<std::uint8_t> resp;
  ccid_path(
      "CCID", *be,
      [&](unsigned protocol, const std::string& reader) {
        return be->pcsc().connect(reader, protocol, card) == varkel::platform::scard::S_SUCCESS;
      },
      [&] {
        return card->transmit(kSelectNdefBytes, resp) == varkel::platform::scard::S_SUCCESS && resp.size() == 2 &&
               resp[0] == 0x90;
      },
      "raw transmit (platform PC/SC seam)");
}

void pcscd_path() {
  if (auto why = PcscdProcess::unavailable()) {
    std::printf("pcscd   skipped: %s\n\n", why->c_str());
    return;
  }
  PcscdProcess pcscd;
  VkeyOnPcscd vkey(pcscd, {"full"});
  if (!pcscd.wait_for_cards(1)) {
    std::printf("pcscd   skipped: the card did not reach pcscd\n\n");
    return;
  }
  ::setenv("PCSCLITE_CSOCK_NAME", pcscd.csock().c_str(), 1);
  auto be = varkel::platform::make_backends({vkey.socket(), true});
  SCARDCONTEXT ctx = 0;
  SCARDHANDLE handle = 0;
  DWORD active = 0;
  std::array<BYTE, 258> rx{};
  ccid_path(
      "pcscd", *be,
      [&](unsigned protocol, const std::string& reader) {
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return false;
        return SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, protocol, &handle, &active) == SCARD_S_SUCCESS;
      },
      [&] {
        DWORD len = rx.size();
        const SCARD_IO_REQUEST* pci = active == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        return SCardTransmit(handle, pci, kSelectNdefBytes.data(), kSelectNdefBytes.size(), nullptr, rx.data(), &len) ==
                   SCARD_S_SUCCESS &&
               len == 2 && rx[0] == 0x90;
      },
      "raw SCardTransmit");
  if (handle) SCardDisconnect(handle, SCARD_LEAVE_CARD);
  if (ctx) SCardReleaseContext(ctx);
}

}  // namespace

int main() {
  std::printf("APDU round trips, %d each, SELECT of the NDEF applet on a virtual key (profile full)\n\n", kRounds);
  {
    VkeyProcess vkey({"full"});
    hid_path(vkey.socket());
    ccid_direct(vkey.socket());
  }
  pcscd_path();
  return 0;
}
