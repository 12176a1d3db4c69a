#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/records.hpp"

extern char** environ;

namespace varkel::test {

#ifdef VARKEL_BIN
const char* const VARKEL_PROGRAM = VARKEL_BIN;
#else
const char* const VARKEL_PROGRAM = "varkel";
#endif
#ifdef VARKEL_VKEY_BIN
const char* const VKEY_BIN = VARKEL_VKEY_BIN;
const bool HAVE_VKEY = true;
#else
const char* const VKEY_BIN = "";
const bool HAVE_VKEY = false;
#endif

const char* e2e_windows_exe() {
  const char* exe = std::getenv("VARKEL_E2E_WINDOWS_EXE");
  return exe != nullptr && *exe != '\0' ? exe : nullptr;
}

void quiet_wine(std::map<std::string, std::string>& env) {
  env["WINEDEBUG"] = "-all";
  env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
}

namespace {

// Puts fd on target in the child, open across exec (dup2 leaves a descriptor on itself as it was).
void move_to(int fd, int target) {
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) throw std::invalid_argument("spawn: no program");
  // Everything the child uses is made before the fork: the child of a threaded process may only
  // make async-signal-safe calls.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!options.env.contains(std::string(entry.substr(0, entry.find('='))))) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (!value.empty()) env_text.push_back(name + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int log = -1;
  auto cleanup = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &log}) close_fd(*fd);
  };
  if ((options.pipe_input && ::pipe2(in, O_CLOEXEC) != 0) || (options.pipe_output && ::pipe2(out, O_CLOEXEC) != 0)) {
    cleanup();
    throw std::runtime_error("pipe failed");
  }
  if (!options.log.empty()) {
    log = ::open(options.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log < 0) {
      cleanup();
      throw std::runtime_error("cannot open " + options.log);
    }
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    cleanup();
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    if (options.own_process_group) ::setpgid(0, 0);
    if (options.pipe_input) move_to(in[0], STDIN_FILENO);
    if (options.pipe_output) {
      move_to(out[1], STDOUT_FILENO);
    } else if (log >= 0) {
      move_to(log, STDOUT_FILENO);
    }
    if (options.errors_to_output) {
      ::dup2(STDOUT_FILENO, STDERR_FILENO);
    } else if (log >= 0) {
      move_to(log, STDERR_FILENO);
    }
    ::execvpe(argp[0], argp.data(), envp.data());
    // Only async-signal-safe calls here: the number, written by hand.
    const int err = errno;
    char note[] = "spawn: exec failed, errno 000\n";
    note[26] = static_cast<char>('0' + err / 100 % 10);
    note[27] = static_cast<char>('0' + err / 10 % 10);
    note[28] = static_cast<char>('0' + err % 10);
    [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, note, sizeof note - 1);
    ::_exit(127);
  }
  // Also from here, so that the group exists once spawn returns (whichever side runs first).
  if (options.own_process_group) ::setpgid(pid, pid);
  Child child{pid, in[1], out[0]};
  in[1] = out[0] = -1;
  cleanup();
  return child;
}

void stop(pid_t& pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
}

ShellProcess::ShellProcess(const std::map<std::string, std::string>& env, const std::string& binary,
                           const std::vector<std::string>& args, bool own_process_group) {
  SpawnOptions options;
  options.env = env;
  options.own_process_group = own_process_group;
  if (e2e_json_records() && !env.contains("VARKEL_RECORDS")) {
    options.env["VARKEL_RECORDS"] = "json";
    json_records_ = true;
  }
  options.pipe_input = options.pipe_output = options.errors_to_output = true;
  std::vector<std::string> argv{binary};
#ifdef VARKEL_E2E_WINE
  // Under Wine, in the prefix the run's fixture made and keeps a server for.
  if (e2e_windows_exe() != nullptr && binary == VARKEL_PROGRAM) {
    argv = {VARKEL_E2E_WINE, e2e_windows_exe()};
    options.env["WINEPREFIX"] = VARKEL_E2E_WINEPREFIX;
    quiet_wine(options.env);
  }
#endif
  argv.insert(argv.end(), args.begin(), args.end());
  const Child child = spawn(argv, options);
  pid_ = child.pid;
  in_fd_ = child.in;
  out_fd_ = child.out;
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
  ADD_FAILURE() << "no prompt; output so far: " << pending_ << ending();
  std::string answer;
  answer.swap(pending_);
  return from_shell(std::move(answer));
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
      return from_shell(std::move(answer));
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
      return from_shell(std::move(line));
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
      ended_ = status;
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
  return from_shell(std::move(rest));
}

std::string ShellProcess::ending() {
  if (!out_closed_) return "";
  // The output closes as the program ends; give it a moment to be reaped.
  wait_exit(std::chrono::seconds(2));
  if (!ended_) return "\n(its output closed; it has not ended)";
  if (WIFEXITED(*ended_)) return "\n(it ended with exit status " + std::to_string(WEXITSTATUS(*ended_)) + ")";
  if (WIFSIGNALED(*ended_)) return "\n(it was ended by signal " + std::to_string(WTERMSIG(*ended_)) + ")";
  return "\n(it ended)";
}

std::string ShellProcess::from_shell(std::string text) const { return json_records_ ? json_lines_as_dict(text) : text; }

ShellRun run_shell_line(const std::string& line) {
  ShellRun r;
  FILE* p = ::popen((line + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = ::pclose(p);
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

}  // namespace varkel::test
