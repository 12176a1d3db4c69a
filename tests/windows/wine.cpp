#include "windows/wine.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "support/process.hpp"

namespace varkel::test {

WineSession::WineSession(std::string display) : display_(std::move(display)), prefix_("wine") {
  SpawnOptions server;
  server.env = env();
  server.log = prefix_.file("wineserver.log");
  // -f: in the foreground, so that the pid is the server's own; -p: it stays while idle.
  server_ = spawn({WINESERVER_PROGRAM, "-f", "-p"}, server).pid;
  // The first program in a new prefix sets it up; wineboot does that and nothing else. It is
  // given three tries: one can meet the server still starting.
  SpawnOptions boot;
  boot.env = env();
  boot.log = prefix_.file("wineboot.log");
  for (int attempt = 1;; ++attempt) {
    pid_t pid = spawn(command("wineboot", {"-i"}), boot).pid;
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
    if (attempt == 3) {
      std::ifstream log(prefix_.file("wineboot.log"));
      const std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      stop(server_);
      throw std::runtime_error("Wine could not set up its prefix; wineboot said: " +
                               said.substr(said.size() > 2000 ? said.size() - 2000 : 0));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

WineSession::~WineSession() {
  // The server ends every Wine process of the prefix (its services outlive a killed server),
  // then itself.
  SpawnOptions kill;
  kill.env = env();
  pid_t pid = spawn({WINESERVER_PROGRAM, "-k"}, kill).pid;
  ::waitpid(pid, nullptr, 0);
  if (server_ > 0) stop(server_);
}

std::map<std::string, std::string> WineSession::env(std::map<std::string, std::string> extra) const {
  extra["WINEPREFIX"] = prefix_.path();
  quiet_wine(extra);
  extra["DISPLAY"] = display_;
  return extra;
}

bool WineSession::has_pcsc_bridge() {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/wine/x86_64-unix", "/usr/lib/wine/x86_64-unix",
                          "/usr/lib64/wine/x86_64-unix"}) {
    if (::access((std::string(dir) + "/winscard.so").c_str(), F_OK) == 0) return true;
  }
  return false;
}

std::vector<std::string> WineSession::command(const std::string& exe, const std::vector<std::string>& args) const {
  std::vector<std::string> argv{WINE_PROGRAM, exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace varkel::test
