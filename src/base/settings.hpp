#pragma once
// The settings file: INI, section "system", key "debug"; the value "TRUE" in
// any case switches the debug log on. A missing, unreadable or malformed file,
// or one that is not a regular file of the user running varkel, leaves it off
// and is not reported.

#include <string>

namespace varkel {

// Where the settings file lives: the working directory on Windows.
#ifdef _WIN32
inline constexpr const char* SETTINGS_PATH = "Config.ini";
#else
inline constexpr const char* SETTINGS_PATH = "/tmp/Config.ini";
#endif

// True when the file at path switches the debug log on.
bool read_debug_setting(const std::string& path = SETTINGS_PATH);

// Reads the settings once at start and applies them (VQ_Logger::setDebug).
void apply_settings(const std::string& path = SETTINGS_PATH);

}  // namespace varkel
