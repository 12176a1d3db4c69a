// The varkel-vkey executable: serve in a child process, steer it with control verbs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "platform/vkey_backends.hpp"
#include "support/temp_dir.hpp"
#include "support/vkey_fixture.hpp"

namespace {

std::string vkey_binary() {
  if (const char* e = std::getenv("VARKEL_VKEY_BIN")) return e;
  auto here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (here.parent_path() / "vkey" / "varkel-vkey").string();
}

struct Run {
  int status;
  std::string out;
};

Run run(const std::string& cmd) {
  Run r{-1, ""};
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) r.out += buf.data();
  r.status = ::pclose(p);
  return r;
}

TEST(VkeyCli, ServeAndControlVerbs) {
  const std::string bin = vkey_binary();
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "varkel-vkey not built at " << bin;
  const varkel::test::TempDir dir("vkeycli");
  const std::string sock = dir.file("vkey.sock");

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(bin.c_str(), bin.c_str(), "serve", "--socket", sock.c_str(), "--profile", "full", "--replug-ms", "50",
            nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  char ready[256] = {};
  ASSERT_GT(::read(out[0], ready, sizeof ready - 1), 0);
  EXPECT_EQ(std::string(ready), "ready " + sock + "\n");

  auto r = run(bin + " --socket " + sock + " plug r21");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "k2\n");
  ::setenv("VARKEL_VKEY", sock.c_str(), 1);  // the socket may come from the environment
  r = run(bin + " list");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("key k1 profile=full"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("key k2 profile=r21 pid=0856"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("profile ccid"), std::string::npos) << r.out;
  r = run(bin + " fault sometimes");
  EXPECT_NE(r.status, 0);
  r = run(bin + " transport k1 20");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(vkt::eventually([&] { return run(bin + " list").out.find("interfaces=20") != std::string::npos; }));
  ::unsetenv("VARKEL_VKEY");

  r = run(bin + " --socket " + sock + " shutdown");
  EXPECT_EQ(r.status, 0);
  int st = -1;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_FALSE(std::filesystem::exists(sock));  // removed on the way out
  ::close(out[0]);

  r = run(bin + " --socket " + sock + " list");
  EXPECT_NE(r.status, 0);
  r = run(bin + " serve --socket /tmp/varkel-vkey-test.sock");  // a directory that others may write
  EXPECT_NE(r.out.find("not writable by others"), std::string::npos) << r.out;
  EXPECT_NE(r.status, 0);
}

}  // namespace
