/*
 * Brings up a pcscd in a mount namespace of its own, with a generated reader configuration and a
 * private directory bound over /run/pcscd. The constructor picks a port pair, writes the
 * configuration, spawns the daemon through unshare and sh, and returns only when the client socket
 * exists. wait_for_cards() then polls the readers through pcsc-lite until the expected number hold
 * a card, which needs a key server such as VkeyOnPcscd connected to the port. Configuration,
 * socket and logs share one temporary directory.
 */
#include "support/pcscd_process.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace varkel::test {

const char* const VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
#ifdef VPCD_ONE_SLOT
const char* const VPCD_ONE_SLOT_DRIVER = VPCD_ONE_SLOT;
#else
const char* const VPCD_ONE_SLOT_DRIVER = "";
#endif
const char* const PCSCD_BIN = "/usr/sbin/pcscd";
const char* const VPCD_READER = "VQ Dactra CCID";

namespace {

// True when nothing listens on the TCP port (on any address, as vpcd does).
bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // Binding is the probe, as it fails while another socket holds the port; the descriptor is
  // closed again so that the driver can take the port itself.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> PcscdProcess::unavailable(int slots) {
  if (::geteuid() != 0) return "needs root (a private mount namespace for pcscd)";
  if (!std::filesystem::exists(PCSCD_BIN)) return "pcscd is not installed";
  if (!std::filesystem::exists(VPCD_DRIVER)) return "vpcd (vsmartcard-vpcd) is not installed";
  if (slots == 1 && !std::filesystem::exists(VPCD_ONE_SLOT_DRIVER)) return "the one-slot vpcd driver is not built";
  if (::access("/usr/bin/unshare", X_OK) != 0) return "unshare is missing";
  return std::nullopt;
}

PcscdProcess::PcscdProcess(int slots) {
  std::filesystem::create_directories(dir_.file("conf.d"));
  std::filesystem::create_directories(dir_.file("run"));
  // mount --bind needs an existing target, and a new mount namespace starts as a copy of the
  // host's mounts, so the directory is made out here.
  std::filesystem::create_directories("/run/pcscd");  // the mount point inside the namespace
  // vpcd listens on P and P+1: both must be free.
  std::random_device rd;
  for (int i = 0; i < 50 && port_ == 0; ++i) {
    // Even ports from 40000 to 59998 (9999 * 2 added at most), so p + 1 stays within 59999 and two
    // different picks never share a port.
    int p = 40000 + static_cast<int>(rd() % 10000) * 2;
    if (port_free(p) && port_free(p + 1)) port_ = p;
  }
  if (port_ == 0) throw std::runtime_error("no free port pair for vpcd");
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // pcscd starts and reads it.
  std::ofstream(dir_.file("conf.d/vq")) << "FRIENDLYNAME \"" << VPCD_READER << "\"\nDEVICENAME /dev/null:" << port_
                                        << "\nLIBPATH " << (slots == 1 ? VPCD_ONE_SLOT_DRIVER : VPCD_DRIVER) << "\n";
  // The && keeps pcscd from starting on the host's /run/pcscd when the mount fails. With exec the
  // daemon replaces the shell, so pid_ is pcscd itself and stop() signals it directly.
  const std::string inner = "mount --bind " + dir_.file("run") + " /run/pcscd && exec " + PCSCD_BIN +
                            " --foreground --config " + dir_.file("conf.d");
  SpawnOptions options;
  options.log = log();
  pid_ = spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c", inner}, options).pid;
  // pcscd accepts clients once its socket exists.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(csock())) {
    // waitpid() with WNOHANG notices a daemon that has already ended, so a failed start is
    // reported at once.
    if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("pcscd did not start; see " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The body runs before the members are destroyed, so the daemon is stopped while dir_ still
// exists.
PcscdProcess::~PcscdProcess() { stop(pid_); }

bool PcscdProcess::wait_for_cards(int count, std::chrono::milliseconds timeout) const {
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
  if (establish && release && list && status &&
      establish(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) == SCARD_S_SUCCESS) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ok && std::chrono::steady_clock::now() < deadline) {
      char names[4096];
      DWORD len = sizeof names;
      if (list(ctx, nullptr, names, &len) == SCARD_S_SUCCESS) {
        std::vector<SCARD_READERSTATE> states;
        // The list is a run of NUL-terminated names closed by an empty one: "A\0B\0\0" gives A,
        // then B, then stops. The states point into names, which must outlive the status call.
        for (const char* n = names; *n != '\0'; n += std::string(n).size() + 1) {
          SCARD_READERSTATE s{};
          s.szReader = n;
          s.dwCurrentState = SCARD_STATE_UNAWARE;
          states.push_back(s);
        }
        // With each state given as unaware and a timeout of 0, the call reports the present state
        // at once instead of waiting for a change.
        if (status(ctx, 0, states.data(), static_cast<DWORD>(states.size())) == SCARD_S_SUCCESS) {
          int present = 0;
          for (const auto& s : states) present += (s.dwEventState & SCARD_STATE_PRESENT) ? 1 : 0;
          // The match is exact: more cards than count also keep the loop waiting.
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

VkeyOnPcscd::VkeyOnPcscd(const PcscdProcess& pcscd, const std::vector<std::string>& profiles, int replug_ms,
                         Listen listen)
    : VkeyProcess(profiles, replug_ms, pcscd.dir(), {"--vpcd", pcscd.vpcd_address()}, pcscd.dir() + "/vkey.log",
                  listen) {}

}  // namespace varkel::test
