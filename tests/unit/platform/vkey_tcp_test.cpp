// The virtual key over TCP: the client's first frame is the token, which opens every seam; the
// key closes a connection whose first frame is anything else, unanswered; and neither side
// leaves the loopback network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
  // Debug logging is on before the token is first used, so the search at the end covers the
  // accepted token as well as the wrong one.
  varkel::VQ_Logger::setDebug(true);

  // Every seam finds over TCP what it finds over the socket.
  ::setenv("VARKEL_VKEY_TOKEN", server_->token_hex().c_str(), 1);
  std::string answer;
  // The key is plugged in over TCP but lands on the one bus behind both listeners, which is why
  // the socket shows the same devices below.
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
    // Each device becomes one number, vendor id in the upper 16 bits and product id in the lower:
    // 0x1234 and 0x5678 give 0x12345678. value_or keeps a failed listing from being dereferenced,
    // as the expectation above does not end the lambda.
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
  // Checked for content first, since two empty lists would compare equal and prove nothing.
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
  // The replacement always differs from the digit it replaces and is still hex, so the token stays
  // well-formed and it is the key that turns it down.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  ::setenv("VARKEL_VKEY_TOKEN", wrong.c_str(), 1);
  EXPECT_FALSE(pf::vkey_control(address_, "list", answer));
  EXPECT_TRUE(pf::make_vkey_hid(address_)->enumerate(0, 0).empty());

  // The logger's settings are shared by the whole process, so they are put back before the file is
  // read.
  varkel::VQ_Logger::setDebug(false);
  varkel::VQ_Logger::setPath(varkel::LOG_PATH);
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  EXPECT_NE(text.str().find("VQ_VKEY\nThe virtual key at " + address_ +
                            " is refused: it does not take the token (VARKEL_VKEY_TOKEN is not the one "
                            "varkel-vkey printed)."),
            std::string::npos)
      << text.str();
  // Neither token may appear, in the server's own spelling or in capitals.
  for (const std::string& t : {server_->token_hex(), wrong})
    for (const std::string& form : {t, upper(t)}) EXPECT_EQ(text.str().find(form), std::string::npos) << form;
}

// Whatever comes first that is not the token ends the connection without an answer (at once,
// not after the key's wait for a token), and later clients with the token are still served.
TEST_F(VkeyTcp, AnythingButTheTokenFirstIsClosedUnanswered) {
  Bytes flipped = token_;
  // One bit differs and the length is right, so only comparing the content can tell this token
  // from the real one.
  flipped[0] ^= 0x01;
  const Bytes short_token(token_.begin(), token_.end() - 1);
  Bytes long_token = token_;
  long_token.push_back(0);
  const auto auth = [](const Bytes& t) {
    wire::Writer w(wire::AUTH);
    w.bytes(t);
    return w.body();
  };
  Bytes trailing = auth(token_);
  // The token field is intact here and the extra byte follows it; in long_token the extra byte is
  // part of the field.
  trailing.push_back(0);
  const struct {
    const char* what;
    Bytes frame;
  } cases[] = {
      {"a wrong token", auth(flipped)},
      {"a short token", auth(short_token)},
      {"a long token", auth(long_token)},
      {"no token in the frame", {wire::AUTH}},
      {"bytes after the token", trailing},
      {"a control line", wire::Writer(wire::CONTROL).str("list").body()},
      {"a seam's request", {wire::HID_ENUMERATE}},
      {"a frame too long for a token", Bytes(100, wire::AUTH)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const wire::Handle s = raw();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(wire::send_frame(s, c.frame));
    EXPECT_EQ(wire::recv_frame(s, 3000), std::nullopt);
    // A missing answer does not show when the connection ended. The clock, started before the
    // send, does: it must read less than half of the key's wait for a token.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(wire::AUTH_WAIT_MS / 2));
    wire::socket_close(s);
  }

  std::string refused;
  // The same server has just turned away eight connections; this one shows that it still serves.
  // The token is passed directly, so the environment plays no part.
  const wire::Handle s = wire::connect_with_token(at(), token_, refused);
  ASSERT_NE(s, wire::NO_SOCKET) << refused;
  EXPECT_EQ(refused, "");
  ASSERT_TRUE(wire::send_frame(s, wire::Writer(wire::CONTROL).str("ping").body()));
  const auto reply = wire::recv_frame(s, 3000);
  ASSERT_TRUE(reply);
  // A reply carries the request's kind with the REPLY bit added.
  EXPECT_EQ((*reply)[0], wire::CONTROL | wire::REPLY);
  // The token is taken once: a second AUTH is no request of any seam.
  ASSERT_TRUE(wire::send_frame(s, wire::Writer(wire::AUTH).bytes(token_).body()));
  const auto again = wire::recv_frame(s, 3000);
  ASSERT_TRUE(again);
  // The connection is past its first frame, so the stray AUTH gets an error frame back instead of
  // a silent close.
  EXPECT_EQ((*again)[0], wire::ERROR);
  wire::socket_close(s);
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
