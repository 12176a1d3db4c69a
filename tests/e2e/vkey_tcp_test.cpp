// The virtual key reached over TCP on the loopback address (VARKEL_VKEY=tcp:127.0.0.1:PORT with
// the token the key printed): the same records as over its Unix socket, line for line, and the
// control verbs reach the same key. Without the right token, or at an address off the loopback
// network, varkel finds no key, as when nothing answers on a socket, and says why once.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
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
       "it does not take the token (VARKEL_VKEY_TOKEN is not the one varkel-vkey printed)"},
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

  // Only the wrong token reached the key, which refused each of its connections and still serves.
  EXPECT_NE(key.control("list").find("key k1 profile=full"), std::string::npos);
  std::istringstream log(slurp(server_log));
  int refusals = 0;
  for (std::string line; std::getline(log, line); ++refusals)
    EXPECT_TRUE(line.starts_with("varkel-vkey: refused a connection from 127.0.0.1:") &&
                line.ends_with(": a wrong token"))
        << line;
  EXPECT_GE(refusals, 2);  // the shell's and the control verb's
}

}  // namespace
}  // namespace varkel::test
