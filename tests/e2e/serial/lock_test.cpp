#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "e2e/harness.hpp"
#include "shell/base/lock.hpp"

namespace varkel::test {
namespace {

const std::string VERSION = " NORVANE Manager (varkel) version: 1.0.22.0509 \n\n";

// These tests run alone; a flag left taken by a process killed in an earlier test is cleared
// first, so each test starts from a free lock.
VQ_LOCK& free_lock() {
  static VQ_LOCK lock;
  lock.release();
  return lock;
}

TEST(ShellLock, EveryLineLeavesTheLockFree) {
  VQ_LOCK& lock = free_lock();
  ShellProcess shell;
  shell.read_answer();
  for (const char* line : {"-v", "bogus", "fido 'x", "fido", "monitor", ""}) {
    shell.run(line);
    EXPECT_FALSE(lock.read_shared_memory()) << line;
  }
}

TEST(ShellLock, ASecondProcessWaitsForTheLock) {
  VQ_LOCK& lock = free_lock();
  ShellProcess shell;
  shell.read_answer();
  ASSERT_TRUE(lock.acquire());
  shell.write_raw("-v\n");
  // While another process holds the lock the line does not run.
  EXPECT_FALSE(shell.try_read_answer(std::chrono::milliseconds(1500))) << "answered while the lock was held";
  lock.release();
  EXPECT_EQ(shell.read_answer(), VERSION);
}

TEST(ShellLock, ALockLeftByADeadProcessIsTakenOver) {
  VQ_LOCK& lock = free_lock();
  pid_t child = fork();
  if (child == 0) {
    VQ_LOCK held;
    held.acquire();
    _exit(0);  // dies holding the lock
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(lock.read_shared_memory());
  ShellProcess shell;
  shell.read_answer();
  EXPECT_EQ(shell.run("-v", std::chrono::seconds(20)), VERSION);
  EXPECT_FALSE(lock.read_shared_memory());
}

}  // namespace
}  // namespace varkel::test
