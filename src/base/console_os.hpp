#pragma once
// What the console needs of the operating system (console_posix.cpp, console_win.cpp).
#include <string_view>

namespace varkel::console::detail {

// Writes all of text to the process's standard output; gives up quietly when the reader went.
void write_stdout_fd(std::string_view text);

// Marks the calling thread as a background one and keeps the console interrupt away from it.
void enter_background_thread();
bool in_background_thread();

}  // namespace varkel::console::detail
