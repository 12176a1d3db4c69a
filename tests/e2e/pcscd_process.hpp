#pragma once
// A private pcscd with the vpcd reader driver, started in its own mount namespace (so it has its
// own /run/pcscd) on ports picked per run, and a virtual key that serves its cards to it. Needs
// root (unshare --mount); unavailable() says why it cannot run, for the caller to skip.
// Free of GoogleTest so the benchmarks can use it too.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <winscard.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace varkel::test {

inline constexpr const char* VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
// vpcd gives every reader two slots ("<name> 00 00" and "<name> 00 01"), so one key would look like
// two key readers. The build's one-slot variant of the driver gives one reader per entry.
#ifdef VPCD_ONE_SLOT
inline constexpr const char* VPCD_ONE_SLOT_DRIVER = VPCD_ONE_SLOT;
#else
inline constexpr const char* VPCD_ONE_SLOT_DRIVER = "";
#endif
inline constexpr const char* PCSCD_BIN = "/usr/sbin/pcscd";
// The reader name of the vpcd entry; pcscd lists its two slots as "<name> 00 00" and "<name> 00 01".
inline constexpr const char* VPCD_READER = "VQ Dactra CCID";

namespace pcscd_detail {

// True when nothing listens on the TCP port (on any address, as vpcd does).
inline bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Starts argv with stdout (and stderr) sent to the file; returns the pid.
inline pid_t spawn(std::vector<std::string> args, const std::string& log, int stdout_pipe = -1) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (FILE* f = std::freopen(log.c_str(), "a", stderr)) (void)f;
    if (stdout_pipe >= 0) {
      ::dup2(stdout_pipe, STDOUT_FILENO);
      ::close(stdout_pipe);
    } else {
      ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Ends the process by its pid: SIGTERM, then SIGKILL after 3 s.
inline void stop_pid(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace pcscd_detail

class PcscdProcess {
 public:
  // Why the fixture cannot run here, or nothing when it can.
  static std::optional<std::string> unavailable() {
    if (::geteuid() != 0) return "needs root (a private mount namespace for pcscd)";
    if (!std::filesystem::exists(PCSCD_BIN)) return "pcscd is not installed";
    if (!std::filesystem::exists(VPCD_DRIVER)) return "vpcd (vsmartcard-vpcd) is not installed";
    if (!std::filesystem::exists(VPCD_ONE_SLOT_DRIVER)) return "the one-slot vpcd driver is not built";
    if (::access("/usr/bin/unshare", X_OK) != 0) return "unshare is missing";
    return std::nullopt;
  }

  // slots 1: one reader, "<name> 00 00" (the key on the vpcd port); 2: vpcd's two slots, for
  // two keys (the second on the port after it).
  explicit PcscdProcess(int slots = 1) {
    char tmpl[] = "/tmp/varkel-pcscd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/conf.d");
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::create_directories("/run/pcscd");  // the mount point inside the namespace
    // vpcd listens on P and P+1: both must be free.
    std::random_device rd;
    for (int i = 0; i < 50 && port_ == 0; ++i) {
      int p = 40000 + static_cast<int>(rd() % 10000) * 2;
      if (pcscd_detail::port_free(p) && pcscd_detail::port_free(p + 1)) port_ = p;
    }
    if (port_ == 0) throw std::runtime_error("no free port pair for vpcd");
    std::ofstream(dir_ + "/conf.d/vq") << "FRIENDLYNAME \"" << VPCD_READER << "\"\nDEVICENAME /dev/null:" << port_
                                       << "\nLIBPATH " << (slots == 1 ? VPCD_ONE_SLOT_DRIVER : VPCD_DRIVER) << "\n";
    const std::string inner =
        "mount --bind " + dir_ + "/run /run/pcscd && exec " + PCSCD_BIN + " --foreground --config " + dir_ + "/conf.d";
    pid_ = pcscd_detail::spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c", inner}, log());
    // pcscd accepts clients once its socket exists.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(csock())) {
      if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("pcscd did not start; see " + log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~PcscdProcess() {
    pcscd_detail::stop_pid(pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PcscdProcess(const PcscdProcess&) = delete;
  PcscdProcess& operator=(const PcscdProcess&) = delete;

  int port() const { return port_; }
  std::string vpcd_address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The client socket: PCSCLITE_CSOCK_NAME for every PC/SC client of this pcscd.
  std::string csock() const { return dir_ + "/run/pcscd.comm"; }
  std::string log() const { return dir_ + "/pcscd.log"; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

  // The environment for varkel: seams to the virtual key at `vkey_socket`, PC/SC through this pcscd.
  std::map<std::string, std::string> env(const std::string& vkey_socket) const {
    return {{"VARKEL_VKEY", vkey_socket}, {"VARKEL_PCSC", "system"}, {"PCSCLITE_CSOCK_NAME", csock()}};
  }

  // Waits until `count` readers of this pcscd hold a card (pcscd sees a card about 0.3 s after
  // it connects). Uses pcsc-lite directly, loaded at run time.
  bool wait_for_cards(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    ::setenv("PCSCLITE_CSOCK_NAME", csock().c_str(), 1);
    void* lib = ::dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    using Establish = LONG (*)(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT);
    using Release = LONG (*)(SCARDCONTEXT);
    using List = LONG (*)(SCARDCONTEXT, LPCSTR, LPSTR, LPDWORD);
    using Status = LONG (*)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD);
    auto establish = reinterpret_cast<Establish>(::dlsym(lib, "SCardEstablishContext"));
    auto release = reinterpret_cast<Release>(::dlsym(lib, "SCardReleaseContext"));
    auto list = reinterpret_cast<List>(::dlsym(lib, "SCardListReaders"));
    auto status = reinterpret_cast<Status>(::dlsym(lib, "SCardGetStatusChange"));
    bool ok = false;
    SCARDCONTEXT ctx = 0;
    if (establish && release && list && status && establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS) {
      auto deadline = std::chrono::steady_clock::now() + timeout;
      while (!ok && std::chrono::steady_clock::now() < deadline) {
        char names[4096];
        DWORD len = sizeof names;
        if (list(ctx, nullptr, names, &len) == SCARD_S_SUCCESS) {
          std::vector<SCARD_READERSTATE> states;
          for (const char* n = names; *n != '\0'; n += std::string(n).size() + 1) {
            SCARD_READERSTATE s{};
            s.szReader = n;
            s.dwCurrentState = SCARD_STATE_UNAWARE;
            states.push_back(s);
          }
          if (status(ctx, 0, states.data(), static_cast<DWORD>(states.size())) == SCARD_S_SUCCESS) {
            int present = 0;
            for (const auto& s : states) present += (s.dwEventState & SCARD_STATE_PRESENT) ? 1 : 0;
            ok = present == count;
          }
        }
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      release(ctx);
    }
    ::dlclose(lib);
    return ok;
  }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A virtual key server (varkel-vkey serve) whose CCID keys are cards of the given pcscd.
class VkeyOnPcscd {
 public:
  VkeyOnPcscd(const std::string& vkey_bin, const PcscdProcess& pcscd, const std::vector<std::string>& profiles,
              int replug_ms = 100)
      : bin_(vkey_bin) {
    socket_ = pcscd.dir() + "/vkey.sock";
    std::vector<std::string> args{bin_, "serve", "--socket", socket_, "--vpcd", pcscd.vpcd_address(), "--replug-ms",
                                  std::to_string(replug_ms)};
    for (const auto& p : profiles) {
      args.push_back("--profile");
      args.push_back(p);
    }
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = pcscd_detail::spawn(args, pcscd.dir() + "/vkey.log", out[1]);
    ::close(out[1]);
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    if (got.rfind("ready", 0) != 0) {
      pcscd_detail::stop_pid(pid_);
      throw std::runtime_error("varkel-vkey did not start: " + got);
    }
  }
  ~VkeyOnPcscd() { pcscd_detail::stop_pid(pid_); }
  VkeyOnPcscd(const VkeyOnPcscd&) = delete;
  VkeyOnPcscd& operator=(const VkeyOnPcscd&) = delete;

  const std::string& socket() const { return socket_; }

  // One control line ("plug full", "fault silent", "list", ...); returns its answer text.
  std::string control(const std::string& line) const {
    std::string cmd = bin_ + " --socket " + socket_ + " " + line + " 2>&1";
    std::string answer;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return answer;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) answer.append(buf, n);
    ::pclose(f);
    return answer;
  }
  std::string first_key() const {
    std::string all = control("list");
    return all.substr(0, all.find('\n'));
  }

 private:
  std::string bin_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace varkel::test
