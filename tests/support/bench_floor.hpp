#pragma once
// The floor of the shell benchmarks: a bare program that prints the prompt, then answers each
// line of its standard input with the version text and the prompt. `around_answer`, when given,
// is called with true before each answer and false after it (the shell benchmark takes a device
// lock there, as the shell does).
#include <unistd.h>

#include <cstddef>
#include <functional>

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

}  // namespace varkel::test
