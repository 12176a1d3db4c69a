#pragma once
// Reading the shell's lines from standard input, and the console interrupt (Ctrl-C) around it
// (line_reader.cpp, over the system's waits and reads in line_reader_posix.cpp and
// line_reader_win.cpp; at a terminal, line_editor_posix.cpp).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varkel {

struct GroupSpec;

// The longest line the shell takes, without its line end: far above any command (the longest is
// a raw APDU of a few kilobytes), and a bound on what one line may make the shell hold.
inline constexpr std::size_t kMaxLineLength = std::size_t{16} * 1024 * 1024;

enum class ReadStatus {
  Line,     // a line was read
  TooLong,  // a line longer than the bound came; its bytes up to its line end were dropped
  End,      // the end of input, with nothing left
};

class LineEditor;

// Reads standard input line by line. On a pipe (what a front-end uses) it reads without stdio,
// so that an interrupt while waiting is seen and any byte (NUL included) can be part of a line;
// at a terminal, edit_on_terminal() hands the reading to the line editor.
class LineReader {
 public:
  explicit LineReader(int fd = 0, std::size_t max_line = kMaxLineLength);
  ~LineReader();  // wipes what it still holds
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // When standard input and output are terminals and libedit can be loaded, lines are read from
  // then on with line editing, history (of the lines may_keep_in_history() allows) and tab
  // completion over the groups; otherwise nothing changes.
  void edit_on_terminal(const std::vector<GroupSpec>& groups);

  // Writes the prompt and reads the next line without its line end (and a carriage return
  // before it). The bytes read are wiped from the reader's buffer as the line is taken. An
  // interrupt while waiting writes the prompt again.
  ReadStatus next(std::string_view prompt, std::string& line);

 private:
  // Makes room for n more bytes; a buffer that has to move is wiped first.
  void reserve(std::size_t n);
  // Wipes and drops the bytes before start_.
  void compact();

  int fd_;
  std::size_t max_line_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;    // where the next line begins in buffer_
  std::size_t scanned_ = 0;  // how far buffer_ is known to hold no line end
  bool eof_ = false;
  bool dropping_ = false;  // inside a line that is too long, until its line end
  std::unique_ptr<LineEditor> editor_;
};

// Routes the console interrupt to the running line (console::interrupt_requested).
void install_signal_handlers();

// Forgets an interrupt that came while the line ran: it ended that line, and must not also
// count as an interrupt of the wait for the next one.
void forget_interrupt();

}  // namespace varkel
