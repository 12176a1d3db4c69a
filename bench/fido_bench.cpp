// `fido info` as a front-end sees it, beside what the key itself costs. Prints figures only.
//
//   fido_bench [lines=200]
//
// Starts the virtual key (varkel-vkey, profile "full") and measures, in the same run:
//  - the shell: median and 90th percentile latency of "fido info" lines through one varkel
//    process (write the line, read up to the next prompt);
//  - the CTAPHID transactions one such line costs, counted on the controller's device
//    with the same code the shell runs (device listing, controller construction);
//  - the bare CTAPHID round trip through CtapHidDevice: PING and CBOR getInfo;
//  - the controller alone in process (listing, INIT, construction, close) without the shell.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/fido_controller.hpp"
#include "fido2/hid/device.hpp"
#include "support/bench_stats.hpp"
#include "support/process.hpp"
#include "support/vkey_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using varkel::fido2::Bytes;

using varkel::test::ms;

using varkel::test::Stats;
using varkel::test::stats;

// Counts the CTAPHID transactions a controller sends.
class CountingDevice : public varkel::fido2::CtapDevice {
 public:
  explicit CountingDevice(std::unique_ptr<varkel::fido2::hid::CtapHidDevice> dev) : dev_(std::move(dev)) {}
  Bytes call(std::uint8_t cmd, std::span<const std::uint8_t> data, const varkel::fido2::CancelEvent* event,
             const varkel::fido2::KeepaliveCallback& on_keepalive) override {
    ++count;
    return dev_->call(cmd, data, event, on_keepalive);
  }
  void close() override { dev_->close(); }
  int count = 0;

 private:
  std::unique_ptr<varkel::fido2::hid::CtapHidDevice> dev_;
};

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  if (!varkel::test::HAVE_VKEY) {
    std::puts("varkel-vkey is not built");
    return 1;
  }
  varkel::test::VkeyProcess vkey({"full"});
  const std::string socket = vkey.socket();

  // The shell.
  std::vector<double> shell_ms;
  std::string last;
  {
    varkel::test::ShellProcess shell(vkey.env());
    if (!shell.try_read_answer(std::chrono::seconds(60))) throw std::runtime_error("varkel did not prompt");
    for (int i = 0; i < lines; ++i) {
      const auto t0 = Clock::now();
      shell.write_raw("fido info\n");
      const auto answer = shell.try_read_answer(std::chrono::seconds(60));
      if (!answer) throw std::runtime_error("timed out waiting for the prompt");
      last = *answer;
      shell_ms.push_back(ms(Clock::now() - t0));
    }
  }
  if (last.rfind("{'SW': '9000'", 0) != 0) std::printf("unexpected answer: %s\n", last.c_str());

  // In process, through the same seam.
  setenv("VARKEL_VKEY", socket.c_str(), 1);
  using varkel::fido2::hid::CtapHidDevice;
  std::vector<double> open_ms;
  int transactions = 0;
  int devices_listed = 0;
  for (int i = 0; i < lines; ++i) {
    const auto t0 = Clock::now();
    varkel::fido2::hid::DeviceList list = varkel::fido2::hid::list_devices();
    std::unique_ptr<CtapHidDevice> dev;
    int listed = 0;
    while (auto d = list.next()) {
      ++listed;  // each listed device costs one CTAPHID INIT
      if (!dev) dev = std::move(d);
    }
    const std::uint8_t caps = dev->capabilities();
    auto counting = std::make_unique<CountingDevice>(std::move(dev));
    CountingDevice* counter = counting.get();
    {
      varkel::Fido2Controller controller(std::move(counting), caps);
      (void)controller.info().repr();
      transactions = counter->count;
      controller.close();
    }
    devices_listed = listed;
    open_ms.push_back(ms(Clock::now() - t0));
  }

  varkel::fido2::hid::DeviceList list = varkel::fido2::hid::list_devices();
  auto dev = list.next();
  std::vector<double> ping_ms;
  std::vector<double> info_ms;
  const Bytes get_info{0x04};
  for (int i = 0; i < lines; ++i) {
    auto t0 = Clock::now();
    dev->ping();
    ping_ms.push_back(ms(Clock::now() - t0));
    t0 = Clock::now();
    dev->call(varkel::fido2::hid::CTAPHID::CBOR, get_info);
    info_ms.push_back(ms(Clock::now() - t0));
  }
  dev->close();

  const Stats s = stats(shell_ms);
  const Stats o = stats(open_ms);
  const Stats p = stats(ping_ms);
  const Stats g = stats(info_ms);
  std::printf("lines: %d (virtual key, profile full)\n", lines);
  std::printf("fido info through the shell:        median %.3f ms  p90 %.3f ms\n", s.median, s.p90);
  std::printf("CTAPHID transactions per line:      %d (INIT for %d listed device%s, %d on the controller)\n",
              devices_listed + transactions, devices_listed, devices_listed == 1 ? "" : "s", transactions);
  std::printf("controller in process (list+open):  median %.3f ms  p90 %.3f ms\n", o.median, o.p90);
  std::printf("bare CTAPHID PING round trip:       median %.3f ms  p90 %.3f ms\n", p.median, p.p90);
  std::printf("bare CTAPHID CBOR getInfo:          median %.3f ms  p90 %.3f ms\n", g.median, g.p90);
  return 0;
}
