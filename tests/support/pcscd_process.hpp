#pragma once
// A private pcscd with the vpcd reader driver, started in its own mount namespace (so it has its
// own /run/pcscd) on ports picked per run, and a virtual key that serves its cards to it. Needs
// root (unshare --mount); unavailable() says why it cannot run, for the caller to skip.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/vkey_process.hpp"

namespace varkel::test {

extern const char* const VPCD_DRIVER;
// vpcd gives every reader two slots ("<name> 00 00" and "<name> 00 01"), so one key would look like
// two key readers. The build's one-slot variant of the driver gives one reader per entry ("" when
// it is not built).
extern const char* const VPCD_ONE_SLOT_DRIVER;
extern const char* const PCSCD_BIN;
// The reader name of the vpcd entry.
extern const char* const VPCD_READER;

class PcscdProcess {
 public:
  // Why a pcscd with that many slots per reader cannot run here, or nothing when it can.
  static std::optional<std::string> unavailable(int slots = 1);

  // slots 1: one reader, "<name> 00 00" (the key on the vpcd port); 2: vpcd's two slots, for
  // two keys (the second on the port after it).
  explicit PcscdProcess(int slots = 1);
  ~PcscdProcess();
  PcscdProcess(const PcscdProcess&) = delete;
  PcscdProcess& operator=(const PcscdProcess&) = delete;

  int port() const { return port_; }
  std::string vpcd_address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The client socket: PCSCLITE_CSOCK_NAME for every PC/SC client of this pcscd.
  std::string csock() const { return dir_.file("run/pcscd.comm"); }
  std::string log() const { return dir_.file("pcscd.log"); }
  const std::string& dir() const { return dir_.path(); }
  pid_t pid() const { return pid_; }

  // The environment for varkel: seams to the virtual key at `vkey_socket`, PC/SC through this pcscd.
  std::map<std::string, std::string> env(const std::string& vkey_socket) const {
    return {{"VARKEL_VKEY", vkey_socket}, {"VARKEL_PCSC", "system"}, {"PCSCLITE_CSOCK_NAME", csock()}};
  }

  // Waits until `count` readers of this pcscd hold a card (pcscd sees a card about 0.3 s after
  // it connects). Uses pcsc-lite directly, loaded at run time.
  bool wait_for_cards(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir dir_{"pcscd"};
  int port_ = 0;
  pid_t pid_ = -1;
};

// A virtual key server (varkel-vkey serve) whose CCID keys are cards of the given pcscd; its
// socket lies in the pcscd's directory, its errors go to vkey.log there.
class VkeyOnPcscd : public VkeyProcess {
 public:
  VkeyOnPcscd(const PcscdProcess& pcscd, const std::vector<std::string>& profiles, int replug_ms = 100,
              Listen listen = Listen::Socket);
};

}  // namespace varkel::test
