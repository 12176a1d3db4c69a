#include "e2e/harness.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace varkel::test {

ShellProcess::ShellProcess(const std::map<std::string, std::string>& env, const std::string& binary) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(out_pipe[1], STDERR_FILENO);
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  signal(SIGPIPE, SIG_IGN);
}

ShellProcess::~ShellProcess() {
  close_input();
  if (pid_ > 0) {
    if (wait_exit(std::chrono::seconds(5)) == -1 && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
}

bool ShellProcess::fill(std::chrono::steady_clock::time_point deadline) {
  if (out_closed_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  int r = poll(&p, 1, static_cast<int>(left.count()));
  if (r <= 0) return r < 0 && errno == EINTR;
  char buf[65536];
  ssize_t n = read(out_fd_, buf, sizeof buf);
  if (n <= 0) {
    out_closed_ = true;
    return false;
  }
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string ShellProcess::read_answer(std::chrono::milliseconds timeout) {
  if (auto answer = try_read_answer(timeout)) return *answer;
  ADD_FAILURE() << "no prompt; output so far: " << pending_;
  std::string answer;
  answer.swap(pending_);
  return answer;
}

std::optional<std::string> ShellProcess::try_read_answer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The prompt stands at the start of the output or of a line; ">>>" inside a line belongs
    // to the answer (the root help shows examples that way).
    size_t at = pending_.rfind(">>>", 0) == 0 ? 0 : pending_.find("\n>>>");
    if (at != std::string::npos && at != 0) ++at;
    if (at != std::string::npos) {
      std::string answer = pending_.substr(0, at);
      pending_.erase(0, at + 3);
      return answer;
    }
    if (!fill(deadline) && (out_closed_ || std::chrono::steady_clock::now() >= deadline)) return std::nullopt;
  }
}

std::string ShellProcess::run(const std::string& line, std::chrono::milliseconds timeout) {
  write_raw(line + "\n");
  return read_answer(timeout);
}

std::optional<std::string> ShellProcess::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (!fill(deadline) && (out_closed_ || std::chrono::steady_clock::now() >= deadline)) return std::nullopt;
  }
}

void ShellProcess::write_raw(const std::string& bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = write(in_fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "write to the shell failed: " << std::strerror(errno);
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void ShellProcess::close_input() {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
}

int ShellProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ShellProcess::read_rest(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!out_closed_ && std::chrono::steady_clock::now() < deadline) fill(deadline);
  std::string rest;
  rest.swap(pending_);
  return rest;
}

std::string root_help() {
  return R"(Usage: varkel [OPTIONS] COMMAND [ARGS]...

  Confogure your NORVANE KEY via the command line.

  Note.You are advised to run the "monitor start" command before performing other operations.
  Otherwise, the device cannot be found after the device is reinserted and removed.And you can
  terminate monitoring by executing the "monitor stop" command.

  Example:

    Show help document
    >>> -h / --help

    Show version
    >>> -v / --version

    Enable the monitoring device plug and remove
    >>> monitor start

    List device information
    >>> monitor deviceinfo

    Disable the monitoring
    >>> monitor stop

    Exit application
    >>> exit

Options:
  -v, --version  Show version information
  -h, --help     Show this message and exit.

Commands:
  device   Enable or disable applications or transport protocol.
  fido     Manage the FIDO (FIDO2+U2F) applications.
  otp      Manage the OTP applications.
  ndef     Manage the NDEF applications.
  piv      Manage the PIV applications.
  monitor  Start or end monitor thread.
)";
}

}  // namespace varkel::test
