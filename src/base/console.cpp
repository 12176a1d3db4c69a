#include "base/console.hpp"
#include "base/console_os.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace varkel::console {
namespace {

std::mutex g_mutex;
bool g_capturing = false;
std::string g_capture;
std::vector<DataSpan> g_data;
std::atomic<bool> g_interrupt{false};
thread_local bool t_background = false;

}  // namespace

void write(std::string_view text) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_capturing) {
    g_capture.append(text);
  } else {
    detail::write_stdout_fd(text);
  }
}

void write_data(std::string_view bytes) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_capturing) {
    const std::size_t begin = g_capture.size();
    g_capture.append(bytes);
    if (!g_data.empty() && g_data.back().end == begin) {
      g_data.back().end = g_capture.size();
    } else {
      g_data.push_back({begin, g_capture.size()});
    }
  } else {
    detail::write_stdout_fd(bytes);
  }
}

void print_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  write(line);
}

std::string prompt(std::string_view text) {
  write(text);
  return {};
}

void begin_capture() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_capturing = true;
  g_capture.clear();
  g_data.clear();
}

std::string end_capture(std::vector<DataSpan>* data) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_capturing = false;
  if (data != nullptr) *data = std::move(g_data);
  g_data.clear();
  std::string out;
  out.swap(g_capture);
  return out;
}

void write_stdout(std::string_view text) {
  std::lock_guard<std::mutex> guard(g_mutex);
  detail::write_stdout_fd(text);
}

bool interrupt_requested() { return !t_background && g_interrupt.load(); }
void set_interrupt_requested(bool value) { g_interrupt.store(value); }

void check_interrupt() {
  if (interrupt_requested()) throw Interrupted{};
}

void interruptible_sleep(std::chrono::milliseconds d) {
  constexpr auto step = std::chrono::milliseconds(50);
  const auto end = std::chrono::steady_clock::now() + d;
  for (;;) {
    check_interrupt();
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, end - now));
  }
}

void block_interrupt_in_this_thread() {
  t_background = true;
  detail::block_interrupt_signal();
}

}  // namespace varkel::console
