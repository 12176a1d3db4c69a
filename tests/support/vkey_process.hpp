#pragma once
// A virtual key process (varkel-vkey serve) on a private socket or a TCP port of 127.0.0.1, for
// tests and benchmarks that drive the real varkel binary against it (VARKEL_VKEY=<socket>, or
// VARKEL_VKEY=tcp:127.0.0.1:PORT with VARKEL_VKEY_TOKEN).
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace varkel::test {

// Where the virtual keys of tests and benchmarks take their generated RSA keys from (a directory
// under the build tree, filled on first use), so that RSA generation is quick after the first run.
extern const char* const PIV_KEY_CACHE;

class VkeyProcess {
 public:
  // Where the key listens: its Unix socket, a TCP port on 127.0.0.1 (a free one, with the token
  // the server prints), or both.
  enum class Listen { Socket, Tcp, SocketAndTcp };

  // Serves the given profiles (none: an empty bus) in a directory of its own. replug_ms: how
  // long a key is away during an interface switch. Throws when the server does not start.
  explicit VkeyProcess(const std::vector<std::string>& profiles, int replug_ms = 100);
  // The same, listening as asked, with the server's standard error appended to `log` when given.
  // Throws also when the first line over TCP is not "VARKEL_VKEY=tcp:127.0.0.1:PORT
  // VARKEL_VKEY_TOKEN=<64 hex digits>".
  VkeyProcess(const std::vector<std::string>& profiles, Listen listen, const std::string& log = "");
  ~VkeyProcess();
  VkeyProcess(const VkeyProcess&) = delete;
  VkeyProcess& operator=(const VkeyProcess&) = delete;

  // Empty when the key listens over TCP only.
  const std::string& socket() const { return socket_; }
  // The environment that sends varkel's seams to this key: its socket, or TCP when it has no socket
  // (or when the tests run the Windows build).
  std::map<std::string, std::string> env() const {
    return socket_.empty() || (e2e_windows_exe() != nullptr && !tcp_address_.empty()) ? tcp_env() : socket_env();
  }
  std::map<std::string, std::string> socket_env() const { return {{"VARKEL_VKEY", socket_}}; }
  // VARKEL_VKEY=tcp:127.0.0.1:PORT and VARKEL_VKEY_TOKEN as the server printed them (empty when
  // it does not listen over TCP).
  std::map<std::string, std::string> tcp_env() const {
    return {{"VARKEL_VKEY", tcp_address_}, {"VARKEL_VKEY_TOKEN", token_}};
  }

  // One control line ("plug full", "list", "fault silent", ...) through `varkel-vkey VERB`, to the
  // socket, or over TCP when the key has no socket; returns its answer text.
  std::string control(const std::string& line) const;
  // The same over TCP, with the environment given (tcp_env(), or one that should be refused).
  std::string control(const std::string& line, const std::map<std::string, std::string>& env) const;

  // Waits until the "list" answer contains `text` (for example "interfaces=70 ... attached=yes"
  // after an interface switch); false when it did not within the timeout.
  bool wait_for_list(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // The first key's line of the "list" answer.
  std::string first_key() const;

 protected:
  // Serves with the socket in `dir`, `extra` arguments to "serve", and the server's errors
  // appended to `log`; over TCP too with Listen::SocketAndTcp.
  VkeyProcess(const std::vector<std::string>& profiles, int replug_ms, const std::string& dir,
              const std::vector<std::string>& extra, const std::string& log, Listen listen = Listen::Socket);

 private:
  void start(const std::vector<std::string>& profiles, int replug_ms, const std::vector<std::string>& extra,
             const std::string& log, Listen listen = Listen::Socket);

  std::optional<TempDir> own_dir_;
  std::string socket_;
  std::string tcp_address_;
  std::string token_;
  pid_t pid_ = -1;
};

}  // namespace varkel::test
