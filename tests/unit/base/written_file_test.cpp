// Files the user names for a command's output: a regular file or a missing name is replaced in
// one step and keeps the old file's mode; a FIFO, a character device or a link to one of the
// process's descriptors is written as it is, also by a user who cannot write its directory
// (/dev), and is never turned into a regular file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/failure.hpp"
#include "base/safe_file.hpp"
#include "support/temp_dir.hpp"

namespace varkel {
namespace {

constexpr uid_t kNobody = 65534;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Runs body in a child process, as another user when this one is root (a user the directories
// of the test do not let create files), and gives what it raised ("" when it returned). The
// child is ended after 10 s: an open or write that waits for good is a failure too.
std::string in_child(bool other_user, const std::function<void()>& body) {
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::alarm(10);
    std::string what;
    if (other_user && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      what = "cannot become another user";
    } else {
      try {
        body();
      } catch (const std::exception& e) {
        what = e.what();
      }
    }
    if (what.empty()) what = "-";  // returned
    [[maybe_unused]] auto n = ::write(report[1], what.data(), what.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string what;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) what.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (what.empty()) return "the child ended without a word (status " + std::to_string(status) + ")";
  return what == "-" ? "" : what;
}

// Names in a directory other than `except`.
std::vector<std::string> others_in(const std::string& dir, const std::string& except) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename() != except) names.push_back(e.path().filename().string());
  return names;
}

const std::string PEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// A FIFO with a reader, /dev/null, and a link to a pipe of the process (as /dev/fd/N is), each
// written by a user who cannot create a file beside it: the data arrives, the object is still
// what it was, and nothing else appears in its directory.
TEST(WrittenFile, FifoDeviceAndDescriptorLinkAreWrittenInPlace) {
  test::TempDir dir("written");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // (Not root: the directory is closed to the user itself.)
  const bool root = ::geteuid() == 0;

  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  if (!root) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  }
  EXPECT_EQ(in_child(true, [&] { replace_file(fifo, PEM); }), "");
  char buf[256] = {};
  const ssize_t n = ::read(reader, buf, sizeof buf);
  ::close(reader);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), PEM);
  EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
  EXPECT_EQ(others_in(dir.path(), "fifo"), std::vector<std::string>{});

  // /dev is the system's: only ever written as a user who cannot replace anything there.
  if (root || ::access("/dev", W_OK) != 0) {
    EXPECT_EQ(in_child(true, [&] { replace_file("/dev/null", PEM); }), "");
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));
  }

  // The pipe is the user's own, as the one of a process substitution is.
  EXPECT_EQ(in_child(true,
                     [&] {
                       int fds[2];
                       if (::pipe(fds) != 0) throw std::runtime_error("no pipe");
                       replace_file("/dev/fd/" + std::to_string(fds[1]), PEM);
                       ::close(fds[1]);
                       std::string through;
                       char got[256];
                       for (ssize_t k; (k = ::read(fds[0], got, sizeof got)) > 0;)
                         through.append(got, static_cast<std::size_t>(k));
                       if (through != PEM) throw std::runtime_error("the pipe took '" + through + "'");
                     }),
            "");
  ::chmod(dir.path().c_str(), 0700);
}

// A FIFO nobody reads is refused at once with a message that says so; it stays a FIFO.
TEST(WrittenFile, FifoWithoutReaderIsRefused) {
  test::TempDir dir("written");
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(in_child(false, [&] { replace_file(fifo, PEM); }), fifo + ": no process is reading from this FIFO");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(S_ISFIFO(mode_of(fifo)));
}

// A symbolic link to a regular file is replaced as a file is, and the file it named is left as
// it was; a link to one of the process's descriptors writes the descriptor's file in place.
TEST(WrittenFile, LinkToAFileIsReplacedButADescriptorIsWritten) {
  test::TempDir dir("written");
  const std::string target = dir.file("real.pem"), link = dir.file("cert.pem");
  const std::string older = "an older and longer certificate than the new one\n";
  std::ofstream(target) << older;
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  replace_file(link, PEM);
  EXPECT_TRUE(S_ISREG(mode_of(link)));
  EXPECT_EQ(slurp(link), PEM);
  EXPECT_EQ(slurp(target), older);

  const std::string out = dir.file("out.txt"), to_fd = dir.file("to-fd");
  std::ofstream(out) << older;
  const int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string by_fd = "/dev/fd/" + std::to_string(fd);
  ASSERT_EQ(::symlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), to_fd.c_str()), 0);
  for (const std::string& name : {by_fd, to_fd}) {
    replace_file(name, PEM);
    EXPECT_EQ(slurp(out), PEM) << name;
    std::ofstream(out) << older;
  }
  ::close(fd);
  EXPECT_TRUE(S_ISLNK(mode_of(to_fd)));
}

// A replaced file keeps its mode; a new one gets 0666 less the umask. When the replacing user
// cannot give the new file the old one's group, that group's bits go rather than pass to its own.
TEST(WrittenFile, ReplacedFileKeepsItsMode) {
  test::TempDir dir("written");
  const mode_t old_umask = ::umask(022);
  for (const mode_t mode : {0600, 0640, 0444, 0755}) {
    const std::string path = dir.file("key" + std::to_string(mode));
    std::ofstream(path) << "old";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    replace_file(path, PEM);
    EXPECT_EQ(mode_of(path) & 07777, mode) << std::oct << mode;
    EXPECT_EQ(slurp(path), PEM);
  }
  replace_file(dir.file("new.pem"), PEM);
  EXPECT_EQ(mode_of(dir.file("new.pem")) & 07777, 0644u);
  ::umask(old_umask);

  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  // Root keeps another user's file theirs; that user, replacing root's file in a directory
  // open to all, cannot keep root's group.
  const std::string theirs = dir.file("theirs.pem"), roots = dir.file("open/roots.pem");
  std::ofstream(theirs) << "old";
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0640), 0);
  replace_file(theirs, PEM);
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.file("open").c_str(), 0777), 0);
  std::ofstream(roots) << "old";
  ASSERT_EQ(::chmod(roots.c_str(), 0664), 0);
  EXPECT_EQ(in_child(true, [&] { replace_file(roots, PEM); }), "");
  ASSERT_EQ(::stat(roots.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(slurp(roots), PEM);
}

}  // namespace
}  // namespace varkel
