#pragma once
// The shell's terminal: line editing, history and tab completion with libedit, which is loaded
// only when standard input and output are terminals (never for a front-end's pipes, so start-up
// there stays as it is). Without libedit the shell reads its terminal as it reads a pipe.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "shell/line_reader.hpp"

namespace varkel {

class LineEditor {
 public:
  // nullptr when standard input or output is not a terminal, or libedit cannot be loaded.
  static std::unique_ptr<LineEditor> open(const std::vector<GroupSpec>& groups, std::size_t max_line);
  virtual ~LineEditor() = default;

  // Shows the prompt and reads one edited line. An interrupt (Ctrl-C) drops the line being
  // typed and shows the prompt again on a fresh line.
  virtual ReadStatus read(std::string_view prompt, std::string& line) = 0;
};

namespace detail {

enum class Wait { Ready, Interrupted };

// Waits until fd is readable, or the console interrupt comes (then forgotten).
Wait wait_for_input(int fd);

}  // namespace detail
}  // namespace varkel
