#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/console_os.hpp"

namespace varkel::console::detail {

void write_stdout_fd(std::string_view text) {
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

void block_interrupt_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace varkel::console::detail
