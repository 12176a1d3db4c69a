#pragma once
// A private X server (Xvfb) for the screen-scan tests and benchmark: started on a display number
// the server picks itself (-displayfd, safe for tests running side by side), ended by its pid.
#include <sys/types.h>

#include <string>

namespace varkel::test {

// True when `program` is an executable file in a folder of PATH.
bool on_path(const std::string& program);

class XvfbProcess {
 public:
  // One screen of width x height at `depth` bits, no TCP, no cursor, and no reset when the last
  // client leaves (which would clear what the tests show). Throws std::runtime_error when the
  // server does not come up within 10 s.
  explicit XvfbProcess(unsigned width = 1280, unsigned height = 800, unsigned depth = 24);
  ~XvfbProcess();
  XvfbProcess(const XvfbProcess&) = delete;
  XvfbProcess& operator=(const XvfbProcess&) = delete;

  // ":<n>", the value of DISPLAY for its clients.
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // Kills the server at once (SIGKILL) and reaps it, as a server that crashes.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace varkel::test
