#pragma once
// The floor of the shell benchmarks: a bare program that prints the prompt, then answers each
// line of its standard input with the version text and the prompt. `around_answer`, when given,
// is called with true before each answer and false after it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <string>

namespace varkel::test {

inline int answer_lines_as_a_floor(const std::function<void(bool)>& around_answer = {}) {
  static const char answer[] = " NORVANE Manager (varkel) version: 1.0.22.0509 \n\n";
  auto out = [](const char* text, std::size_t n) {
    while (n > 0) {
      const ssize_t w = write(STDOUT_FILENO, text, n);
      if (w <= 0) return;
      text += w;
      n -= static_cast<std::size_t>(w);
    }
  };
  out(">>>", 3);
  char buf[65536];
  ssize_t n;
  while ((n = read(STDIN_FILENO, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') continue;
      if (around_answer) around_answer(true);
      out(answer, sizeof answer - 1);
      if (around_answer) around_answer(false);
      out(">>>", 3);
    }
  }
  return 0;
}

// The floor with the bare exchanges a line needs: the device lock taken around each answer, as
// the shell takes it (a record lock on a private shared-memory object).
inline int answer_lines_around_a_lock_as_a_floor() {
  const std::string name = "/varkel-bench-floor." + std::to_string(getpid());
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  shm_unlink(name.c_str());
  return answer_lines_as_a_floor([fd](bool take) {
    struct flock fl {};
    fl.l_type = take ? F_WRLCK : F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    fcntl(fd, F_SETLK, &fl);
  });
}

}  // namespace varkel::test
