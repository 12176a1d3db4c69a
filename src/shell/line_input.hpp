#pragma once
// What the line reader (line_reader.cpp) needs of the operating system besides
// detail::wait_for_input (line_editor.hpp): line_reader_posix.cpp, line_reader_win.cpp.
#include <cstddef>

namespace varkel::detail {

enum class Input {
  Data,   // bytes were read
  Again,  // nothing was read, and the input goes on (an interrupted read): wait and read again
  End,    // the end of input, or an input that cannot be read any more
};

struct InputRead {
  Input status;
  std::size_t bytes;  // how many were read (0 unless Data)
};

// Reads what fd has, at most size bytes into data; called after wait_for_input said Ready. Where
// the wait cannot see that input is there, the read waits itself, and an interrupt ends that wait
// with Again.
InputRead read_input(int fd, char* data, std::size_t size);

// True when fd is the process's standard input, the only input the line editor can take over.
bool is_standard_input(int fd);

}  // namespace varkel::detail
