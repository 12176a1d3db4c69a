#include "base/settings.hpp"

#include <fcntl.h>
#include <ini.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "base/logger.hpp"
#include "base/safe_file.hpp"

namespace varkel {

namespace {

int on_entry(void* user, const char* section, const char* name, const char* value) {
    auto* debug = static_cast<bool*>(user);
    if (std::strcmp(section, "system") == 0 && std::strcmp(name, "debug") == 0) {
        *debug = ::strcasecmp(value, "TRUE") == 0;  // the last occurrence wins
    }
    return 1;
}

}  // namespace

bool read_debug_setting(const std::string& path) {
    UniqueFd fd = open_owned_file(path, O_RDONLY);
    if (!fd) return false;
    std::FILE* file = ::fdopen(fd.get(), "r");
    if (file == nullptr) return false;
    fd.release();  // now owned by file
    bool debug = false;
    const int rc = ::ini_parse_file(file, on_entry, &debug);
    std::fclose(file);
    // A file that does not parse as INI counts as unreadable: log off.
    return rc == 0 && debug;
}

void apply_settings(const std::string& path) { VQ_Logger::setDebug(read_debug_setting(path)); }

}  // namespace varkel
