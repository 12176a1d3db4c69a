/*
 * Starts an Xvfb server that chooses its own display number and reads that number from its output,
 * which also tells that the server is ready. The child lives until kill() or the destructor ends
 * it. A separate helper looks for a program in the directories of PATH.
 */
#include "support/xvfb_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/process.hpp"

namespace varkel::test {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // After a trailing colon start equals dirs.size(), which gives one empty entry. Empty entries
  // are skipped, so they do not stand for the current directory.
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

XvfbProcess::XvfbProcess(unsigned width, unsigned height, unsigned depth) {
  SpawnOptions options;
  options.pipe_output = true;  // -displayfd 1: the display number arrives on stdout when ready
  options.log = "/dev/null";
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  Child child =
      spawn({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-nocursor", "-noreset"}, options);
  pid_ = child.pid;
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (number.find('\n') == std::string::npos) {
    // The time left is worked out anew each round, so a number that arrives in pieces cannot
    // stretch the ten seconds.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{child.out, POLLIN, 0};
    char buf[32];
    ssize_t n = 0;
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0 || (n = ::read(child.out, buf, sizeof buf)) <= 0) {
      ::close(child.out);
      stop(pid_);
      throw std::runtime_error("Xvfb did not start");
    }
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(child.out);
  // The output "99" and a newline becomes ":99".
  display_ = ":" + number.substr(0, number.find('\n'));
}

XvfbProcess::~XvfbProcess() {
  if (pid_ > 0) stop(pid_);
}

void XvfbProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Keeps the destructor or a second kill() from signalling a process number that is already
  // reaped and may be reused.
  pid_ = -1;
}

}  // namespace varkel::test
