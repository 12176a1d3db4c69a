#pragma once
// Child processes for tests and benchmarks: starting a program on pipes, ending it, and the shell
// driven as a front-end drives it (one line written, the answer read up to the next ">>>").
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varkel::test {

// The programs this build made: varkel, and varkel-vkey ("" when it is not built).
extern const char* const VARKEL_PROGRAM;
extern const char* const VKEY_BIN;
extern const bool HAVE_VKEY;

// The end-to-end tests' Windows run: the path of the Windows build's varkel.exe when the tests
// run it under Wine in place of the Linux binary (VARKEL_E2E_WINDOWS_EXE), else nullptr. Every
// ShellProcess of the Linux binary then starts varkel.exe, and every virtual key also listens
// over TCP and sends the shells there.
const char* e2e_windows_exe();

// Sets in env what every Wine program of the tests runs with: Wine's own debug output off, and
// no Mono or Gecko (nothing here needs them, and without a network their installers only wait).
void quiet_wine(std::map<std::string, std::string>& env);

struct SpawnOptions {
  std::map<std::string, std::string> env;  // name -> value; an empty value unsets it
  bool pipe_input = false;                 // the child's stdin comes from Child::in
  bool pipe_output = false;                // its stdout goes to Child::out
  bool errors_to_output = false;           // its stderr goes where its stdout goes
  // When set, stderr (and stdout unless piped) is appended to this file.
  std::string log;
  // The child leads a process group of its own (as a terminal's foreground job does), which
  // kill(-pid, ...) reaches as a whole.
  bool own_process_group = false;
};

// A started child: its pid and the parent's ends of its pipes (-1 when not piped).
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

// Starts argv (argv[0] is looked up in PATH when it holds no '/'); throws std::runtime_error when
// the fork or a pipe fails. A program that cannot be executed exits with 127.
Child spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// A command line run by /bin/sh: its exit status (-1 when it did not exit normally) and what it
// wrote to standard output and standard error, in one text.
struct ShellRun {
  int status = -1;
  std::string output;
};
ShellRun run_shell_line(const std::string& line);

// Ends the child: SIGTERM, then SIGKILL once `grace` has passed; reaps it and sets pid to -1.
void stop(pid_t& pid, std::chrono::milliseconds grace = std::chrono::seconds(3));

class ShellProcess {
 public:
  // Starts the binary with extra environment variables (name -> value; an empty value unsets),
  // its stdout and stderr on one pipe. In the end-to-end suite's JSON run (support/records.hpp)
  // the shell prints JSON records unless env names VARKEL_RECORDS, and what is read from it comes
  // back with every record line read by a JSON parser and written in the dictionary notation.
  // args are the program's arguments.
  // own_process_group: as SpawnOptions::own_process_group.
  explicit ShellProcess(const std::map<std::string, std::string>& env = {}, const std::string& binary = VARKEL_PROGRAM,
                        const std::vector<std::string>& args = {}, bool own_process_group = false);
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
  std::string from_shell(std::string text) const;
  // How the program ended, for a failure message, once its output has closed.
  std::string ending();

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool out_closed_ = false;
  bool json_records_ = false;
  std::string pending_;
  std::optional<int> ended_;  // its wait status once reaped
};

}  // namespace varkel::test
