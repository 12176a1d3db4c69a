// "monitor deviceinfo" for each virtual-key model, run in process as the shell runs it on the
// monitor object (the key announced, its channels found), as a first identification (nothing
// remembered of the key):
//  - the command APDUs the key took in (the key's own record, `apdus`), split into those of the
//    HID gathering, of the CCID gathering and the rest (the R21 probe);
//  - the time of one identification without its pauses (median of 15), against a floor measured
//    in the same run: the channels' own look-up (find, as the identification calls it; a channel
//    that finds nothing lists again each time, 0.3-0.4 s of polling) and as many bare APDUs
//    (80E3030000) over the same channels, each channel opened once;
//  - the time with the program's real pauses (median of 3): up to 0.3 s before reopening HID,
//    0.1 s before each FIDO attempt.
// Prints figures; no assertions.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "channel/maker.hpp"
#include "channel/opener.hpp"
#include "commands/monitor.hpp"
#include "platform/vkey_backends.hpp"
#include "support/vkey_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

struct Bench {
  std::string socket;

  std::string control(const std::string& line) const {
    std::string answer;
    varkel::platform::vkey_control(socket, line, answer);
    return answer;
  }
  // APDUs the key took in since the last "apdus clear".
  int apdus(const std::string& key) const {
    const std::string lines = control("apdus " + key);
    return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
  }
  // The product ID of a key, from the "list" answer.
  std::uint16_t pid_of(const std::string& key) const {
    std::istringstream in(control("list"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("key " + key + " ", 0) != 0) continue;
      const auto at = line.find(" pid=");
      if (at != std::string::npos) return static_cast<std::uint16_t>(std::stoul(line.substr(at + 5, 4), nullptr, 16));
    }
    return 0;
  }
};

// Forgets what an identification learned, so the next one is a first one.
void forget(varkel::monitor_win_thread& m) {
  m.atr.clear();
  m.serial_number.clear();
  m.cos_version.clear();
  m.cplc.clear();
}

// One identification; returns the record text it printed (empty when none).
std::string identify(varkel::monitor_win_thread& m) {
  varkel::console::begin_capture();
  m.get_device_basic_info();
  return varkel::console::end_capture();
}

// n bare exchanges over one channel, opened for them.
template <class Channel>
void bare(Channel& channel, int n) {
  if (n <= 0 || !channel.open()) return;
  for (int i = 0; i < n; ++i) channel.sendApdu(std::string("80E3030000"));
  channel.close();
}

}  // namespace

int main() {
  using namespace varkel;
  test::VkeyProcess vkey({});
  Bench b{vkey.socket()};
  setenv("VARKEL_VKEY", b.socket.c_str(), 1);
  init_shared_objects();

  constexpr int kRuns = 15;
  constexpr int kPausedRuns = 3;
  std::printf("monitor deviceinfo, first identification of a key whose channels are found (virtual key, in process)\n");
  std::printf("%-7s %-28s %5s %4s %4s %4s %10s %10s %6s %12s\n", "model", "NAME / MODULE", "APDUs", "HID", "CCID",
              "rest", "no pauses", "floor", "ratio", "with pauses");
  for (const char* profile : {"fido", "nopin", "full", "native", "ccid", "bio", "r20", "r21"}) {
    std::string key = b.control(std::string("plug ") + profile);
    key.erase(key.find_last_not_of(" \n") + 1);
    // As the monitor does when the key arrives: the channels forget and find again.
    m_hid_obj().release();
    m_ccid_obj().release();
    const bool has_hid = !m_hid_obj().find().empty();
    const bool has_ccid = m_ccid_obj().find().size() == 1;

    monitor_win_thread m;
    m.pid = b.pid_of(key);
    m.vid = maker::VENDOR_ID;
    m.sleeper = [](std::chrono::milliseconds) {};
    std::string rec = identify(m);  // warm-up, and the record's name

    // The APDUs of each part, in the identification's order.
    forget(m);
    b.control("apdus clear " + key);
    m.transport_list.clear();
    m.application_list.clear();
    m.get_basic_info_hid();
    const int n_hid = b.apdus(key);
    b.control("apdus clear " + key);
    m.get_basic_info_ccid();
    const int n_ccid = b.apdus(key);

    std::vector<double> t, floor_ms, paused;
    int total = 0;
    for (int i = 0; i < kRuns; ++i) {
      forget(m);
      b.control("apdus clear " + key);
      const auto t0 = Clock::now();
      rec = identify(m);
      t.push_back(ms_since(t0));
      total = b.apdus(key);
    }
    const int rest = total - n_hid - n_ccid;
    for (int i = 0; i < kRuns; ++i) {
      const auto t0 = Clock::now();
      m_hid_obj().find();
      m_ccid_obj().find();
      bare(m_hid_obj(), has_hid ? n_hid + rest : 0);
      bare(m_ccid_obj(), has_ccid ? n_ccid + (has_hid ? 0 : rest) : 0);
      floor_ms.push_back(ms_since(t0));
    }
    m.sleeper = real_sleeper();
    for (int i = 0; i < kPausedRuns; ++i) {
      forget(m);
      const auto t0 = Clock::now();
      identify(m);
      paused.push_back(ms_since(t0));
    }

    auto field = [&](const char* k) {
      const std::string tag = std::string("'") + k + "': '";
      const auto at = rec.find(tag);
      return at == std::string::npos ? std::string("?")
                                     : rec.substr(at + tag.size(), rec.find('\'', at + tag.size()) - at - tag.size());
    };
    const double tm = median(t);
    const double fm = median(floor_ms);
    std::printf("%-7s %-28s %5d %4d %4d %4d %7.1f ms %7.1f ms %6.2f %9.1f ms\n", profile,
                (field("NAME") + " / " + field("MODULE")).c_str(), total, n_hid, n_ccid, rest, tm, fm,
                fm > 0 ? tm / fm : 0.0, median(paused));
    b.control("unplug " + key);
  }
  return 0;
}
