// The plug monitor in a running varkel against the virtual key:
//  1. latency from a plug (or unplug) on the virtual bus to the monitor's event line, over 20 of each;
//  2. the shell's CPU time while idle for 30 s with "monitor start" and one key attached
//     (utime + stime from /proc/<pid>/stat before and after).
// Prints figures; no assertions. Target for the idle monitor: <= 0.1 % of one core.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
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

#include "e2e/vkey_process.hpp"
#include "platform/vkey_backends.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// varkel on pipes; reads its output line by line.
class Shell {
 public:
  explicit Shell(const std::string& vkey_socket) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("VARKEL_VKEY", vkey_socket.c_str(), 1);
      ::execl(VARKEL_BIN, VARKEL_BIN, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Shell() {
    if (in_ >= 0) ::close(in_);  // end of input ends the shell
    for (int i = 0; i < 500 && ::waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) std::this_thread::sleep_for(10ms);
    if (::kill(pid_, 0) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  void write_line(const std::string& line) {
    std::string l = line + "\n";
    if (::write(in_, l.data(), l.size()) < 0) throw std::runtime_error("write failed");
  }
  // The next line; a prompt ">>>" that ends without a line end counts as a line.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (buf_.rfind(">>>", 0) == 0) {
        buf_.erase(0, 3);
        return ">>>";
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char b[4096];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // Reads until a line that holds `text`; false on timeout.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!l) return false;
      if (l->find(text) != std::string::npos) return true;
    }
    return false;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
};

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
  Shell shell(vkey.socket());
  if (!shell.wait_for(">>>", 20s)) {
    std::printf("varkel did not prompt\n");
    return 1;
  }
  shell.write_line("monitor start");
  shell.wait_for(">>>", 10s);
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
    if (shell.wait_for(ONE, 10s)) {
      plug_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      ++missed_plug;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    t0 = Clock::now();
    varkel::platform::vkey_control(vkey.socket(), "unplug", answer);
    if (shell.wait_for(NONE, 10s)) {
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
  shell.wait_for(ONE, 10s);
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
  shell.write_line("exit");
  return 0;
}
