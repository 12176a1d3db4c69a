#include "support/vkey_process.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace varkel::test {

#ifdef VARKEL_PIV_KEY_CACHE
const char* const PIV_KEY_CACHE = VARKEL_PIV_KEY_CACHE;
#else
const char* const PIV_KEY_CACHE = "";
#endif

VkeyProcess::VkeyProcess(const std::vector<std::string>& profiles, int replug_ms) {
  own_dir_.emplace("vkey");
  socket_ = own_dir_->file("vkey.sock");
  start(profiles, replug_ms, {}, "");
}

VkeyProcess::VkeyProcess(const std::vector<std::string>& profiles, int replug_ms, const std::string& dir,
                         const std::vector<std::string>& extra, const std::string& log)
    : socket_(dir + "/vkey.sock") {
  start(profiles, replug_ms, extra, log);
}

VkeyProcess::~VkeyProcess() { stop(pid_, std::chrono::seconds(2)); }

void VkeyProcess::start(const std::vector<std::string>& profiles, int replug_ms, const std::vector<std::string>& extra,
                        const std::string& log) {
  std::vector<std::string> args{VKEY_BIN, "serve", "--socket", socket_, "--replug-ms", std::to_string(replug_ms)};
  if (*PIV_KEY_CACHE) {
    args.push_back("--piv-key-cache");
    args.push_back(PIV_KEY_CACHE);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  for (const auto& p : profiles) {
    args.push_back("--profile");
    args.push_back(p);
  }
  SpawnOptions options;
  options.pipe_output = true;
  options.log = log;
  const Child child = spawn(args, options);
  pid_ = child.pid;
  // The server says "ready <socket>" once it listens.
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{child.out, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(child.out);
  if (got.rfind("ready", 0) != 0) {
    stop(pid_);
    throw std::runtime_error("varkel-vkey did not start: " + got);
  }
}

std::string VkeyProcess::control(const std::string& line) const {
  const std::string cmd = std::string(VKEY_BIN) + " --socket " + socket_ + " " + line + " 2>&1";
  std::string answer;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return answer;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) answer.append(buf, n);
  ::pclose(f);
  return answer;
}

bool VkeyProcess::wait_for_list(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (control("list").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string VkeyProcess::first_key() const {
  const std::string all = control("list");
  return all.substr(0, all.find('\n'));
}

}  // namespace varkel::test
