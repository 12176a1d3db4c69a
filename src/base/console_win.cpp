#include <windows.h>

#include "base/console_os.hpp"

namespace varkel::console::detail {

void write_stdout_fd(std::string_view text) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;  // no standard output at all
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    // A failure is the reader gone (a closed pipe) or a lost console: nothing sensible to do with
    // the text.
    if (!::WriteFile(out, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

// The console delivers Ctrl-C to a handler on a thread of its own (line_reader_win.cpp), never to
// a thread that is running: there is nothing to keep away from the calling thread.
void block_interrupt_signal() {}

}  // namespace varkel::console::detail
