/*
 * Starts the virtual key server as a child process, waits for what it prints once it is up, and
 * sends it control lines through further runs of the same program. Each constructor ends in
 * start(), which builds the arguments, spawns the child and reads the address, token or ready line
 * from its output. What start() and the constructors leave in socket_, tcp_address_ and token_
 * decides how later control calls reach the server.
 */
#include "support/vkey_process.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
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

VkeyProcess::VkeyProcess(const std::vector<std::string>& profiles, Listen listen, const std::string& log) {
  own_dir_.emplace("vkey");
  // For TCP alone socket_ stays empty, and control() and env() go by that to choose TCP.
  if (listen != Listen::Tcp) socket_ = own_dir_->file("vkey.sock");
  start(profiles, 100, {}, log, listen);
}

VkeyProcess::VkeyProcess(const std::vector<std::string>& profiles, int replug_ms, const std::string& dir,
                         const std::vector<std::string>& extra, const std::string& log, Listen listen)
    : socket_(dir + "/vkey.sock") {
  start(profiles, replug_ms, extra, log, listen);
}

VkeyProcess::~VkeyProcess() { stop(pid_, std::chrono::seconds(2)); }

void VkeyProcess::start(const std::vector<std::string>& profiles, int replug_ms, const std::vector<std::string>& extra,
                        const std::string& log, Listen listen) {
  // The Windows build reaches a virtual key over TCP only; the tests keep the socket for control.
  if (e2e_windows_exe() != nullptr && listen == Listen::Socket) listen = Listen::SocketAndTcp;
  std::vector<std::string> args{VKEY_BIN, "serve", "--replug-ms", std::to_string(replug_ms)};
  if (listen != Listen::Tcp) args.insert(args.end(), {"--socket", socket_});
  // Port 0 has the system pick a free port; the real number is read back from the server's first
  // line.
  if (listen != Listen::Socket) args.insert(args.end(), {"--tcp", "127.0.0.1:0"});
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
  // Over TCP the server's first line is the address and the token; with a socket, "ready
  // <socket>" follows once it listens.
  const std::size_t lines = listen == Listen::SocketAndTcp ? 2 : 1;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) < lines &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{child.out, POLLIN, 0};
    // Waiting at most 100 ms at a time keeps the deadline checked. A read of 0 means the child
    // closed its output, and the check of the text below then decides.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(child.out);
  std::string rest = got;
  if (listen != Listen::Socket) {
    static const std::regex first("VARKEL_VKEY=(tcp:127\\.0\\.0\\.1:[1-9][0-9]*) VARKEL_VKEY_TOKEN=([0-9a-f]{64})\n");
    std::smatch m;
    // match_continuous ties the match to the start of the output, so anything printed before the
    // address counts as a failed start.
    if (std::regex_search(got, m, first, std::regex_constants::match_continuous)) {
      tcp_address_ = m[1];
      token_ = m[2];
      rest = m.suffix();
    } else {
      rest.clear();
    }
  }
  // TCP alone allows nothing after the address line; with a socket, the remaining text must begin
  // with "ready". A first line that did not match has emptied rest, so that case fails here too.
  const bool ready = listen == Listen::Tcp ? !tcp_address_.empty() && rest.empty() : rest.rfind("ready", 0) == 0;
  if (!ready) {
    // The destructor does not run for an object whose constructor throws, so the child has to be
    // stopped here.
    stop(pid_);
    throw std::runtime_error("varkel-vkey did not start: " + got);
  }
}

std::string VkeyProcess::control(const std::string& line) const {
  if (socket_.empty()) return control(line, tcp_env());
  return run_shell_line(std::string(VKEY_BIN) + " --socket " + socket_ + " " + line).output;
}

std::string VkeyProcess::control(const std::string& line, const std::map<std::string, std::string>& env) const {
  std::string assignments;
  // The pairs become shell assignments in front of the command. Values stand in single quotes, so
  // they must not contain one.
  for (const auto& [name, value] : env) assignments += name + "='" + value + "' ";
  return run_shell_line(assignments + VKEY_BIN + " " + line).output;
}

bool VkeyProcess::wait_for_list(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The list is asked for at least once, even with a timeout of zero.
  do {
    if (control("list").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::string VkeyProcess::first_key() const {
  const std::string all = control("list");
  // Without a newline find() gives npos, and the whole answer is returned.
  return all.substr(0, all.find('\n'));
}

}  // namespace varkel::test
