// varkel.exe under Wine beside the Linux build: time from process start to the first prompt, and
// lines per second through one shell. Prints figures only.
//
//   windows_bench [starts=10] [lines=2000]
//
// Wine's own cost (its loader, its console and pipe layers) is not the program's to remove, so
// each figure is set beside a floor measured in the same run: a bare program that prints the
// prompt and answers each line with the version text, built for Linux (this benchmark, with
// --floor) and for Windows (floor.exe, run under Wine the same way). varkel.exe adds nothing to
// Wine's cost when its Wine/Linux ratio is the floor's.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

struct Figures {
  double start_ms = 0;
  double lines_per_s = 0;
};

Figures measure(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int starts,
                int lines) {
  std::vector<double> samples;
  SpawnOptions options;
  options.env = env;
  options.pipe_input = options.pipe_output = true;
  for (int i = 0; i < starts; ++i) {
    const auto t0 = Clock::now();
    Child c = varkel::test::spawn(argv, options);
    PromptCounter counter;
    if (!read_prompts(c.out, counter, 1)) std::fprintf(stderr, "%s: no prompt\n", argv.back().c_str());
    samples.push_back(varkel::test::ms(Clock::now() - t0));
    close(c.in);
    close(c.out);
    varkel::test::stop(c.pid);
  }
  Child c = varkel::test::spawn(argv, options);
  PromptCounter counter;
  read_prompts(c.out, counter, 1);
  std::string input;
  for (int i = 0; i < lines; ++i) input += "-v\n";
  const auto t0 = Clock::now();
  std::size_t off = 0;
  const int wanted = counter.count + lines;
  char buf[65536];
  // Write and read at once: the pipes hold less than all the lines and their answers.
  while (counter.count < wanted) {
    pollfd p[2] = {{c.out, POLLIN, 0}, {off < input.size() ? c.in : -1, POLLOUT, 0}};
    if (poll(p, 2, 60000) <= 0) break;
    if (p[1].revents & POLLOUT) {
      const ssize_t w = write(c.in, input.data() + off, std::min<std::size_t>(4096, input.size() - off));
      if (w > 0) off += static_cast<std::size_t>(w);
    }
    if (p[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = read(c.out, buf, sizeof buf);
      if (n <= 0) break;
      counter.feed(buf, static_cast<std::size_t>(n));
    }
  }
  const int answered = counter.count - (wanted - lines);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  close(c.in);
  close(c.out);
  varkel::test::stop(c.pid);
  return {varkel::test::stats(samples).median, answered / seconds};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--floor") == 0) return varkel::test::answer_lines_as_a_floor();
  const int starts = argc > 1 ? std::atoi(argv[1]) : 10;
  const int lines = argc > 2 ? std::atoi(argv[2]) : 2000;
  varkel::test::WineSession wine;
  const auto wine_env = wine.env();
  const std::string self = "/proc/self/exe";
  char path[4096];
  const ssize_t len = readlink(self.c_str(), path, sizeof path - 1);
  const std::string me = len > 0 ? std::string(path, static_cast<std::size_t>(len)) : argv[0];

  const Figures floor_linux = measure({me, "--floor"}, {}, starts, lines);
  const Figures floor_wine = measure(wine.command(FLOOR_EXE), wine_env, starts, lines);
  const Figures varkel_linux = measure({VARKEL_BIN}, {{"VARKEL_VKEY", ""}}, starts, lines);
  const Figures varkel_wine = measure(wine.command(WINDOWS_EXE), wine_env, starts, lines);

  std::printf("first prompt (median of %d starts), ms:\n", starts);
  std::printf("  floor   Linux %8.1f  Wine %8.1f  Wine/Linux %6.2f\n", floor_linux.start_ms, floor_wine.start_ms,
              floor_wine.start_ms / floor_linux.start_ms);
  std::printf("  varkel  Linux %8.1f  Wine %8.1f  Wine/Linux %6.2f\n", varkel_linux.start_ms, varkel_wine.start_ms,
              varkel_wine.start_ms / varkel_linux.start_ms);
  std::printf("  varkel.exe / floor.exe under Wine: %.2f (varkel / floor on Linux: %.2f)\n",
              varkel_wine.start_ms / floor_wine.start_ms, varkel_linux.start_ms / floor_linux.start_ms);
  std::printf("lines per second (%d lines of \"-v\" through one shell):\n", lines);
  std::printf("  floor   Linux %8.0f  Wine %8.0f  Linux/Wine %6.2f\n", floor_linux.lines_per_s, floor_wine.lines_per_s,
              floor_linux.lines_per_s / floor_wine.lines_per_s);
  std::printf("  varkel  Linux %8.0f  Wine %8.0f  Linux/Wine %6.2f\n", varkel_linux.lines_per_s,
              varkel_wine.lines_per_s, varkel_linux.lines_per_s / varkel_wine.lines_per_s);
  std::printf("  floor.exe / varkel.exe under Wine: %.2f (floor / varkel on Linux: %.2f)\n",
              floor_wine.lines_per_s / varkel_wine.lines_per_s, floor_linux.lines_per_s / varkel_linux.lines_per_s);
  return 0;
}
