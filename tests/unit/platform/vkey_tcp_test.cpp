// The virtual key over TCP: both ends prove they know the token, which never travels, and that
// opens every seam; either end closes a connection at the first step that is not right, before
// anything of its own goes out; a process of another user is refused by both ends before the
// first frame; and neither side leaves the loopback network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/logger.hpp"
#include "platform/vkey_backends.hpp"
#include "platform/vkey_connect.hpp"
#include "platform/vkey_wire.hpp"
#include "support/temp_dir.hpp"
#include "vkey/bus.hpp"
#include "vkey/server.hpp"

namespace {

namespace wire = varkel::platform::wire;
namespace pf = varkel::platform;
using Bytes = std::vector<std::uint8_t>;

// Runs a key server inside the test process and talks to it over loopback TCP, with a Unix socket
// on the same key as the reference for what each seam returns. The fixture starts the server
// thread and ends it again; its tests go through the platform backends, which take the token from
// VARKEL_VKEY_TOKEN, or send frames by hand to choose what comes first. The tests without the
// fixture serve on the IPv6 loopback address, and check which addresses the parser, the client and
// the server refuse.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A key served in this process over TCP, and over a Unix socket to compare with.
class VkeyTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    varkel::vkey::KeyOptions options;
    options.replug_ms = 100;
    bus_ = std::make_unique<varkel::vkey::Bus>(options);
    server_ = std::make_unique<varkel::vkey::Server>(*bus_);
    socket_ = dir_.file("vkey.sock");
    server_->listen(socket_);
    // Port 0 lets the system pick a free port; the returned address carries the real one. Both
    // listeners exist before the thread starts, so a test can connect at once.
    address_ = server_->listen_tcp("127.0.0.1:0");
    thread_ = std::thread([this] { server_->run(); });
    token_ = Bytes(wire::parse_token(server_->token_hex())->bytes());
  }
  void TearDown() override {
    ::unsetenv("VARKEL_VKEY_TOKEN");
    // run() occupies the thread, so it has to be told to stop before the join, which would
    // otherwise wait on it.
    server_->stop();
    thread_.join();
  }
  wire::TcpAddress at() const {
    std::string error;
    // Dereferenced unchecked because the server itself produced this address. The false means port
    // 0 is not accepted, which a client could not connect to.
    return *wire::parse_tcp_address(address_, false, error);
  }
  // A connection that has not presented anything yet.
  wire::Handle raw() const {
    std::string error;
    const wire::Handle s = wire::connect_tcp(at().ip, at().port, error);
    EXPECT_NE(s, wire::NO_SOCKET) << error;
    return s;
  }

  // Members are destroyed in reverse order: the server goes before the bus it refers to, and the
  // directory holding the socket goes last.
  varkel::test::TempDir dir_{"vkey-tcp"};
  std::unique_ptr<varkel::vkey::Bus> bus_;
  std::unique_ptr<varkel::vkey::Server> server_;
  std::thread thread_;
  std::string socket_;
  std::string address_;
  Bytes token_;
};

TEST_F(VkeyTcp, TheTokenOpensEverySeamAndStaysOutOfTheLog) {
  EXPECT_TRUE(address_.starts_with("tcp:127.0.0.1:")) << address_;
  ASSERT_EQ(server_->token_hex().size(), 64u);

  const std::string log = dir_.file("log.txt");
  varkel::VQ_Logger::setPath(log);
  varkel::VQ_Logger::setDebug(true);

  // Every seam finds over TCP what it finds over the socket.
  ::setenv("VARKEL_VKEY_TOKEN", server_->token_hex().c_str(), 1);
  std::string answer;
  EXPECT_TRUE(pf::vkey_control(address_, "plug full", answer)) << answer;
  EXPECT_EQ(answer, "k1");
  const auto hid_paths = [](const std::string& where) {
    std::vector<std::string> paths;
    for (const auto& d : pf::make_vkey_hid(where)->enumerate(0, 0))
      paths.push_back(d.path + " " + std::to_string(d.product_id) + " " + d.product_string);
    return paths;
  };
  const auto usb_ids = [](const std::string& where) {
    std::vector<std::uint32_t> ids;
    const auto devices = pf::make_vkey_usb_context(where)->list_devices();
    EXPECT_TRUE(devices);
    for (const auto& d : devices.value_or(std::vector<pf::UsbDeviceId>{}))
      ids.push_back(static_cast<std::uint32_t>(d.vendor_id) << 16 | d.product_id);
    return ids;
  };
  const auto readers = [](const std::string& where) {
    std::vector<std::string> names;
    EXPECT_EQ(pf::make_vkey_pcsc(where)->list_readers(names), pf::scard::S_SUCCESS);
    return names;
  };
  const auto fido_paths = [](const std::string& where) { return pf::make_vkey_fido_hid(where)->list_paths(); };
  EXPECT_FALSE(hid_paths(address_).empty());
  EXPECT_EQ(hid_paths(address_), hid_paths(socket_));
  EXPECT_FALSE(usb_ids(address_).empty());
  EXPECT_EQ(usb_ids(address_), usb_ids(socket_));
  EXPECT_EQ(readers(address_), std::vector<std::string>{"VQ Dactra CCID 00 00"});
  EXPECT_EQ(readers(address_), readers(socket_));
  EXPECT_FALSE(fido_paths(address_).empty());
  EXPECT_EQ(fido_paths(address_), fido_paths(socket_));

  // One wrong digit: nothing is reached, and the log says why.
  std::string wrong = server_->token_hex();
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  ::setenv("VARKEL_VKEY_TOKEN", wrong.c_str(), 1);
  EXPECT_FALSE(pf::vkey_control(address_, "list", answer));
  EXPECT_TRUE(pf::make_vkey_hid(address_)->enumerate(0, 0).empty());

  varkel::VQ_Logger::setDebug(false);
  varkel::VQ_Logger::setPath(varkel::LOG_PATH);
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_NE(text.str().find("VQ_VKEY\nThe virtual key at " + address_ +
                            " is refused: it does not prove it knows the token (VARKEL_VKEY_TOKEN is not the one "
                            "varkel-vkey printed, or another program holds the port)."),
            std::string::npos)
      << text.str();
  for (const std::string& t : {server_->token_hex(), wrong})
    for (const std::string& form : {t, upper(t)}) EXPECT_EQ(text.str().find(form), std::string::npos) << form;
}

Bytes field_frame(std::uint8_t type, const Bytes& field) {
  wire::Writer w(type);
  w.bytes(field);
  return w.body();
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  return b;
}

// The key closes the connection without an answer at the first step that is not right (at once,
// not after its wait for the next step), answers a greeting with its proof, made with the token
// for its own address, and still serves the clients that then prove themselves.
TEST_F(VkeyTcp, TheKeyClosesUnansweredWhatDoesNotProveTheToken) {
  const Bytes nonce = random_bytes(wire::NONCE_BYTES);
  Bytes trailing = field_frame(wire::AUTH, nonce);
  trailing.push_back(0);
  const auto closed_unanswered = [](wire::Handle s) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wire::recv_frame(s, 3000), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(wire::AUTH_WAIT_MS / 2));
  };
  const struct {
    const char* what;
    Bytes frame;
  } first[] = {
      {"a short nonce", field_frame(wire::AUTH, Bytes(nonce.begin(), nonce.end() - 1))},
      {"a long nonce", field_frame(wire::AUTH, Bytes(wire::NONCE_BYTES + 1, 7))},
      {"no nonce in the frame", {wire::AUTH}},
      {"bytes after the nonce", trailing},
      {"a proof before any greeting", field_frame(wire::AUTH_PROOF, nonce)},
      {"a control line", wire::Writer(wire::CONTROL).str("list").body()},
      {"a seam's request", {wire::HID_ENUMERATE}},
      {"a frame too long for the greeting", Bytes(100, wire::AUTH)},
  };
  for (const auto& c : first) {
    SCOPED_TRACE(c.what);
    const wire::Handle s = raw();
    ASSERT_TRUE(wire::send_frame(s, c.frame));
    closed_unanswered(s);
    wire::socket_close(s);
  }

  // After a greeting: the key's nonce and its proof, which the token and this address make.
  const auto greet = [&](Bytes& theirs) {
    const wire::Handle s = raw();
    EXPECT_TRUE(wire::send_frame(s, field_frame(wire::AUTH, nonce)));
    const auto answer = wire::recv_frame(s, 3000);
    EXPECT_TRUE(answer);
    if (!answer) return s;
    EXPECT_EQ((*answer)[0], wire::AUTH | wire::REPLY);
    wire::Reader in{std::span<const std::uint8_t>(*answer).subspan(1)};
    theirs = in.bytes();
    const Bytes proof = in.bytes();
    EXPECT_TRUE(in.done());
    EXPECT_EQ(theirs.size(), wire::NONCE_BYTES);
    const auto expected = wire::handshake_proof(token_, wire::Prover::Key, nonce, theirs, address_);
    EXPECT_EQ(proof, Bytes(expected.begin(), expected.end()));
    return s;
  };
  const auto client_proof = [&](const Bytes& theirs, const std::string& address) {
    const auto p = wire::handshake_proof(token_, wire::Prover::Client, nonce, theirs, address);
    return Bytes(p.begin(), p.end());
  };
  Bytes other_token = token_;
  other_token[5] ^= 0x40;
  const struct {
    const char* what;
    std::function<Bytes(const Bytes& theirs)> frame;
  } second[] = {
      {"a proof with another token",
       [&](const Bytes& theirs) {
         const auto p = wire::handshake_proof(other_token, wire::Prover::Client, nonce, theirs, address_);
         return field_frame(wire::AUTH_PROOF, Bytes(p.begin(), p.end()));
       }},
      {"a proof for another address",
       [&](const Bytes& theirs) { return field_frame(wire::AUTH_PROOF, client_proof(theirs, "tcp:127.0.0.1:1")); }},
      {"the key's own proof sent back",
       [&](const Bytes& theirs) {
         const auto p = wire::handshake_proof(token_, wire::Prover::Key, nonce, theirs, address_);
         return field_frame(wire::AUTH_PROOF, Bytes(p.begin(), p.end()));
       }},
      {"the token itself", [&](const Bytes&) { return field_frame(wire::AUTH_PROOF, token_); }},
      {"a second greeting", [&](const Bytes&) { return field_frame(wire::AUTH, nonce); }},
      {"a seam's request", [&](const Bytes&) { return Bytes{wire::HID_ENUMERATE}; }},
  };
  for (const auto& c : second) {
    SCOPED_TRACE(c.what);
    Bytes theirs;
    const wire::Handle s = greet(theirs);
    ASSERT_TRUE(wire::send_frame(s, c.frame(theirs)));
    closed_unanswered(s);
    wire::socket_close(s);
  }

  // The right proof by hand is taken, and then the seams answer.
  Bytes theirs;
  wire::Handle s = greet(theirs);
  ASSERT_TRUE(wire::send_frame(s, field_frame(wire::AUTH_PROOF, client_proof(theirs, address_))));
  EXPECT_EQ(wire::recv_frame(s, 3000), Bytes{wire::AUTH_PROOF | wire::REPLY});
  wire::socket_close(s);

  std::string refused;
  s = wire::connect_with_token(at(), token_, refused);
  ASSERT_NE(s, wire::NO_SOCKET) << refused;
  EXPECT_EQ(refused, "");
  ASSERT_TRUE(wire::send_frame(s, wire::Writer(wire::CONTROL).str("ping").body()));
  const auto reply = wire::recv_frame(s, 3000);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[0], wire::CONTROL | wire::REPLY);
  // The handshake is run once: a second greeting is no request of any seam.
  ASSERT_TRUE(wire::send_frame(s, field_frame(wire::AUTH, nonce)));
  const auto again = wire::recv_frame(s, 3000);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0], wire::ERROR);
  wire::socket_close(s);
}

// A client of another user is refused before any frame: its greeting gets no answer, and the
// key says why.
TEST_F(VkeyTcp, TheKeyAnswersNoClientOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  constexpr uid_t NOBODY = 65534;
  const Bytes greeting = [] {
    Bytes frame{0, 0, 0, 1 + 4 + wire::NONCE_BYTES};
    const Bytes body = field_frame(wire::AUTH, random_bytes(wire::NONCE_BYTES));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
  }();
  const wire::TcpAddress to = at();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(to.port);
  std::memcpy(&addr.sin_addr, to.ip.bytes.data(), 4);
  const auto client_as = [&](uid_t uid) {
    int result[2];
    EXPECT_EQ(::pipe(result), 0);
    testing::internal::CaptureStderr();
    const pid_t child = ::fork();
    if (child == 0) {
      // Only system calls: the child of a process with threads. 'A': answered, 'N': closed unanswered.
      char what = '!';
      if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(greeting.size())) {
          pollfd p{fd, POLLIN, 0};
          std::uint8_t byte = 0;
          what = ::poll(&p, 1, 3000) > 0 && ::recv(fd, &byte, 1, 0) == 1 ? 'A' : 'N';
        }
      }
      [[maybe_unused]] auto w = ::write(result[1], &what, 1);
      ::_exit(0);
    }
    ::close(result[1]);
    char what = '?';
    EXPECT_EQ(::read(result[0], &what, 1), 1);
    ::close(result[0]);
    ::waitpid(child, nullptr, 0);
    // The key's line comes from its connection's thread, at the refusal.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::make_pair(what, testing::internal::GetCapturedStderr());
  };
  const auto [foreign, told] = client_as(NOBODY);
  EXPECT_EQ(foreign, 'N');
  EXPECT_TRUE(told.starts_with("varkel-vkey: refused a connection from 127.0.0.1:")) << told;
  EXPECT_TRUE(told.ends_with(": a process of another user (uid 65534)\n")) << told;
  // The same greeting from this user is answered.
  EXPECT_EQ(client_as(::geteuid()).first, 'A');
}

// What a program on the port that is not the key (or not at the key's address) answers: the
// client sends its greeting and nothing more, and says why it is refused.
TEST(VkeyTcpClient, SendsNothingButItsGreetingToWhatDoesNotProveTheToken) {
  const Bytes token = random_bytes(wire::TOKEN_BYTES);
  const struct {
    const char* what;
    // The answer to the greeting's nonce, for the listener's address.
    std::function<Bytes(const Bytes& nonce, const std::string& address)> answer;
    std::string reason;
  } cases[] = {
      {"a made-up proof",
       [](const Bytes&, const std::string&) {
         wire::Writer w(wire::AUTH | wire::REPLY);
         w.bytes(random_bytes(wire::NONCE_BYTES)).bytes(random_bytes(wire::PROOF_BYTES));
         return w.body();
       },
       "it does not prove it knows the token (VARKEL_VKEY_TOKEN is not the one varkel-vkey printed, or another "
       "program holds the port)"},
      // A relay to the key at another address passes on that key's proof.
      {"the token's proof for another address",
       [&](const Bytes& nonce, const std::string&) {
         const Bytes mine = random_bytes(wire::NONCE_BYTES);
         const auto proof = wire::handshake_proof(token, wire::Prover::Key, nonce, mine, "tcp:127.0.0.2:41234");
         wire::Writer w(wire::AUTH | wire::REPLY);
         w.bytes(mine).bytes(proof);
         return w.body();
       },
       "it does not prove it knows the token (VARKEL_VKEY_TOKEN is not the one varkel-vkey printed, or another "
       "program holds the port)"},
      {"a bare acceptance", [](const Bytes&, const std::string&) { return Bytes{wire::AUTH | wire::REPLY}; },
       "it does not answer as a virtual key"},
      {"a proof cut short",
       [](const Bytes&, const std::string&) {
         wire::Writer w(wire::AUTH | wire::REPLY);
         w.bytes(random_bytes(wire::NONCE_BYTES)).bytes(random_bytes(wire::PROOF_BYTES - 1));
         return w.body();
       },
       "it does not answer as a virtual key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string address = "tcp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // The fake takes the first frame, answers it, then hears whatever else comes until the
    // client ends the connection.
    std::optional<Bytes> greeting;
    Bytes after;
    std::thread fake([&] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      try {
        greeting = wire::recv_frame(fd, 3000);
        if (greeting && greeting->size() > 1) {
          wire::Reader in{std::span<const std::uint8_t>(*greeting).subspan(1)};
          wire::send_frame(fd, c.answer(in.bytes(), address));
        }
      } catch (const wire::WireError&) {
      }
      std::uint8_t buf[4096];
      for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 3000) > 0;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        after.insert(after.end(), buf, buf + n);
      }
      ::close(fd);
    });
    std::string error, refused;
    const wire::Handle s = wire::connect_with_token(*wire::parse_tcp_address(address, false, error), token, refused);
    EXPECT_EQ(s, wire::NO_SOCKET);
    wire::socket_close(s);
    fake.join();
    EXPECT_EQ(refused, "The virtual key at " + address + " is refused: " + c.reason + ".");
    // Its greeting: a nonce, which is not the token; after it nothing.
    ASSERT_TRUE(greeting);
    EXPECT_EQ(greeting->size(), 1 + 4 + wire::NONCE_BYTES);
    EXPECT_EQ((*greeting)[0], wire::AUTH);
    EXPECT_EQ(std::search(greeting->begin(), greeting->end(), token.begin(), token.end()), greeting->end());
    EXPECT_EQ(after, Bytes{});
    ::close(listener);
  }
}

TEST(VkeyTcpIpv6, TheLoopbackAddressServesToo) {
  varkel::vkey::Bus bus(varkel::vkey::KeyOptions{});
  varkel::vkey::Server server(bus);
  std::string address;
  try {
    address = server.listen_tcp("[::1]:0");
  } catch (const std::runtime_error& e) {
    // Skipping leaves the test before the thread exists, so there is nothing to stop or join.
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  std::thread run([&] { server.run(); });
  EXPECT_TRUE(address.starts_with("tcp:[::1]:")) << address;
  ::setenv("VARKEL_VKEY_TOKEN", server.token_hex().c_str(), 1);
  std::string answer;
  // Expectations, not assertions, from here on: an early return would destroy a thread that is
  // still joinable, which ends the whole process.
  EXPECT_TRUE(pf::vkey_control(address, "ping", answer)) << answer;
  EXPECT_EQ(answer, "pong");
  ::unsetenv("VARKEL_VKEY_TOKEN");
  server.stop();
  run.join();
}

// A non-loopback IPv4 address of this machine, if it has one.
std::string own_outside_address() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return "";
  std::string found;
  // Stops at the first match. An interface may have no address at all, hence the null check before
  // the family is read.
  for (ifaddrs* i = all; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (!std::string(text).starts_with("127.")) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

TEST(VkeyTcpAddress, OnlyTheLoopbackNetworkIsSpokenTo) {
  std::string error;
  // Accepted, and named back as clients name them.
  const struct {
    const char* text;
    const char* named;
  } good[] = {
      {"tcp:127.0.0.1:1", "tcp:127.0.0.1:1"},       {"tcp:127.254.3.9:65535", "tcp:127.254.3.9:65535"},
      {"127.0.0.1:41234", "tcp:127.0.0.1:41234"},   {"tcp:[::1]:80", "tcp:[::1]:80"},
      {"tcp:[0:0:0:0:0:0:0:1]:80", "tcp:[::1]:80"},
  };
  for (const auto& g : good) {
    const auto a = wire::parse_tcp_address(g.text, false, error);
    ASSERT_TRUE(a) << g.text << ": " << error;
    // text() gives one spelling per address: the scheme is added when it was left out, and the
    // long form of the IPv6 loopback shrinks to [::1].
    EXPECT_EQ(a->text(), g.named);
  }
  EXPECT_TRUE(wire::parse_tcp_address("127.0.0.1:0", true, error));  // the server's "any free port"

  const std::string not_loopback = "not a loopback address (127.0.0.0/8 or [::1])";
  const std::string numeric = "the address must be numeric, as 127.0.0.1 or [::1]";
  const std::string port = "the port is a number from 1 to 65535";
  const struct {
    const char* text;
    std::string why;
  } bad[] = {
      {"tcp:10.0.0.1:80", not_loopback},  {"tcp:0.0.0.0:80", not_loopback},
      {"tcp:128.0.0.1:80", not_loopback}, {"tcp:[::]:80", not_loopback},
      {"tcp:[::2]:80", not_loopback},     {"tcp:[::ffff:127.0.0.1]:80", not_loopback},
      {"tcp:localhost:80", numeric},      {"tcp:127.1:80", numeric},
      {"tcp:[127.0.0.1]:80", numeric},    {"tcp:127.0.0.1:0", port},
      {"tcp:127.0.0.1:65536", port},      {"tcp:127.0.0.1:+80", port},
      {"tcp:127.0.0.1:", port},           {"tcp:127.0.0.1", "not ADDR:PORT"},
      {"tcp:[::1]80", "not ADDR:PORT"},   {"tcp:::1:80", "an IPv6 address is written in brackets, as [::1]:PORT"},
  };
  for (const auto& b : bad) {
    // Cleared so that a message left by the previous case cannot pass for this one's.
    error.clear();
    EXPECT_FALSE(wire::parse_tcp_address(b.text, false, error)) << b.text;
    EXPECT_EQ(error, b.why) << b.text;
  }

  // The client: refused before connecting, even where something would answer (every address of
  // this machine, when it has one off the loopback network). The server: never bound.
  const int any = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(any, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(any, 4), 0);
  // The bind left the port to the system; this reads back the one it chose, for the address built
  // below.
  ASSERT_EQ(::getsockname(any, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string outside = own_outside_address();
  const std::string to =
      "tcp:" + (outside.empty() ? std::string("192.0.2.1") : outside) + ":" + std::to_string(ntohs(addr.sin_port));
  ::setenv("VARKEL_VKEY_TOKEN", std::string(64, '0').c_str(), 1);
  std::string refused;
  // Reset so that the EPERM checked below can only come from this call.
  errno = 0;
  EXPECT_EQ(wire::connect_vkey(to, refused), wire::NO_SOCKET);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(refused, "The virtual key at " + to + " is refused: " + not_loopback + ".");
  // A listening socket turns readable once a connection is waiting, even if nobody accepts it, so
  // 0 after 200 ms means none arrived.
  pollfd p{any, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0) << "the client connected";
  ::close(any);
  ::unsetenv("VARKEL_VKEY_TOKEN");

  varkel::vkey::Bus bus(varkel::vkey::KeyOptions{});
  for (const std::string& where :
       {to.substr(4), std::string("0.0.0.0:0"), std::string("[::]:0"), std::string("localhost:0")}) {
    varkel::vkey::Server server(bus);
    try {
      server.listen_tcp(where);
      ADD_FAILURE() << where << " was bound";
    } catch (const std::runtime_error& e) {
      // Only the start is compared, since the reason after it differs: localhost is not numeric,
      // while the others are not loopback addresses.
      EXPECT_TRUE(std::string(e.what()).starts_with("the TCP address " + where + " is refused: ")) << e.what();
    }
  }
}

}  // namespace
