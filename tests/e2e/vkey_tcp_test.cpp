// The virtual key reached over TCP on the loopback address (VARKEL_VKEY=tcp:127.0.0.1:PORT with
// the token the key printed): the same records as over its Unix socket, line for line, and the
// control verbs reach the same key. Without the right token, or at an address off the loopback
// network, varkel finds no key, as when nothing answers on a socket, and says why once. A program
// that holds the port in the key's place hears neither the token nor any command, and one of
// another user hears nothing at all. The device lock's object of an address is made only for an
// address varkel speaks to, and goes with the last varkel that used it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vkey_process.hpp"

namespace varkel::test {
namespace {

using Env = std::map<std::string, std::string>;

// One line of each seam: the HID and USB listing, CTAP over FIDO HID, an APDU over the card
// reader, and the model's queries over both.
const std::vector<std::string> LINES = {"device list", "fido info", "device send_apdu -c 00A4040008A0000006472F0001",
                                        "monitor deviceinfo"};

// What a shell with this environment prints: its start, then the answer of each line.
std::vector<std::string> answers(const Env& env) {
  ShellProcess shell(env);
  std::vector<std::string> out{shell.read_answer()};
  for (const auto& line : LINES) out.push_back(shell.run(line));
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class VkeyOverTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HAVE_VKEY) GTEST_SKIP() << "varkel-vkey is not built";
  }
};

TEST_F(VkeyOverTcp, SameRecordsAsOverTheSocket) {
  VkeyProcess key({"full"}, VkeyProcess::Listen::SocketAndTcp);
  const auto over_socket = answers(key.socket_env());
  EXPECT_EQ(answers(key.tcp_env()), over_socket);
  // The key was there to be found on every seam.
  const std::string found[] = {"'TRANSPORT': 'CCID+FIDO+OTP'", "'SW': '9000'", "{'SW': '9000', 'INFO': '5532465F5632'}",
                               "Dactra FIDO2 Plus"};
  for (std::size_t i = 0; i < LINES.size(); ++i)
    EXPECT_NE(over_socket[i + 1].find(found[i]), std::string::npos) << LINES[i] << ": " << over_socket[i + 1];

  // A control verb over TCP reaches the same key.
  EXPECT_EQ(key.control("plug r21", key.tcp_env()), "k2\n");
  EXPECT_NE(key.control("list").find("key k2 profile=r21"), std::string::npos);
  EXPECT_EQ(key.control("list", key.tcp_env()), key.control("list"));
}

TEST_F(VkeyOverTcp, WithoutTheRightTokenNoKeyIsFound) {
  TempDir dir("vkey-tcp");
  const std::string server_log = dir.file("server.log");
  VkeyProcess key({"full"}, VkeyProcess::Listen::Tcp, server_log);
  const Env right = key.tcp_env();
  const std::string address = right.at("VARKEL_VKEY");
  const std::string token = right.at("VARKEL_VKEY_TOKEN");
  // The reference: a socket nobody answers on.
  const auto unreachable = answers({{"VARKEL_VKEY", dir.file("nobody.sock")}});

  std::string wrong = token;
  wrong[63] = wrong[63] == '0' ? '1' : '0';
  const std::string off_loopback = "tcp:192.0.2.1" + address.substr(address.rfind(':'));
  const struct {
    std::string what;
    Env env;
    std::string reason;
  } cases[] = {
      {"a wrong token",
       {{"VARKEL_VKEY", address}, {"VARKEL_VKEY_TOKEN", wrong}},
       "it does not prove it knows the token (VARKEL_VKEY_TOKEN is not the one varkel-vkey printed, or another "
       "program holds the port)"},
      {"a short token",
       {{"VARKEL_VKEY", address}, {"VARKEL_VKEY_TOKEN", token.substr(2)}},
       "VARKEL_VKEY_TOKEN is not 64 hexadecimal digits"},
      {"no token", {{"VARKEL_VKEY", address}, {"VARKEL_VKEY_TOKEN", ""}}, "VARKEL_VKEY_TOKEN is not set"},
      {"an address off the loopback network",
       {{"VARKEL_VKEY", off_loopback}, {"VARKEL_VKEY_TOKEN", token}},
       "not a loopback address (127.0.0.0/8 or [::1])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = answers(c.env);
    // Told once, on standard error, among the answers; the token never.
    const std::string why = "The virtual key at " + c.env.at("VARKEL_VKEY") + " is refused: " + c.reason + ".\n";
    const std::string told = "varkel: " + why;
    int times = 0;
    for (auto& a : got) {
      EXPECT_EQ(a.find(token), std::string::npos) << a;
      for (std::size_t at; (at = a.find(told)) != std::string::npos; ++times) a.erase(at, told.size());
    }
    EXPECT_EQ(times, 1);
    EXPECT_EQ(got, unreachable);
    // The control verbs are refused the same way.
    EXPECT_EQ(key.control("list", c.env), "varkel-vkey: " + why);
  }

  // Only the client with the wrong token reached the key, which refused each of its connections
  // (that client left once the key's proof did not match its token) and still serves.
  EXPECT_NE(key.control("list").find("key k1 profile=full"), std::string::npos);
  std::istringstream log(slurp(server_log));
  int refusals = 0;
  for (std::string line; std::getline(log, line); ++refusals)
    EXPECT_TRUE(line.starts_with("varkel-vkey: refused a connection from 127.0.0.1:") &&
                line.ends_with(": it went without proving it knows the token"))
        << line;
  EXPECT_GE(refusals, 2);  // the shell's and the control verb's
}

// Listens on a free port of 127.0.0.1 in the key's place, without its token, and keeps what
// each connection brought. To a first frame it answers as `answer` says: with a nonce and a
// made-up proof (what a program that has the port but not the token can do), or with a bare
// acceptance (which a client that sends its token first takes for the key).
class FakeKey {
 public:
  enum class Answer { MadeUpProof, BareAcceptance };
  explicit FakeKey(Answer answer) : answer_(answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no port for the fake key");
    address_ = "tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    accepting_ = std::thread([this] { accept_all(); });
  }
  ~FakeKey() {
    stop_ = true;
    accepting_.join();
    for (auto& t : talks_) t.join();
    ::close(listener_);
  }
  const std::string& address() const { return address_; }
  // The bytes each connection brought, in the order they were accepted.
  std::vector<std::string> heard() {
    std::lock_guard lk(m_);
    return heard_;
  }

 private:
  void accept_all() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::size_t at;
      {
        std::lock_guard lk(m_);
        at = heard_.size();
        heard_.emplace_back();
      }
      talks_.emplace_back([this, fd, at] { talk(fd, at); });
    }
  }
  // Reads until the client goes (or is silent for two seconds), answering the first frame once
  // it is whole.
  void talk(int fd, std::size_t at) {
    std::string got;
    bool answered = false;
    char buf[4096];
    for (pollfd p{fd, POLLIN, 0}; !stop_ && ::poll(&p, 1, 2000) > 0;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      {
        std::lock_guard lk(m_);
        heard_[at] = got;
      }
      if (!answered && got.size() >= 4) {
        const std::size_t length = static_cast<std::uint8_t>(got[0]) << 24 | static_cast<std::uint8_t>(got[1]) << 16 |
                                   static_cast<std::uint8_t>(got[2]) << 8 | static_cast<std::uint8_t>(got[3]);
        if (got.size() < 4 + length) continue;
        answered = true;
        std::string body(1, static_cast<char>(0x82));
        if (answer_ == Answer::MadeUpProof) {
          // A nonce and a proof, each a 4-byte length and 32 bytes.
          for (int field = 0; field < 2; ++field) {
            body += std::string("\0\0\0\x20", 4);
            for (int i = 0; i < 32; ++i) body += static_cast<char>(std::rand());
          }
        }
        const std::string frame = std::string("\0\0\0", 3) + static_cast<char>(body.size()) + body;
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) break;
      }
    }
    ::close(fd);
  }

  Answer answer_;
  int listener_ = -1;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  std::vector<std::thread> talks_;
  std::mutex m_;
  std::vector<std::string> heard_;
};

// The lines of a front-end: the seams' lines, then a PIN change with both PINs on the line.
const std::vector<std::string> WITH_PINS = [] {
  auto lines = LINES;
  lines.push_back("piv change-pin -p 123456 -n 86420135");
  return lines;
}();

std::vector<std::string> answers_to(const Env& env, const std::vector<std::string>& lines) {
  ShellProcess shell(env);
  std::vector<std::string> out{shell.read_answer()};
  for (const auto& line : lines) out.push_back(shell.run(line));
  return out;
}

// Takes the once-told refusal out of the answers; how many times it was there.
int take_out(std::vector<std::string>& answers, const std::string& told) {
  int times = 0;
  for (auto& a : answers)
    for (std::size_t at; (at = a.find(told)) != std::string::npos; ++times) a.erase(at, told.size());
  return times;
}

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) text += std::string{digits[c >> 4], digits[c & 15]};
  return text;
}

TEST_F(VkeyOverTcp, AProgramHoldingThePortHearsNoTokenAndNoCommand) {
  TempDir dir("vkey-tcp-fake");
  const auto unreachable = answers_to({{"VARKEL_VKEY", dir.file("nobody.sock")}}, WITH_PINS);
  const std::string token = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const struct {
    const char* what;
    FakeKey::Answer answer;
    std::string reason;
  } cases[] = {
      {"a made-up proof", FakeKey::Answer::MadeUpProof,
       "it does not prove it knows the token (VARKEL_VKEY_TOKEN is not the one varkel-vkey printed, or another "
       "program holds the port)"},
      {"a bare acceptance", FakeKey::Answer::BareAcceptance, "it does not answer as a virtual key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeKey fake(c.answer);
    auto got = answers_to({{"VARKEL_VKEY", fake.address()}, {"VARKEL_VKEY_TOKEN", token}}, WITH_PINS);
    // No key is found, as when nothing answers, and the reason is told once.
    EXPECT_EQ(take_out(got, "varkel: The virtual key at " + fake.address() + " is refused: " + c.reason + ".\n"), 1);
    EXPECT_EQ(got, unreachable);
    // Each connection brought one greeting (a frame of a 32-byte nonce) and nothing after it: no
    // token, no command, no PIN.
    const auto heard = fake.heard();
    EXPECT_FALSE(heard.empty());
    for (const std::string& h : heard) {
      EXPECT_EQ(h.size(), 4u + 1 + 4 + 32) << hex_of(h);
      EXPECT_EQ(h.substr(0, 9), std::string("\0\0\0\x25\x02\0\0\0\x20", 9)) << hex_of(h);
      EXPECT_EQ(hex_of(h).find(token), std::string::npos) << hex_of(h);
      EXPECT_EQ(h.find("86420135"), std::string::npos) << hex_of(h);
    }
  }
}

// A listener of another user, in a child that runs as "nobody": it counts the connections and
// the bytes they brought until it is told to stop (its pipe closed), then writes both counts.
class ForeignListener {
 public:
  static constexpr uid_t NOBODY = 65534;
  ForeignListener() {
    int port_pipe[2], stop_pipe[2], count_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0 || ::pipe(count_pipe) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(stop_pipe[1]);
      ::close(count_pipe[0]);
      serve(port_pipe[1], stop_pipe[0], count_pipe[1]);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    ::close(count_pipe[1]);
    stop_ = stop_pipe[1];
    counts_ = count_pipe[0];
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(port_pipe[0]);
    if (port == 0) throw std::runtime_error("the listener of another user did not start");
    address_ = "tcp:127.0.0.1:" + std::to_string(port);
  }
  ~ForeignListener() {
    if (stop_ >= 0) ::close(stop_);
    if (counts_ >= 0) ::close(counts_);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }
  // Stops the child: {connections, bytes}.
  std::pair<long, long> stop() {
    ::close(stop_);
    stop_ = -1;
    long counts[2] = {-1, -1};
    if (::read(counts_, counts, sizeof counts) != sizeof counts) return {-1, -1};
    return {counts[0], counts[1]};
  }

 private:
  // Only system calls here: the child of a process with threads.
  [[noreturn]] static void serve(int port_out, int stop_in, int counts_out) {
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(1);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ::_exit(1);
    const std::uint16_t port = ntohs(addr.sin_port);
    if (::write(port_out, &port, sizeof port) != sizeof port) ::_exit(1);
    long counts[2] = {0, 0};
    constexpr int MAX = 64;
    pollfd p[MAX + 2];
    int n = 2;
    p[0] = {stop_in, POLLIN, 0};
    p[1] = {listener, POLLIN, 0};
    char buf[4096];
    for (;;) {
      if (::poll(p, static_cast<nfds_t>(n), -1) < 0) continue;
      if (p[0].revents != 0) break;
      if ((p[1].revents & POLLIN) != 0) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) {
          ++counts[0];
          if (n < MAX + 2)
            p[n++] = {fd, POLLIN, 0};
          else
            ::close(fd);
        }
      }
      for (int i = 2; i < n; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t r = ::read(p[i].fd, buf, sizeof buf);
        if (r > 0) {
          counts[1] += r;
        } else {
          ::close(p[i].fd);
          p[i--] = p[--n];
        }
      }
    }
    if (::write(counts_out, counts, sizeof counts) != sizeof counts) ::_exit(1);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  int counts_ = -1;
  std::string address_;
};

TEST_F(VkeyOverTcp, AListenerOfAnotherUserHearsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a listener as another user needs root";
  TempDir dir("vkey-tcp-foreign");
  const auto unreachable = answers_to({{"VARKEL_VKEY", dir.file("nobody.sock")}}, WITH_PINS);
  ForeignListener foreign;
  const std::string token(64, 'a');
  auto got = answers_to({{"VARKEL_VKEY", foreign.address()}, {"VARKEL_VKEY_TOKEN", token}}, WITH_PINS);
  EXPECT_EQ(take_out(got, "varkel: The virtual key at " + foreign.address() +
                              " is refused: it is served by a process of another user (uid 65534).\n"),
            1);
  EXPECT_EQ(got, unreachable);
  // It was asked, and heard not one byte.
  const auto [connections, bytes] = foreign.stop();
  EXPECT_GE(connections, 1);
  EXPECT_EQ(bytes, 0);
}

// The device lock of a key over TCP is a shared-memory object named after the address. An
// address varkel does not speak to (off the loopback network, or without a token of 64 hex
// digits) gets none; one it speaks to has one while some varkel uses it, and the last varkel to
// end removes it.
TEST_F(VkeyOverTcp, TheLockObjectOfAnAddressLivesOnlyWhileVarkelUsesIt) {
  if (e2e_windows_exe() != nullptr) GTEST_SKIP() << "the Windows build keeps its lock in named objects";
  VkeyProcess key({"full"}, VkeyProcess::Listen::Tcp);
  const Env env = key.tcp_env();
  const std::string address = env.at("VARKEL_VKEY");
  const std::string port = address.substr(address.rfind(':') + 1);
  const auto object = [](const std::string& host, const std::string& port) {
    std::string name = "/dev/shm/VQ_VKEY_tcp_" + host + "_" + port + "." + std::to_string(::geteuid());
    return name;
  };
  const auto exists = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  };
  const std::string ours = object("127.0.0.1", port);
  ::unlink(ours.c_str());

  const struct {
    const char* what;
    Env env;
    std::string object;
  } refused[] = {
      {"off the loopback network",
       {{"VARKEL_VKEY", "tcp:192.0.2.1:" + port}, {"VARKEL_VKEY_TOKEN", env.at("VARKEL_VKEY_TOKEN")}},
       object("192.0.2.1", port)},
      {"without a token", {{"VARKEL_VKEY", address}, {"VARKEL_VKEY_TOKEN", ""}}, ours},
      {"a token that is not 64 hex digits", {{"VARKEL_VKEY", address}, {"VARKEL_VKEY_TOKEN", "12"}}, ours},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    ShellProcess shell(c.env);
    shell.read_answer();
    shell.run("device list");
    EXPECT_FALSE(exists(c.object)) << c.object;
    shell.close_input();
    EXPECT_EQ(shell.wait_exit(), 0);
    EXPECT_FALSE(exists(c.object)) << c.object;
  }

  // Two shells on the key: the object stays while either runs, and goes with the second.
  auto first = std::make_unique<ShellProcess>(env);
  first->read_answer();
  EXPECT_NE(first->run("device list").find("'SW': '9000'"), std::string::npos);
  EXPECT_TRUE(exists(ours)) << ours;
  ShellProcess second(env);
  second.read_answer();
  first->close_input();
  EXPECT_EQ(first->wait_exit(), 0);
  first.reset();
  EXPECT_TRUE(exists(ours)) << "removed while the second shell still uses it";
  EXPECT_NE(second.run("device list").find("'SW': '9000'"), std::string::npos);
  second.close_input();
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_FALSE(exists(ours)) << "left behind by the last shell";
}

}  // namespace
}  // namespace varkel::test
