// varkel.exe under Wine beside the Linux build: time from process start to the first prompt, and
// lines per second through one shell, each with the CPU time it took. Prints figures only.
//
//   windows_bench [starts=20] [lines=20000]
//
// Wine's own cost (its loader, its console and pipe layers, its server for every kernel object)
// is not the program's to remove, so each figure is set beside a floor measured in the same run:
// a bare program with the bare exchanges of a line (the prompt, then for each line the device
// lock taken, the version text written, the lock freed and the prompt written), built for Linux
// (this benchmark, with --floor) and for Windows (floor.exe, run under Wine the same way).
// varkel.exe adds nothing to Wine's cost when its ratio to floor.exe is the Linux build's to the
// Linux floor.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/bench_floor.hpp"
#include "support/bench_stats.hpp"
#include "support/process.hpp"
#include "windows/wine.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using varkel::test::Child;
using varkel::test::SpawnOptions;


// Counts the shell's prompts in its output: ">>>" at the start of a line (the root help's
// examples stand indented).
struct PromptCounter {
  int count = 0;
  std::size_t column = 0;
  std::size_t leading = 0;  // '>' at the start of the line so far
  void feed(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] == '\n') {
        column = leading = 0;
        continue;
      }
      if (p[i] == '>' && leading == column && ++leading == 3) ++count;
      ++column;
    }
  }
};

// Reads from fd until the counter has `prompts` prompts; false on end of output.
bool read_prompts(int fd, PromptCounter& counter, int prompts) {
  char buf[65536];
  while (counter.count < prompts) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    counter.feed(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// The CPU time (user and system) a child used, from wait4 once its input is closed; the Windows
// program's own process under Wine (wineserver's share is not in it).
double reap_cpu_ms(Child& c) {
  close(c.in);
  close(c.out);
  rusage ru{};
  int status = 0;
  if (wait4(c.pid, &status, 0, &ru) != c.pid) return 0;
  c.pid = -1;
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// The CPU time (user and system, all threads) a running process has used so far, from
// /proc/<pid>/stat, in clock ticks of 10 ms or less.
double cpu_ms_so_far(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream rest(stat.substr(end_of_name + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Program {
  Program(const char* n, std::vector<std::string> a, std::map<std::string, std::string> e)
      : name(n), argv(std::move(a)), env(std::move(e)) {}
  const char* name;
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::vector<double> start_ms, start_cpu_ms;
  double lines_per_s = 0;
  double cpu_us_per_line = 0;
};

SpawnOptions piped(const Program& p) {
  SpawnOptions options;
  options.env = p.env;
  options.pipe_input = options.pipe_output = true;
  return options;
}

// Starts the program `starts` times: time to its first prompt, and its CPU time to the end of
// its input right after.
void measure_starts(Program& p, int starts) {
  for (int i = 0; i < starts; ++i) {
    const auto t0 = Clock::now();
    Child c = varkel::test::spawn(p.argv, piped(p));
    PromptCounter counter;
    if (!read_prompts(c.out, counter, 1)) std::fprintf(stderr, "%s: no prompt\n", p.argv.back().c_str());
    p.start_ms.push_back(varkel::test::ms(Clock::now() - t0));
    p.start_cpu_ms.push_back(reap_cpu_ms(c));
  }
}

// Lines of "-v" through one running program: lines per second, and its CPU time per line.
void measure_lines(Program& p, int lines) {
  Child c = varkel::test::spawn(p.argv, piped(p));
  PromptCounter counter;
  read_prompts(c.out, counter, 1);
  std::string input;
  for (int i = 0; i < lines; ++i) input += "-v\n";
  const double cpu0 = cpu_ms_so_far(c.pid);
  const auto t0 = Clock::now();
  std::size_t off = 0;
  const int wanted = counter.count + lines;
  char buf[65536];
  // Write and read at once: the pipes hold less than all the lines and their answers.
  while (counter.count < wanted) {
    pollfd fds[2] = {{c.out, POLLIN, 0}, {off < input.size() ? c.in : -1, POLLOUT, 0}};
    if (poll(fds, 2, 60000) <= 0) break;
    if (fds[1].revents & POLLOUT) {
      const ssize_t w = write(c.in, input.data() + off, std::min<std::size_t>(4096, input.size() - off));
      if (w > 0) off += static_cast<std::size_t>(w);
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = read(c.out, buf, sizeof buf);
      if (n <= 0) break;
      counter.feed(buf, static_cast<std::size_t>(n));
    }
  }
  const int answered = counter.count - (wanted - lines);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu_ms = cpu_ms_so_far(c.pid) - cpu0;
  reap_cpu_ms(c);
  p.lines_per_s = answered / seconds;
  p.cpu_us_per_line = cpu_ms * 1000.0 / answered;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--floor") == 0) return varkel::test::answer_lines_around_a_lock_as_a_floor();
  const int starts = argc > 1 ? std::atoi(argv[1]) : 20;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 20000;
  varkel::test::WineSession wine;
  const auto wine_env = wine.env();
  const std::string self = "/proc/self/exe";
  char path[4096];
  const ssize_t len = readlink(self.c_str(), path, sizeof path - 1);
  const std::string me = len > 0 ? std::string(path, static_cast<std::size_t>(len)) : argv[0];

  Program floor_linux{"floor", {me, "--floor"}, {}};
  Program floor_wine{"floor.exe", wine.command(FLOOR_EXE), wine_env};
  Program varkel_linux{"varkel", {VARKEL_BIN}, {{"VARKEL_VKEY", ""}}};
  Program varkel_wine{"varkel.exe", wine.command(WINDOWS_EXE), wine_env};
  Program* all[] = {&floor_linux, &floor_wine, &varkel_linux, &varkel_wine};
  // Starts in rounds of 5, the four programs in turn, so that a change in the machine's load
  // touches all of them.
  for (int done = 0; done < starts; done += 5) {
    for (Program* p : all) measure_starts(*p, std::min(5, starts - done));
  }
  for (Program* p : all) measure_lines(*p, lines);

  auto median = [](const std::vector<double>& v) { return varkel::test::stats(v).median; };
  std::printf("first prompt (median of %d starts), ms:\n", starts);
  for (Program* p : {&floor_linux, &varkel_linux}) {
    Program& w = p == &floor_linux ? floor_wine : varkel_wine;
    std::printf("  %-7s Linux %8.1f  Wine %8.1f  Wine/Linux %6.2f   CPU ms: Linux %6.1f  Wine %6.1f\n", p->name,
                median(p->start_ms), median(w.start_ms), median(w.start_ms) / median(p->start_ms),
                median(p->start_cpu_ms), median(w.start_cpu_ms));
  }
  std::printf("  varkel.exe / floor.exe under Wine: %.2f, CPU %.2f (varkel / floor on Linux: %.2f, CPU %.2f)\n",
              median(varkel_wine.start_ms) / median(floor_wine.start_ms),
              median(varkel_wine.start_cpu_ms) / median(floor_wine.start_cpu_ms),
              median(varkel_linux.start_ms) / median(floor_linux.start_ms),
              median(varkel_linux.start_cpu_ms) / median(floor_linux.start_cpu_ms));
  std::printf("lines (%d lines of \"-v\" through one shell), lines/s and CPU us per line:\n", lines);
  for (Program* p : {&floor_linux, &varkel_linux}) {
    Program& w = p == &floor_linux ? floor_wine : varkel_wine;
    std::printf("  %-7s Linux %8.0f  Wine %8.0f  Linux/Wine %6.2f   CPU us: Linux %6.2f  Wine %6.2f\n", p->name,
                p->lines_per_s, w.lines_per_s, p->lines_per_s / w.lines_per_s, p->cpu_us_per_line,
                w.cpu_us_per_line);
  }
  std::printf("  floor.exe / varkel.exe under Wine: %.2f (floor / varkel on Linux: %.2f)\n",
              floor_wine.lines_per_s / varkel_wine.lines_per_s, floor_linux.lines_per_s / varkel_linux.lines_per_s);
  return 0;
}
