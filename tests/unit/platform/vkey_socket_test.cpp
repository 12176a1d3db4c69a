// The virtual key's socket is spoken to only when it is this user's: the socket, its directory
// (writable by no one else) and the process that answers on it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/logger.hpp"
#include "platform/vkey_backends.hpp"
#include "platform/vkey_wire.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace wire = varkel::platform::wire;

constexpr uid_t kOtherUser = 65534;  // nobody

// A bound Unix socket, listening unless told otherwise.
int bound_socket(const std::string& path, bool listen = true) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen && ::listen(fd, 4) != 0))
    ADD_FAILURE() << "socket " << path << ": " << std::strerror(errno);
  return fd;
}

class VkeySocket : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_.file("vkey.sock");
    listener_ = bound_socket(socket_);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }
  // Connects the checked way: the reason of a refusal, or "" when connected.
  std::string refusal() {
    std::string why;
    const int fd = wire::connect_own_unix(socket_, why);
    if (fd >= 0) {
      ::close(fd);
      EXPECT_EQ(why, "");
      return "";
    }
    EXPECT_EQ(errno, EPERM) << why;
    return why;
  }
  static bool root() { return ::geteuid() == 0; }

  varkel::test::TempDir dir_{"vkey-socket"};
  std::string socket_;
  int listener_ = -1;
};

TEST_F(VkeySocket, OwnSocketInAPrivateDirectoryIsUsed) { EXPECT_EQ(refusal(), ""); }

TEST_F(VkeySocket, OthersCanReachOrOwnIt) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  EXPECT_NE(refusal().find(dir_.path() + " is writable by other users"), std::string::npos);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0730), 0);
  EXPECT_NE(refusal().find("is writable by other users"), std::string::npos);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);

  if (!root()) GTEST_SKIP() << "files of another user need root";
  ASSERT_EQ(::lchown(socket_.c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_NE(refusal().find(socket_ + " does not belong to this user (uid 65534)"), std::string::npos);
  ASSERT_EQ(::lchown(socket_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir_.path().c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_NE(refusal().find(dir_.path() + " does not belong to this user"), std::string::npos);
  ASSERT_EQ(::chown(dir_.path().c_str(), 0, 0), 0);
  EXPECT_EQ(refusal(), "");
}

TEST_F(VkeySocket, SomethingElseAtThePath) {
  ::close(listener_);
  listener_ = -1;
  ::unlink(socket_.c_str());
  std::ofstream(socket_) << "not a socket";
  EXPECT_NE(refusal().find(socket_ + " is not a socket"), std::string::npos);
  // Nothing at all: an ordinary failure, no refusal.
  ::unlink(socket_.c_str());
  std::string why = "x";
  EXPECT_LT(wire::connect_own_unix(socket_, why), 0);
  EXPECT_EQ(why, "");
}

// Our socket file, but the process answering on it listens as another user (it took over the
// descriptor): only its credentials on the connection tell.
TEST_F(VkeySocket, ServerRunningAsAnotherUser) {
  if (!root()) GTEST_SKIP() << "another user's process needs root";
  ::close(listener_);
  ::unlink(socket_.c_str());
  listener_ = bound_socket(socket_, false);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = 1;
    const bool ok = ::setuid(kOtherUser) == 0 && ::listen(listener_, 4) == 0;
    [[maybe_unused]] auto w = ::write(ready[1], &c, ok ? 1 : 0);
    const int conn = ::accept(listener_, nullptr, nullptr);
    if (conn >= 0) ::close(conn);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_NE(refusal().find("the process serving " + socket_ + " runs as another user"), std::string::npos);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

// The backends connect the checked way: a key that answers on a socket others can reach is not
// talked to, and the debug log says why.
TEST_F(VkeySocket, BackendsRefuseAndSayWhy) {
  std::thread server([this] {
    for (int i = 0; i < 2; ++i) {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      if (wire::recv_frame(conn, 2000)) {
        wire::Writer reply(wire::CONTROL | wire::REPLY);
        reply.u8(1).str("ok");
        wire::send_frame(conn, reply.body());
      }
      ::close(conn);
    }
  });
  std::string answer;
  EXPECT_TRUE(varkel::platform::vkey_control(socket_, "list", answer));
  EXPECT_EQ(answer, "ok");

  const std::string log = dir_.file("log.txt");
  varkel::VQ_Logger::setPath(log);
  varkel::VQ_Logger::setDebug(true);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  EXPECT_FALSE(varkel::platform::vkey_control(socket_, "list", answer));
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
  varkel::VQ_Logger::setDebug(false);
  varkel::VQ_Logger::setPath(varkel::LOG_PATH);
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_NE(text.str().find("VQ_VKEY\nThe virtual key's socket is refused: " + dir_.path() +
                            " is writable by other users."),
            std::string::npos)
      << text.str();

  ::shutdown(listener_, SHUT_RDWR);  // the server's second accept ends
  server.join();
}

}  // namespace
