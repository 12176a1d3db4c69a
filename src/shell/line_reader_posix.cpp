#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/console.hpp"
#include "shell/line_reader.hpp"

namespace varkel {
namespace {

volatile std::sig_atomic_t g_sigint = 0;

extern "C" void on_sigint(int) {
  g_sigint = 1;
  console::set_interrupt_requested(true);
}

}  // namespace

bool LineReader::next(std::string& line) {
  for (;;) {
    size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      // Lines are taken from the front by moving `start_`; the buffer is compacted only when
      // more input is read, so a burst of short lines costs no copying per line.
      line.assign(buffer_, start_, nl - start_);
      start_ = scanned_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    buffer_.erase(0, start_);
    start_ = 0;
    scanned_ = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) return false;
      line.swap(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return true;
    }
    if (!wait_for_input()) continue;  // interrupted: the prompt was written again
    char chunk[65536];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      eof_ = true;
    }
  }
}

bool LineReader::wait_for_input() {
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  bool interrupted = false;
  if (!g_sigint) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    sigset_t wait_mask = old;
    sigdelset(&wait_mask, SIGINT);
    ppoll(&p, 1, nullptr, &wait_mask);
  }
  if (g_sigint) {
    g_sigint = 0;
    console::set_interrupt_requested(false);
    console::write_stdout(">>>");
    interrupted = true;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return !interrupted;
}

void install_signal_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a read waiting for a line returns EINTR
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

void forget_interrupt() {
  g_sigint = 0;
  console::set_interrupt_requested(false);
}

}  // namespace varkel
