// The plug monitor in a running varkel against the virtual key:
//  1. latency from a plug (or unplug) on the virtual bus to the monitor's event line, over 20 of each;
//  2. the shell's CPU time while idle for 30 s with "monitor start" and one key attached
//     (utime + stime from /proc/<pid>/stat before and after).
// Prints figures; no assertions. Target for the idle monitor: <= 0.1 % of one core.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/vkey_backends.hpp"
#include "support/process.hpp"
#include "support/vkey_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads the shell's output lines until one holds `text`; false on timeout.
bool wait_for(varkel::test::ShellProcess& shell, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const auto line = shell.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) return false;
    if (line->find(text) != std::string::npos) return true;
  }
  return false;
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));  // fields from 3 on
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void print_stats(const char* what, std::vector<double> v, int missed) {
  if (v.empty()) {
    std::printf("%-34s no events (%d missed)\n", what, missed);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-34s median %7.1f ms  min %7.1f  max %7.1f  (n=%zu, missed %d)\n", what, v[v.size() / 2], v.front(),
              v.back(), v.size(), missed);
}

}  // namespace

int main() {
  const std::string ONE = "{'SW': '80900002'";
  const std::string NONE = "{'SW': '80900001'";
  varkel::test::VkeyProcess vkey({});
  varkel::test::ShellProcess shell(vkey.env());
  if (!shell.try_read_answer(20s)) {
    std::printf("varkel did not prompt\n");
    return 1;
  }
  shell.write_raw("monitor start\n");
  shell.try_read_answer(10s);
  std::this_thread::sleep_for(1500ms);  // the first listing is done and the count (0) settled

  std::vector<double> plug_ms, unplug_ms;
  int missed_plug = 0, missed_unplug = 0;
  std::string answer;
  // A random pause before each plug and unplug, so that they fall anywhere in the monitor's
  // 0.5 s polling cycle rather than at one fixed phase after its last event.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(200, 700);
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    varkel::platform::vkey_control(vkey.socket(), "plug full", answer);
    if (wait_for(shell, ONE, 10s)) {
      plug_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      ++missed_plug;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    t0 = Clock::now();
    varkel::platform::vkey_control(vkey.socket(), "unplug", answer);
    if (wait_for(shell, NONE, 10s)) {
      unplug_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      ++missed_unplug;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
  }
  std::printf("Plug monitor of a running varkel (virtual key; the monitor lists the bus every 0.5 s)\n");
  print_stats("plug -> event line", plug_ms, missed_plug);
  print_stats("unplug -> event line", unplug_ms, missed_unplug);

  // Idle: one key attached, nothing typed.
  varkel::platform::vkey_control(vkey.socket(), "plug full", answer);
  wait_for(shell, ONE, 10s);
  std::this_thread::sleep_for(2s);
  const double shell0 = cpu_seconds(shell.pid());
  constexpr int kIdleSeconds = 30;
  auto w0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  const double shell1 = cpu_seconds(shell.pid());
  const double pct = (shell1 - shell0) / wall * 100.0;
  std::printf("idle %.1f s, monitor running, one key: varkel CPU %.3f s = %.3f %% of a core (target <= 0.1 %%) %s\n",
              wall, shell1 - shell0, pct, pct <= 0.1 ? "met" : "MISSED");
  shell.write_raw("exit\n");
  return 0;
}
