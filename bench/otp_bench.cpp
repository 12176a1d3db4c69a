// `otp calc` as a front-end sees it, beside the APDU exchanges the line needs. Prints figures
// only.
//
//   otp_bench [lines=200]
//
// Starts the virtual key (varkel-vkey, profile "full") with one HOTP credential and measures,
// in the same run, over the same CCID channel to the same key:
//  - the shell: median and 90th percentile latency of "otp calc" lines through one varkel
//    process (write the line, read up to the next prompt);
//  - the floor: SELECT of the OTP applet and CALCULATE sent bare on a connected card;
//  - the same with the connection the line opens and closes (connect, transaction, SELECT,
//    CALCULATE, end, disconnect);
//  - and with the reader look-up every line begins with (the device opener lists the readers
//    to find exactly one key before it connects).
// The ratio of the shell's median to the floor's is the program's own cost per line.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sw.hpp"
#include "channel/vq_ccid.hpp"
#include "otp/otp.hpp"
#include "support/bench_stats.hpp"
#include "support/process.hpp"
#include "support/vkey_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using varkel::test::ms;
using varkel::test::Stats;
using varkel::test::stats;

const char* const kName = "bench";

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  if (!varkel::test::HAVE_VKEY) {
    std::puts("varkel-vkey is not built");
    return 1;
  }
  varkel::test::VkeyProcess vkey({"full"});

  // The shell.
  std::vector<double> shell_ms;
  std::string last;
  {
    varkel::test::ShellProcess shell(vkey.env());
    if (!shell.try_read_answer(std::chrono::seconds(60))) throw std::runtime_error("varkel did not prompt");
    const std::string put =
        std::string("otp put -s 0 -k 3132333435363738393031323334353637383930 -a SHA1 -t HOTP -n ") + kName + "\n";
    shell.write_raw(put);
    if (shell.try_read_answer(std::chrono::seconds(60)).value_or("").rfind("{'SW': '9000'}", 0) != 0)
      throw std::runtime_error("the credential was not stored");
    const std::string line = std::string("otp calc -s 0 -t HOTP -n ") + kName + "\n";
    for (int i = 0; i < lines; ++i) {
      const auto t0 = Clock::now();
      shell.write_raw(line);
      const auto answer = shell.try_read_answer(std::chrono::seconds(60));
      if (!answer) throw std::runtime_error("timed out waiting for the prompt");
      last = *answer;
      shell_ms.push_back(ms(Clock::now() - t0));
    }
  }
  if (last.rfind("{'SW': '9000', 'INFO': '", 0) != 0) std::printf("unexpected answer: %s\n", last.c_str());

  // Bare, in process, through the same seam.
  setenv("VARKEL_VKEY", vkey.socket().c_str(), 1);
  varkel::VQ_CCID ccid;
  if (ccid.find().size() != 1 || !ccid.open()) throw std::runtime_error("no reader");
  const varkel::ByteVec select = varkel::otp::select_apdu();
  const varkel::ByteVec calculate = varkel::otp::calculate_apdu(1, 0, varkel::ByteVec{}, kName);
  auto exchange = [&] {
    if (ccid.sendApdu(select).sw != varkel::SW::OK || ccid.sendApdu(calculate).sw != varkel::SW::OK)
      throw std::runtime_error("the key refused the bare exchange");
  };
  std::vector<double> bare_ms;
  for (int i = 0; i < lines; ++i) {
    const auto t0 = Clock::now();
    exchange();
    bare_ms.push_back(ms(Clock::now() - t0));
  }
  ccid.close();
  std::vector<double> connected_ms;
  for (int i = 0; i < lines; ++i) {
    const auto t0 = Clock::now();
    if (!ccid.open()) throw std::runtime_error("no connection");
    exchange();
    ccid.close();
    connected_ms.push_back(ms(Clock::now() - t0));
  }

  std::vector<double> line_floor_ms;
  for (int i = 0; i < lines; ++i) {
    const auto t0 = Clock::now();
    if (ccid.find().size() != 1 || !ccid.open()) throw std::runtime_error("no connection");
    exchange();
    ccid.close();
    line_floor_ms.push_back(ms(Clock::now() - t0));
  }

  const Stats s = stats(shell_ms);
  const Stats f = stats(line_floor_ms);
  const Stats b = stats(bare_ms);
  const Stats c = stats(connected_ms);
  std::printf("lines: %d (virtual key, profile full, CCID)\n", lines);
  std::printf("otp calc through the shell:              median %.3f ms  p90 %.3f ms\n", s.median, s.p90);
  std::printf("bare SELECT + CALCULATE:                 median %.3f ms  p90 %.3f ms\n", b.median, b.p90);
  std::printf("bare connect + SELECT + CALCULATE + end: median %.3f ms  p90 %.3f ms\n", c.median, c.p90);
  std::printf("bare reader look-up + the above:         median %.3f ms  p90 %.3f ms\n", f.median, f.p90);
  std::printf("ratio shell / bare exchanges:            %.2fx\n", b.median > 0 ? s.median / b.median : 0.0);
  std::printf("ratio shell / bare with the connection:  %.2fx\n", c.median > 0 ? s.median / c.median : 0.0);
  std::printf("ratio shell / everything the line sends: %.2fx (target <= 1.1x)\n",
              f.median > 0 ? s.median / f.median : 0.0);
  return 0;
}
