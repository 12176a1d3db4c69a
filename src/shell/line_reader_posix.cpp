// The shell's input on POSIX systems: the wait that lets SIGINT in, the read, and the handler that
// routes SIGINT to the running line.
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/console.hpp"
#include "shell/line_editor.hpp"
#include "shell/line_input.hpp"
#include "shell/line_reader.hpp"

namespace varkel {
namespace {

volatile std::sig_atomic_t g_sigint = 0;

extern "C" void on_sigint(int) {
  g_sigint = 1;
  console::set_interrupt_requested(true);
}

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

InputRead read_input(int fd, char* data, std::size_t size) {
  const ssize_t n = ::read(fd, data, size);
  if (n > 0) return {Input::Data, static_cast<std::size_t>(n)};
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return {Input::Again, 0};
  return {Input::End, 0};
}

bool is_standard_input(int fd) { return fd == STDIN_FILENO; }

}  // namespace detail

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
