#include "shell/shell.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "shell/splitter.hpp"
#include "shell/tree.hpp"
#include "base/console.hpp"
#include "base/context.hpp"
#include "base/settings.hpp"
#include "base/sw.hpp"

namespace varkel {
namespace {

volatile std::sig_atomic_t g_sigint = 0;

extern "C" void on_sigint(int) {
  g_sigint = 1;
  console::set_interrupt_requested(true);
}

// Reads standard input line by line, without stdio, so that an interrupt while waiting shows
// as EINTR and any byte (NUL included) can be part of a line.
class LineReader {
 public:
  // The next line without its line end (and a carriage return before it); false at the end of
  // input with nothing left. An interrupt while waiting writes the prompt again.
  bool next(std::string& line) {
    for (;;) {
      size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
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

 private:
  // Waits until standard input is readable. An interrupt that arrives before or during the
  // wait is taken here (the interrupt is blocked except inside ppoll, so none slips between
  // the test and the wait): the prompt is written again and the result is false.
  static bool wait_for_input() {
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

  std::string buffer_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

void install_signal_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a read waiting for a line returns EINTR
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// Forgets an interrupt that came while the line ran: it ended that line, and must not also
// count as an interrupt of the wait for the next one.
void forget_interrupt() {
  g_sigint = 0;
  console::set_interrupt_requested(false);
}

}  // namespace

bool runs_without_lock(const std::vector<std::string>& words) {
  return words.size() > 1 && words[0] == "monitor";
}

std::string trim_answer(const std::string& captured) {
  if (captured.empty()) return {};
  size_t brace = captured.find('{');
  return (brace == std::string::npos ? captured : captured.substr(brace)) + "\n";
}

int run_shell(const ShellHooks& hooks) {
  try {
    apply_settings();
  } catch (...) {
  }
  install_signal_handlers();
  CommandTree tree;
  LineReader reader;
  std::string line;
  for (;;) {
    if (line == "exit") break;
    SplitResult split = split_words(line);
    const bool take_lock = split.error || !runs_without_lock(split.words);
    const bool locked = take_lock && (!hooks.acquire_lock || hooks.acquire_lock());
    set_need_clear_dev(!(contains(line, "enrollment-begin") || contains(line, "enrollment-next")));
    console::begin_capture();
    if (take_lock && !locked) {
      console::print_line(SW::with_info(SW::ERR_CUSTOMER, console::MSG_INTERRUPTED).repr());
    } else if (split.error) {
      console::write("Error: " + *split.error + "\n");
    } else {
      tree.run(split.words);
    }
    std::string answer = trim_answer(console::end_capture());
    forget_interrupt();
    if (!answer.empty()) console::write_stdout(answer);
    if (locked && hooks.release_lock) hooks.release_lock();
    console::write_stdout(">>>");
    if (!reader.next(line)) break;
  }
  if (hooks.on_exit) hooks.on_exit();
  return 0;
}

}  // namespace varkel
