#include "base/logger.hpp"

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/safe_file.hpp"

namespace varkel {

namespace {

std::atomic<bool> g_debug{false};
std::atomic<std::size_t> g_max_bytes{LOG_MAX_BYTES};
std::mutex g_path_mutex;  // guards the path only; entries need no lock (see d())
// A function-local static, so that a log call from another unit's static
// initialisation still finds the path constructed.
std::string& path_storage() {
  static std::string path = LOG_PATH;
  return path;
}

// "YYYY-mm-dd HH:MM:SS.mmm" in local time.
std::string local_time_ms() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
#ifdef _WIN32
  ::localtime_s(&tm, &secs);
#else
  ::localtime_r(&secs, &tm);
#endif
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03d}", std::string_view(buf, n), static_cast<int>(ms));
}

}  // namespace

void VQ_Logger::setDebug(bool flag) { g_debug.store(flag); }

bool VQ_Logger::isDebug() { return g_debug.load(); }

void VQ_Logger::setPath(std::string path) {
  std::lock_guard<std::mutex> guard(g_path_mutex);
  path_storage() = std::move(path);
}

void VQ_Logger::setMaxBytes(std::size_t limit) { g_max_bytes.store(limit); }

std::string VQ_Logger::path() {
  std::lock_guard<std::mutex> guard(g_path_mutex);
  return path_storage();
}

void VQ_Logger::d(std::string_view log_title, std::string_view log_msg) noexcept {
  if (!g_debug.load()) return;
  try {
    const std::string entry = fmt::format("{:<30}{}\n{}\n\n", local_time_ms(), log_title, log_msg);
    const std::string file = path();
    append_to_bounded_file(file, entry, g_max_bytes.load(), file + OLD_LOG_SUFFIX);  // a failed entry is dropped
  } catch (...) {
    // Out of memory or a formatting failure: the entry is dropped.
  }
}

}  // namespace varkel
