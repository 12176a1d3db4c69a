// The shell's speed as a front-end sees it: time from process start to the first prompt, lines
// per second through one shell, and the shell's peak resident memory. Prints figures only.
//
//   shell_bench [starts=50] [lines=10000]
//
// Beside the shell it starts this program itself as the floor: a C++ process that prints the
// prompt and then answers each line with the version text and the prompt, around a device lock
// like the shell's: the bare exchanges a line needs. Every figure is printed beside the floor's, measured in the same
// run, and as a ratio (a loaded machine inflates both alike). CPU time and page faults come from wait4's rusage.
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

#include "support/bench_floor.hpp"
#include "support/process.hpp"
#include "support/vkey_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Shell {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string pending;
};

std::string g_self;

Shell spawn(bool baseline = false, const std::string& vkey_socket = "") {
  varkel::test::SpawnOptions options;
  options.env = {{"VARKEL_VKEY", vkey_socket}};
  options.pipe_input = options.pipe_output = options.errors_to_output = true;
  const varkel::test::Child child = baseline ? varkel::test::spawn({g_self, "--baseline-child"}, options)
                                             : varkel::test::spawn({VARKEL_BIN}, options);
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
  long minor_faults = 0;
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
  return {ru.ru_maxrss, ms(ru.ru_utime) + ms(ru.ru_stime), ru.ru_minflt};
}

struct StartFigures {
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;
  std::vector<double> faults;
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
    f.faults.push_back(static_cast<double>(u.minor_faults));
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
  if (argc > 1 && std::strcmp(argv[1], "--baseline-child") == 0) return varkel::test::answer_lines_around_a_lock_as_a_floor();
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

  // 1. Start to first prompt, the shell and the floor interleaved in rounds of 5 so that a
  // change in the machine's load touches both.
  StartFigures shell, base;
  for (int done = 0; done < starts; done += 5) {
    const int n = std::min(5, starts - done);
    if (!measure_starts(n, false, shell) || !measure_starts(n, true, base)) return 1;
  }
  const double med = median(shell.wall_ms);
  const double start_ratio = med / median(base.wall_ms);
  std::printf(
      "first prompt: median %.2f ms (min %.2f, max %.2f) over %d starts; floor %.2f ms: %.2fx  (target <= 1.2x: %s)\n",
      med, *std::min_element(shell.wall_ms.begin(), shell.wall_ms.end()),
      *std::max_element(shell.wall_ms.begin(), shell.wall_ms.end()), starts, median(base.wall_ms), start_ratio,
      verdict(start_ratio <= 1.2));
  std::printf("  CPU (user+sys) per start: median %.2f ms; floor %.2f ms: %.2fx\n", median(shell.cpu_ms),
              median(base.cpu_ms), median(shell.cpu_ms) / median(base.cpu_ms));
  std::printf("  page faults per start: median %.0f; floor %.0f: %.2fx\n", median(shell.faults), median(base.faults),
              median(shell.faults) / median(base.faults));
  std::printf("  peak RSS of a shell that only started: %.2f MB; floor %.2f MB\n", shell.max_rss_kb / 1024.0,
              base.max_rss_kb / 1024.0);

  // 2. Lines through one shell and through the floor. A writer thread feeds the lines so that
  // neither pipe fills while the other side waits.
  std::string batch;
  for (long i = 0; i < lines; ++i) batch += "-v\n";
  struct LineRun {
    double secs = 0;
    long hwm_kb = -1;
    Usage usage;
  };
  auto run_lines = [&](bool baseline, LineRun& out) {
    Shell s = spawn(baseline);
    if (!read_prompts(s, 1, Clock::now() + std::chrono::seconds(10))) {
      finish(s);
      return false;
    }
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
    out.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    writer.join();
    out.hwm_kb = vm_hwm_kb(s.pid);
    out.usage = finish(s);
    return all;
  };
  LineRun shell_lines, floor_lines;
  if (!run_lines(false, shell_lines) || !run_lines(true, floor_lines)) {
    std::printf("lines: an answer is missing\n");
    return 1;
  }
  const double rate = lines / shell_lines.secs;
  const double per_line = shell_lines.usage.cpu_ms * 1000.0 / lines;
  const double floor_per_line = floor_lines.usage.cpu_ms * 1000.0 / lines;
  std::printf("throughput: %ld \"-v\" lines in %.3f s = %.0f lines/s  (target >= 2000 lines/s: %s)\n", lines,
              shell_lines.secs, rate, verdict(rate >= 2000));
  std::printf("  CPU (user+sys) per line: %.2f us; floor %.2f us: %.2fx  (target <= 1.2x: %s)\n", per_line,
              floor_per_line, per_line / floor_per_line, verdict(per_line / floor_per_line <= 1.2));
  const double peak_mb = shell_lines.usage.max_rss_kb / 1024.0;
  std::printf("peak RSS after %ld lines: %.2f MB (wait4), VmHWM %.2f MB; floor %.2f MB  (target <= 8 MB: %s)\n", lines,
              peak_mb, shell_lines.hwm_kb / 1024.0, floor_lines.usage.max_rss_kb / 1024.0, verdict(peak_mb <= 8.0));

  // 3. Memory after a line that reaches a key: "fido info" against the virtual key (OpenSSL,
  // the FIDO client and the CTAPHID transport all in use).
  if (varkel::test::HAVE_VKEY) {
    varkel::test::VkeyProcess vkey({"full"});
    Shell s = spawn(false, vkey.socket());
    const bool ok = read_prompts(s, 1, Clock::now() + std::chrono::seconds(10));
    const char line[] = "fido info\n";
    const bool answered = ok && write(s.in, line, sizeof line - 1) == static_cast<ssize_t>(sizeof line - 1) &&
                          read_prompts(s, 1, Clock::now() + std::chrono::seconds(30));
    const Usage u = finish(s);
    if (answered) {
      std::printf("peak RSS after one \"fido info\" line: %.2f MB  (target <= 8 MB: %s)\n", u.max_rss_kb / 1024.0,
                  verdict(u.max_rss_kb / 1024.0 <= 8.0));
    } else {
      std::printf("fido info: no answer from the virtual key\n");
    }
  }
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
