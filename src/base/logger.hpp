#pragma once
// The debug log: when switched on, every call to d() appends one entry
//   "<time, left-aligned in 30 columns><title>\n<message>\n\n"
// with the local time "YYYY-mm-dd HH:MM:SS.mmm". Callers log a command APDU's
// header and data length only, never its data field.

#include <string>
#include <string_view>

namespace varkel {

// Where the log lives unless setPath() says otherwise.
inline constexpr const char* LOG_PATH = "/tmp/VQ_Log.txt";

class VQ_Logger {
 public:
  // Switches the log on or off for the whole process (off at start).
  static void setDebug(bool flag);
  static bool isDebug();
  // Appends one entry when the log is on. Never throws and never stops the
  // caller: an entry that cannot be written is dropped.
  static void d(std::string_view log_title, std::string_view log_msg) noexcept;

  // Moves the log file (tests); the default is LOG_PATH.
  static void setPath(std::string path);
  static std::string path();
};

}  // namespace varkel
