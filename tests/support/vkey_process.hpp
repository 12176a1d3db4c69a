#pragma once
// A virtual key process (varkel-vkey serve) on a private socket, for tests and benchmarks that
// drive the real varkel binary against it (VARKEL_VKEY=<socket>).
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
  // Serves the given profiles (none: an empty bus) in a directory of its own. replug_ms: how
  // long a key is away during an interface switch. Throws when the server does not start.
  explicit VkeyProcess(const std::vector<std::string>& profiles, int replug_ms = 100);
  ~VkeyProcess();
  VkeyProcess(const VkeyProcess&) = delete;
  VkeyProcess& operator=(const VkeyProcess&) = delete;

  const std::string& socket() const { return socket_; }
  // The environment that sends varkel's seams to this key.
  std::map<std::string, std::string> env() const { return {{"VARKEL_VKEY", socket_}}; }

  // One control line ("plug full", "list", "fault silent", ...); returns its answer text.
  std::string control(const std::string& line) const;

  // Waits until the "list" answer contains `text` (for example "interfaces=70 ... attached=yes"
  // after an interface switch); false when it did not within the timeout.
  bool wait_for_list(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // The first key's line of the "list" answer.
  std::string first_key() const;

 protected:
  // Serves with the socket in `dir`, `extra` arguments to "serve", and the server's errors
  // appended to `log`.
  VkeyProcess(const std::vector<std::string>& profiles, int replug_ms, const std::string& dir,
              const std::vector<std::string>& extra, const std::string& log);

 private:
  void start(const std::vector<std::string>& profiles, int replug_ms, const std::vector<std::string>& extra,
             const std::string& log);

  std::optional<TempDir> own_dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace varkel::test
