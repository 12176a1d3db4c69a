#pragma once
// The debug log: when switched on, every call to d() appends one entry
//   "<time, left-aligned in 30 columns><title>\n<message>\n\n"
// with the local time "YYYY-mm-dd HH:MM:SS.mmm". Callers log a command APDU's
// header and data length only, never its data field.

#include <cstddef>
#include <string>
#include <string_view>

namespace varkel {

// Where the log lives unless setPath() says otherwise: the working directory on Windows.
#ifdef _WIN32
inline constexpr const char* LOG_PATH = "VQ_Log.txt";
#else
inline constexpr const char* LOG_PATH = "/tmp/VQ_Log.txt";
#endif
// The log never grows past this: the entry that would take it further first moves the file to
// its path with OLD_LOG_SUFFIX ("VQ_Log.txt.1", replacing an older one) and starts a new file.
inline constexpr std::size_t LOG_MAX_BYTES = 8 * 1024 * 1024;
inline constexpr const char* OLD_LOG_SUFFIX = ".1";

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
  // Changes the size limit (tests); the default is LOG_MAX_BYTES.
  static void setMaxBytes(std::size_t limit);
};

}  // namespace varkel
