#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/process.hpp"
#include "support/shell_texts.hpp"
#include "base/lock.hpp"

namespace varkel::test {
namespace {

using namespace std::chrono_literals;


// Holds the user's device lock in a child process until the returned pipe is closed.
struct ChildHolder {
  ChildHolder() {
    int ready[2];
    int go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      close(go[1]);
      VQ_LOCK lock;
      lock.acquire();
      [[maybe_unused]] auto w = write(ready[1], "x", 1);
      char c;
      [[maybe_unused]] auto r = read(go[0], &c, 1);  // until the parent lets go (or dies)
      _exit(0);                                      // dies holding it: the kernel frees it
    }
    close(ready[1]);
    close(go[0]);
    go_fd = go[1];
    char c;
    if (read(ready[0], &c, 1) != 1) throw std::runtime_error("holder did not start");
    close(ready[0]);
  }
  void let_go() {
    if (go_fd >= 0) close(go_fd);
    go_fd = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~ChildHolder() { let_go(); }
  pid_t pid = -1;
  int go_fd = -1;
};

TEST(ShellLock, EveryLineLeavesTheLockFree) {
  VQ_LOCK lock;
  ShellProcess shell;
  shell.read_answer();
  for (const char* line : {"-v", "bogus", "fido 'x", "fido", "monitor", ""}) {
    shell.run(line);
    EXPECT_FALSE(lock.read_shared_memory()) << line;
  }
}

// A holder that is alive and working keeps the lock, however long: the line waits far beyond
// the 30 polls, and runs the moment the holder lets go.
TEST(ShellLock, ALineWaitsForALiveHolder) {
  ShellProcess shell;
  shell.read_answer();
  ChildHolder holder;
  shell.write_raw("-v\n");
  EXPECT_FALSE(shell.try_read_answer(7500ms)) << "answered while another process held the lock";
  holder.let_go();
  EXPECT_EQ(shell.read_answer(), VERSION);
  EXPECT_FALSE(VQ_LOCK().read_shared_memory());
}

TEST(ShellLock, ALockLeftByADeadProcessIsFreeAtOnce) {
  pid_t child = fork();
  if (child == 0) {
    VQ_LOCK held;
    held.acquire();
    _exit(0);  // dies holding the lock
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(VQ_LOCK().read_shared_memory());
  ShellProcess shell;
  shell.read_answer();
  EXPECT_EQ(shell.run("-v", 2s), VERSION);
}

// Ctrl-C ends the wait for the lock: one record, one prompt, and the line does not run.
TEST(ShellLock, InterruptEndsTheWait) {
  ShellProcess shell;
  shell.read_answer();
  ChildHolder holder;
  shell.write_raw("-v\n");
  std::this_thread::sleep_for(500ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(shell.pid(), SIGINT), 0);
  EXPECT_EQ(shell.read_answer(2s), "{'SW': '80900000', 'INFO': 'The operation was interrupted (Ctrl-C).'}\n\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  holder.let_go();
  EXPECT_EQ(shell.run("-v"), VERSION);  // and no second prompt was left behind
}

}  // namespace
}  // namespace varkel::test
