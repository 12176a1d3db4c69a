// The shell's speed as a front-end sees it: time from process start to the first prompt, lines
// per second through one shell, and the shell's peak resident memory. Prints figures only.
//
//   shell_bench [starts=50] [lines=10000]
//
// Beside the shell it starts this program itself as a baseline: a C++ process that only prints
// the prompt, so the figures show what the shell adds to the cost of any C++ start on this
// machine (a loaded machine inflates both alike). CPU time comes from wait4's rusage.
//
// The shell runs without a key (VARKEL_VKEY unset); "-v" is the cheapest line that goes through
// the whole loop: lock, word splitting, the command tree, capture, trimming and the prompt.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Shell {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string pending;
};

// The baseline child: the prompt and nothing else, then wait for the end of input.
int baseline_child() {
  std::fputs(">>>", stdout);
  std::fflush(stdout);
  char buf[256];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}

std::string g_self;

Shell spawn(bool baseline = false) {
  varkel::test::SpawnOptions options;
  options.env = {{"VARKEL_VKEY", ""}};
  options.pipe_input = options.pipe_output = options.errors_to_output = true;
  const varkel::test::Child child =
      baseline ? varkel::test::spawn({g_self, "--baseline-child"}, options) : varkel::test::spawn({VARKEL_BIN}, options);
  return Shell{child.pid, child.in, child.out, {}};
}

// Reads until `count` prompts have arrived (a ">>>" at the start of the output or of a line).
// Returns false when the output ends or the deadline passes first.
bool read_prompts(Shell& s, long count, Clock::time_point deadline) {
  long seen = 0;
  std::size_t scan = 0;
  char buf[65536];
  while (seen < count) {
    for (;;) {
      std::size_t at = s.pending.find(">>>", scan);
      if (at == std::string::npos) break;
      if (at == 0 || s.pending[at - 1] == '\n') ++seen;
      scan = at + 3;
      if (seen == count) break;
    }
    if (seen == count) break;
    // Keep only a tail long enough to hold a prompt split across reads.
    if (s.pending.size() > 4) {
      std::size_t keep_from = std::max(scan, s.pending.size() - 4);
      s.pending.erase(0, keep_from);
      scan = 0;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{s.out, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = read(s.out, buf, sizeof buf);
    if (n <= 0) return false;
    s.pending.append(buf, static_cast<std::size_t>(n));
  }
  s.pending.erase(0, scan);
  return true;
}

// VmHWM of a running process in kB, or -1.
long vm_hwm_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Usage {
  long max_rss_kb = -1;
  double cpu_ms = 0;  // user + system
};

// Ends the shell through the end of its input; returns its rusage from wait4.
Usage finish(Shell& s) {
  close(s.in);
  s.in = -1;
  char buf[4096];
  while (read(s.out, buf, sizeof buf) > 0) {
  }
  close(s.out);
  s.out = -1;
  int status = 0;
  rusage ru{};
  if (wait4(s.pid, &status, 0, &ru) != s.pid) return {};
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return {ru.ru_maxrss, ms(ru.ru_utime) + ms(ru.ru_stime)};
}

struct StartFigures {
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;
  long max_rss_kb = 0;
};

// Starts the program `starts` times, each time until its first prompt, then ends it.
bool measure_starts(int starts, bool baseline, StartFigures& f) {
  for (int i = 0; i < starts; ++i) {
    const auto t0 = Clock::now();
    Shell s = spawn(baseline);
    if (!read_prompts(s, 1, t0 + std::chrono::seconds(10))) {
      std::printf("start %d: no prompt within 10 s\n", i);
      finish(s);
      return false;
    }
    f.wall_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    const Usage u = finish(s);
    f.cpu_ms.push_back(u.cpu_ms);
    f.max_rss_kb = std::max(f.max_rss_kb, u.max_rss_kb);
  }
  return true;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

const char* verdict(bool ok) { return ok ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--baseline-child") == 0) return baseline_child();
  g_self = "/proc/self/exe";
  {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) g_self.assign(path, static_cast<std::size_t>(n));
  }
  const int starts = argc > 1 ? std::atoi(argv[1]) : 50;
  const long lines = argc > 2 ? std::atol(argv[2]) : 10000;
  if (starts <= 0 || lines <= 0) {
    std::fprintf(stderr, "usage: shell_bench [starts>0] [lines>0]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::printf("varkel binary: %s\n", VARKEL_BIN);
  std::printf("load average before: %s (on %u cores)\n", load_average().c_str(), std::thread::hardware_concurrency());

  // 1. Start to first prompt, the shell and the baseline interleaved in rounds of 5 so that a
  // change in the machine's load touches both.
  StartFigures shell, base;
  for (int done = 0; done < starts; done += 5) {
    const int n = std::min(5, starts - done);
    if (!measure_starts(n, false, shell) || !measure_starts(n, true, base)) return 1;
  }
  const double med = median(shell.wall_ms);
  std::printf("first prompt: median %.2f ms, min %.2f ms, max %.2f ms over %d starts  (target <= 10 ms: %s)\n", med,
              *std::min_element(shell.wall_ms.begin(), shell.wall_ms.end()),
              *std::max_element(shell.wall_ms.begin(), shell.wall_ms.end()), starts, verdict(med <= 10.0));
  std::printf("  CPU (user+sys) per start: median %.2f ms\n", median(shell.cpu_ms));
  std::printf("  baseline C++ process printing only the prompt: wall median %.2f ms (min %.2f), CPU median %.2f ms\n",
              median(base.wall_ms), *std::min_element(base.wall_ms.begin(), base.wall_ms.end()), median(base.cpu_ms));
  std::printf("  peak RSS of a shell that only started: %.2f MB\n", shell.max_rss_kb / 1024.0);

  // 2. Lines per second through one shell. A writer thread feeds the lines so that neither pipe
  // fills while the other side waits.
  Shell s = spawn();
  if (!read_prompts(s, 1, Clock::now() + std::chrono::seconds(10))) {
    std::printf("throughput shell: no first prompt\n");
    finish(s);
    return 1;
  }
  std::string batch;
  for (long i = 0; i < lines; ++i) batch += "-v\n";
  const auto t0 = Clock::now();
  std::thread writer([&] {
    const char* p = batch.data();
    std::size_t left = batch.size();
    while (left > 0) {
      ssize_t n = write(s.in, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  });
  const bool all = read_prompts(s, lines, t0 + std::chrono::seconds(300));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  const long hwm = vm_hwm_kb(s.pid);
  const Usage u = finish(s);
  if (!all) {
    std::printf("throughput: the shell did not answer all %ld lines\n", lines);
    return 1;
  }
  const double rate = lines / secs;
  std::printf("throughput: %ld lines in %.3f s = %.0f lines/s  (target >= 2000 lines/s: %s)\n", lines, secs, rate,
              verdict(rate >= 2000));
  std::printf("  CPU (user+sys) of the shell: %.1f ms, %.1f us per line\n", u.cpu_ms, u.cpu_ms * 1000.0 / lines);
  const double peak_mb = u.max_rss_kb / 1024.0;
  std::printf("peak RSS after %ld lines: %.2f MB (wait4), VmHWM %.2f MB  (target <= 8 MB: %s)\n", lines, peak_mb,
              hwm / 1024.0, verdict(peak_mb <= 8.0));
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
