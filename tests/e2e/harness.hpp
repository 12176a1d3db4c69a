#pragma once
// Drives the real varkel binary as a front-end would: writes one line, reads the answer up to
// the next ">>>" prompt.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varkel::test {

class ShellProcess {
 public:
  // Starts the binary with extra environment variables (name -> value; an empty value unsets).
  explicit ShellProcess(const std::map<std::string, std::string>& env = {}, const std::string& binary = VARKEL_BIN);
  ~ShellProcess();
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  // Everything up to the next prompt: a ">>>" at the start of the output or of a line.
  // Fails the test (and returns what came) when no prompt arrives within the timeout.
  std::string read_answer(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The same without failing: nothing when no prompt arrives within the timeout.
  std::optional<std::string> try_read_answer(std::chrono::milliseconds timeout);

  // Writes the line and a line end, and returns the answer before the next prompt.
  std::string run(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // The next whole line of output (without its line end), whatever it is: for records that
  // arrive on their own between answers (plug-monitor events). Nothing on timeout.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  void write_raw(const std::string& bytes);
  void close_input();

  // Waits for the process to end and returns its exit status (-1 on timeout or signal).
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Whatever arrived after the last prompt (read until the process closes its output).
  std::string read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  int pid() const { return pid_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool out_closed_ = false;
  std::string pending_;
};

// The first answer of every shell: the root help.
std::string root_help();

}  // namespace varkel::test
