#pragma once
// What the console needs of the operating system (console_posix.cpp, console_win.cpp).
#include <string_view>

namespace varkel::console::detail {

// Writes all of text to the process's standard output; gives up quietly when the reader went.
void write_stdout_fd(std::string_view text);

// Keeps the console interrupt signal away from the calling thread.
void block_interrupt_signal();

}  // namespace varkel::console::detail
