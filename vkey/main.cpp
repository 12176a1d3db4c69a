// varkel-vkey: the virtual key process and its control client. See docs/vkey.md.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/vkey_connect.hpp"
#include "platform/vkey_wire.hpp"
#include "vkey/bus.hpp"
#include "vkey/command_line.hpp"
#include "vkey/server.hpp"
#include "vkey/vpcd.hpp"

namespace {

using namespace varkel;

int usage() {
  std::cerr << vkey::usage_text();
  return 2;
}

vkey::Server* g_server = nullptr;
extern "C" void on_signal(int) {
  if (g_server) g_server->stop();
}

int serve(const std::vector<std::string>& args) {
  const vkey::ServeSettings settings = vkey::parse_serve(args);
  vkey::Bus bus(settings.key);
  for (auto& p : settings.profiles) bus.plug(p);
  vkey::Server server(bus);
  if (!settings.socket.empty()) server.listen(settings.socket);
  std::string tcp;
  if (!settings.tcp.empty()) tcp = server.listen_tcp(settings.tcp);
  std::unique_ptr<vkey::VpcdLinks> links;
  if (!settings.vpcd.empty()) links = std::make_unique<vkey::VpcdLinks>(bus, settings.vpcd);
  g_server = &server;
  // A SIGINT the key was started ignoring stays ignored: a shell script's background job starts
  // so, and the terminal's Ctrl-C, which reaches the whole foreground process group, is then
  // meant for the program in the foreground (scripts/start-shell.sh: the shell), not the key.
  struct sigaction inherited {};
  if (::sigaction(SIGINT, nullptr, &inherited) != 0 || inherited.sa_handler != SIG_IGN) std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  // Over TCP the first line is one a script can take over as it is: the address and the token.
  if (!tcp.empty()) std::printf("VARKEL_VKEY=%s VARKEL_VKEY_TOKEN=%s\n", tcp.c_str(), server.token_hex().c_str());
  if (!settings.socket.empty()) std::printf("ready %s\n", settings.socket.c_str());
  std::fflush(stdout);
  server.run();
  links.reset();
  g_server = nullptr;
  return 0;
}

int control(const std::string& socket, const std::vector<std::string>& words) {
  std::string line;
  for (auto& w : words) line += (line.empty() ? "" : " ") + w;
  // A path is spoken to as it is; an address over TCP with the token of VARKEL_VKEY_TOKEN.
  std::string refused;
  const int fd = static_cast<int>(platform::wire::names_tcp(socket) ? platform::wire::connect_vkey(socket, refused)
                                                                    : platform::wire::connect_unix(socket));
  if (!refused.empty()) {
    std::cerr << "varkel-vkey: " << refused << '\n';
    return 1;
  }
  if (fd < 0) {
    std::perror(("varkel-vkey: " + socket).c_str());
    return 1;
  }
  platform::wire::Writer w(platform::wire::CONTROL);
  w.str(line);
  if (!platform::wire::send_frame(fd, w.body())) return 1;
  auto f = platform::wire::recv_frame(fd, 30000);
  platform::wire::socket_close(fd);
  if (!f || f->empty() || (*f)[0] != (platform::wire::CONTROL | platform::wire::REPLY)) {
    std::cerr << "varkel-vkey: no answer\n";
    return 1;
  }
  platform::wire::Reader r{std::span<const std::uint8_t>(*f).subspan(1)};
  bool ok = r.u8() == 1;
  std::string text = r.str(1 << 16);
  std::cout << text;
  if (!text.empty() && text.back() != '\n') std::cout << '\n';
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty() || args[0] == "-h" || args[0] == "--help") return usage();
    if (args[0] == "serve") return serve({args.begin() + 1, args.end()});
    std::string socket;
    if (const char* e = std::getenv("VARKEL_VKEY")) socket = e;
    if (args.size() >= 2 && args[0] == "--socket") {
      socket = args[1];
      args.erase(args.begin(), args.begin() + 2);
    }
    if (socket.empty() || args.empty()) return usage();
    return control(socket, args);
  } catch (const std::exception& e) {
    std::cerr << "varkel-vkey: " << e.what() << '\n';
    return 1;
  }
}
