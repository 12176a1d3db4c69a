#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/console.hpp"
#include "base/secret.hpp"
#include "shell/line_editor.hpp"
#include "shell/line_reader.hpp"

namespace varkel {
namespace {

volatile std::sig_atomic_t g_sigint = 0;

extern "C" void on_sigint(int) {
  g_sigint = 1;
  console::set_interrupt_requested(true);
}

constexpr std::size_t kReadChunk = 65536;
// Room kept for lines after a longer one has gone.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 20;

}  // namespace

namespace detail {

Wait wait_for_input(int fd) {
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  if (!g_sigint) {
    // SIGINT is let in only while poll waits, so one that comes just before is not lost.
    pollfd p{fd, POLLIN, 0};
    sigset_t wait_mask = old;
    sigdelset(&wait_mask, SIGINT);
    ppoll(&p, 1, nullptr, &wait_mask);
  }
  const bool interrupted = g_sigint != 0;
  if (interrupted) {
    g_sigint = 0;
    console::set_interrupt_requested(false);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return interrupted ? Wait::Interrupted : Wait::Ready;
}

}  // namespace detail

LineReader::LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

LineReader::~LineReader() { wipe(buffer_.data(), buffer_.size()); }

void LineReader::edit_on_terminal(const std::vector<GroupSpec>& groups) {
  if (!editor_ && fd_ == STDIN_FILENO) editor_ = LineEditor::open(groups, max_line_);
}

void LineReader::reserve(std::size_t n) {
  if (buffer_.size() + n <= buffer_.capacity()) return;
  std::vector<char> bigger;
  bigger.reserve(std::max(buffer_.capacity() * 2, buffer_.size() + n));
  bigger.assign(buffer_.begin(), buffer_.end());
  wipe(buffer_.data(), buffer_.size());
  buffer_.swap(bigger);
}

void LineReader::compact() {
  if (start_ == 0) return;
  // The lines before start_ were wiped as they were taken; what moves down leaves a copy
  // behind, wiped here.
  const std::size_t rest = buffer_.size() - start_;
  std::memmove(buffer_.data(), buffer_.data() + start_, rest);
  wipe(buffer_.data() + rest, buffer_.size() - rest);
  buffer_.resize(rest);
  scanned_ = scanned_ > start_ ? scanned_ - start_ : 0;
  start_ = 0;
  if (buffer_.capacity() > kKeepCapacity && rest <= kReadChunk) {
    // After a line of many megabytes the shell need not hold their room for the rest of its life.
    std::vector<char> smaller;
    smaller.reserve(2 * kReadChunk);
    smaller.assign(buffer_.begin(), buffer_.end());
    wipe(buffer_.data(), buffer_.size());
    buffer_.swap(smaller);
  }
}

ReadStatus LineReader::next(std::string_view prompt, std::string& line) {
  if (editor_) return editor_->read(prompt, line);
  console::write_stdout(prompt);
  for (;;) {
    char* data = buffer_.data();
    const std::size_t size = buffer_.size();
    const auto* nl =
        size > scanned_ ? static_cast<const char*>(std::memchr(data + scanned_, '\n', size - scanned_)) : nullptr;
    if (nl != nullptr) {
      // Lines are taken from the front by moving start_; the buffer is compacted only when more
      // input is read, so a burst of short lines costs no copying per line.
      const std::size_t at = static_cast<std::size_t>(nl - data);
      std::size_t length = at - start_;
      if (length > 0 && data[at - 1] == '\r') --length;
      const bool too_long = dropping_ || length > max_line_;
      if (!too_long) line.assign(data + start_, length);
      wipe(data + start_, at + 1 - start_);
      start_ = scanned_ = at + 1;
      dropping_ = false;
      return too_long ? ReadStatus::TooLong : ReadStatus::Line;
    }
    scanned_ = size;
    // One byte more than the bound may still be the carriage return of a CR LF.
    if (dropping_ || size - start_ > max_line_ + 1) {
      wipe(data + start_, size - start_);
      start_ = size;
      dropping_ = true;
    }
    compact();
    if (eof_) {
      if (dropping_) {
        dropping_ = false;
        return ReadStatus::TooLong;
      }
      if (buffer_.empty()) return ReadStatus::End;
      const bool too_long = buffer_.size() > max_line_;
      if (!too_long) line.assign(buffer_.data(), buffer_.size());
      wipe(buffer_.data(), buffer_.size());
      buffer_.clear();
      scanned_ = 0;
      return too_long ? ReadStatus::TooLong : ReadStatus::Line;
    }
    if (detail::wait_for_input(fd_) == detail::Wait::Interrupted) {
      console::write_stdout(prompt);
      continue;
    }
    reserve(kReadChunk);
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kReadChunk);
    const ssize_t n = ::read(fd_, buffer_.data() + old, kReadChunk);
    buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) eof_ = true;
  }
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
