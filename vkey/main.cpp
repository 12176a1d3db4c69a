// varkel-vkey: the virtual key process and its control client. See docs/vkey.md.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/vkey_wire.hpp"
#include "vkey/bus.hpp"
#include "vkey/piv/keys.hpp"
#include "vkey/server.hpp"
#include "vkey/vpcd.hpp"

namespace {

using namespace varkel;

// "verbs: plug PROFILE | ..." in lines of at most 96 columns: the bus's verbs, then the server's own.
std::string verbs_text() {
  auto verbs = vkey::Bus::verbs();
  verbs.push_back("shutdown");
  std::string text, line = "verbs:";
  for (std::size_t i = 0; i < verbs.size(); ++i) {
    std::string piece = " " + verbs[i] + (i + 1 < verbs.size() ? " |" : "");
    if (line.size() + piece.size() > 96) {
      text += line + "\n";
      line = "      ";
    }
    line += piece;
  }
  return text + line + "\n";
}

int usage() {
  std::cerr << "usage:\n"
               "  varkel-vkey serve --socket PATH [--profile NAME]... [--vpcd HOST:PORT] [--replug-ms N]\n"
               "                    [--piv-key-cache DIR]\n"
               "  varkel-vkey [--socket PATH] VERB [ARGS...]   (PATH defaults to $VARKEL_VKEY)\n"
            << verbs_text() << "profiles:";
  for (auto& n : vkey::Profile::names()) std::cerr << ' ' << n;
  std::cerr << '\n';
  return 2;
}

vkey::Server* g_server = nullptr;
extern "C" void on_signal(int) {
  if (g_server) g_server->stop();
}

int serve(const std::vector<std::string>& args) {
  std::string socket, vpcd;
  std::vector<std::string> profiles;
  vkey::KeyOptions opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::invalid_argument(args[i] + " needs a value");
      return args[++i];
    };
    if (args[i] == "--socket")
      socket = next();
    else if (args[i] == "--profile")
      profiles.push_back(next());
    else if (args[i] == "--vpcd")
      vpcd = next();
    else if (args[i] == "--replug-ms")
      opts.replug_ms = std::stoi(next());
    else if (args[i] == "--piv-key-cache")
      vkey::piv::set_key_cache(next());
    else
      throw std::invalid_argument("unknown option " + args[i]);
  }
  if (socket.empty()) throw std::invalid_argument("--socket is required");
  vkey::Bus bus(opts);
  for (auto& p : profiles) bus.plug(p);
  vkey::Server server(bus);
  server.listen(socket);
  std::unique_ptr<vkey::VpcdLinks> links;
  if (!vpcd.empty()) links = std::make_unique<vkey::VpcdLinks>(bus, vpcd);
  g_server = &server;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("ready %s\n", socket.c_str());
  std::fflush(stdout);
  server.run();
  links.reset();
  g_server = nullptr;
  return 0;
}

int control(const std::string& socket, const std::vector<std::string>& words) {
  std::string line;
  for (auto& w : words) line += (line.empty() ? "" : " ") + w;
  int fd = platform::wire::connect_unix(socket);
  if (fd < 0) {
    std::perror(("varkel-vkey: " + socket).c_str());
    return 1;
  }
  platform::wire::Writer w(platform::wire::CONTROL);
  w.str(line);
  if (!platform::wire::send_frame(fd, w.body())) return 1;
  auto f = platform::wire::recv_frame(fd, 30000);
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
