#pragma once
// Reading the shell's lines from standard input, and the console interrupt (Ctrl-C) around it
// (line_reader_posix.cpp, line_reader_win.cpp).
#include <cstddef>
#include <string>

namespace varkel {

// Reads standard input line by line, without stdio, so that an interrupt while waiting is seen
// and any byte (NUL included) can be part of a line.
class LineReader {
 public:
  // The next line without its line end (and a carriage return before it); false at the end of
  // input with nothing left. An interrupt while waiting writes the prompt again.
  bool next(std::string& line);

 private:
  // Waits until standard input is readable; false when an interrupt came instead.
  static bool wait_for_input();

  std::string buffer_;
  std::size_t start_ = 0;    // where the next line begins in buffer_
  std::size_t scanned_ = 0;  // how far buffer_ is known to hold no line end
  bool eof_ = false;
};

// Routes the console interrupt to the running line (console::interrupt_requested).
void install_signal_handlers();

// Forgets an interrupt that came while the line ran: it ended that line, and must not also
// count as an interrupt of the wait for the next one.
void forget_interrupt();

}  // namespace varkel
