#pragma once
// The Windows build run under Wine: a prefix of its own in a temporary directory and a wineserver
// that this object starts and stops by its process ID, so that the many short Wine processes of a
// test do not each start and stop one.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace varkel::test {

class WineSession {
 public:
  // Makes the prefix (Wine's first start in it takes several seconds) and keeps its server
  // running. Throws std::runtime_error when Wine cannot start. Wine's desktop is the root window
  // of `display` (an X display such as ":99"), or none when it is empty: the desktop is made
  // with the prefix and keeps the display it was made with.
  explicit WineSession(std::string display = "");
  ~WineSession();
  WineSession(const WineSession&) = delete;
  WineSession& operator=(const WineSession&) = delete;

  // The environment a Windows program of this session runs with (extra entries added).
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const;
  // The command line that runs the Windows program exe with args.
  std::vector<std::string> command(const std::string& exe, const std::vector<std::string>& args = {}) const;
  // Whether this Wine's winscard.dll reaches the system's pcsc-lite: Wine 8.0 (Debian 12) has
  // only stubs there, later versions a Unix side (winscard.so) that speaks to pcsc-lite.
  static bool has_pcsc_bridge();
  // Where a file of the prefix's C: drive lives on Linux.
  std::string drive_c(const std::string& name) const { return prefix_.path() + "/drive_c/" + name; }

 private:
  std::string display_;
  TempDir prefix_;
  pid_t server_ = -1;
};

}  // namespace varkel::test
