// The shell's memory holds the PINs and keys of the line it runs: no core dump may take them
// to a file, and no other process of the user may read them. Linux only: the binary is started
// directly (never varkel.exe).
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace varkel::test {
namespace {

// The user the programs run as: root may look into any process and read any file, so a test
// run as root starts them as "nobody".
constexpr uid_t kNobody = 65534;

// A program started in `dir` with its core size limit raised to the hard limit, its standard
// input and output on pipes, as the test's user (or nobody, for root).
struct Started {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Started start_in(const std::string& dir, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const bool drop = ::geteuid() == 0;
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
  Started s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    rlimit core{};
    ::getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    if (::chdir(dir.c_str()) != 0 || ::setrlimit(RLIMIT_CORE, &core) != 0) ::_exit(126);
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  s.in = in[1];
  s.out = out[0];
  return s;
}

// True once the output showed `text` within the time given.
bool shows(int fd, const std::string& text, std::chrono::seconds timeout) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (seen.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Ends the program with SIGQUIT, whose default action dumps core; its wait status.
int quit(Started& s) {
  ::kill(s.pid, SIGQUIT);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  ::close(s.in);
  ::close(s.out);
  return status;
}

bool holds_files(const std::string& dir) { return !std::filesystem::is_empty(dir); }

TEST(SecretsAtRest, TheShellIsNeverDumpedNorOpenToTheUsersOtherProcesses) {
  TempDir dir("core");
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // nobody writes its core here
  // The reference: a shell of the system, ended the same way, leaves a core where this machine
  // writes them. Where it leaves none, nothing can be seen.
  Started sh = start_in(dir.path(), {"/bin/sh", "-c", "echo ready; exec sleep 60"});
  ASSERT_TRUE(shows(sh.out, "ready", std::chrono::seconds(10)));
  const int reference = quit(sh);
  if (!WIFSIGNALED(reference) || !WCOREDUMP(reference)) GTEST_SKIP() << "this machine writes no core dumps";
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(entry);

  Started shell = start_in(dir.path(), {VARKEL_PROGRAM});
  ASSERT_TRUE(shows(shell.out, "\n>>>", std::chrono::seconds(30)));
  // The kernel gives the files of a process that may not be dumped to root, not to its user.
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(shell.pid) + "/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the shell's /proc files are its user's: the user's processes may trace it";
  const int status = quit(shell);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
  EXPECT_FALSE(WCOREDUMP(status)) << "the shell's memory was dumped";
  EXPECT_FALSE(holds_files(dir.path())) << "a core was written";
}

}  // namespace
}  // namespace varkel::test
