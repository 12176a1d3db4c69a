#include "base/console.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <pthread.h>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace varkel::console {
namespace {

std::mutex g_mutex;
bool g_capturing = false;
std::string g_capture;
std::atomic<bool> g_interrupt{false};
thread_local bool t_background = false;

void write_fd_locked(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the reader went away; nothing sensible to do with the text
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void write(std::string_view text) {
  std::lock_guard<std::mutex> guard(g_mutex);
  if (g_capturing) {
    g_capture.append(text);
  } else {
    write_fd_locked(text);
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
}

std::string end_capture() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_capturing = false;
  std::string out;
  out.swap(g_capture);
  return out;
}

void write_stdout(std::string_view text) {
  std::lock_guard<std::mutex> guard(g_mutex);
  write_fd_locked(text);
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
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace varkel::console
