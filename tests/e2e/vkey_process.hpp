#pragma once
// A virtual key process (varkel-vkey serve) on a private socket, for end-to-end tests that drive
// the real varkel binary against it (VARKEL_VKEY=<socket>).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace varkel::test {

#ifdef VARKEL_VKEY_BIN
inline constexpr bool HAVE_VKEY = true;
inline const char* const VKEY_BIN = VARKEL_VKEY_BIN;
#else
inline constexpr bool HAVE_VKEY = false;
inline const char* const VKEY_BIN = "";
#endif

class VkeyProcess {
 public:
  // Serves the given profiles (none: an empty bus). replug_ms: how long a key is away during an
  // interface switch.
  explicit VkeyProcess(const std::vector<std::string>& profiles, int replug_ms = 100) {
    char tmpl[] = "/tmp/varkel-e2e-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    socket_ = dir_ + "/vkey.sock";
    std::vector<std::string> args{VKEY_BIN, "serve", "--socket", socket_, "--replug-ms", std::to_string(replug_ms)};
    for (const auto& p : profiles) {
      args.push_back("--profile");
      args.push_back(p);
    }
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    // Wait for "ready <socket>".
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (got.rfind("ready", 0) != 0) {
      stop();
      throw std::runtime_error("varkel-vkey did not start: " + got);
    }
  }

  ~VkeyProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  VkeyProcess(const VkeyProcess&) = delete;
  VkeyProcess& operator=(const VkeyProcess&) = delete;

  const std::string& socket() const { return socket_; }
  // The environment that sends varkel's seams to this key.
  std::map<std::string, std::string> env() const { return {{"VARKEL_VKEY", socket_}}; }

  // One control line ("plug full", "list", "fault silent", ...); returns its answer text.
  std::string control(const std::string& line) {
    std::string cmd = std::string(VKEY_BIN) + " --socket " + socket_ + " " + line + " 2>&1";
    std::string answer;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return answer;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) answer.append(buf, n);
    pclose(f);
    return answer;
  }

  // Waits until the "list" answer contains `text` (for example "interfaces=70 ... attached=yes"
  // after an interface switch); false when it did not within the timeout.
  bool wait_for_list(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
      if (control("list").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // The first key's line of the "list" answer.
  std::string first_key() {
    std::string all = control("list");
    return all.substr(0, all.find('\n'));
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace varkel::test
