#include <windows.h>

#include <algorithm>
#include <string>

#include "base/console_os.hpp"

namespace varkel::console::detail {

namespace {

// Writes everything to a file or pipe; a failure is the reader gone (a closed pipe): nothing
// sensible to do with the text.
void write_bytes(HANDLE out, const char* p, std::size_t left) {
  while (left > 0) {
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(out, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

// How many bytes at the end of text are the start of a UTF-8 sequence that goes on in a later
// write (0 to 3).
std::size_t unfinished_tail(std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

// A console shows text in its own code page, which is seldom UTF-8: the program's UTF-8 goes to it
// as UTF-16 (WriteConsoleW), so names and messages in any script show as they are, without
// changing the console's code page for the programs that share it. A sequence split between two
// writes waits for its end; bytes that are not UTF-8 show as U+FFFD.
void write_console(HANDLE out, std::string_view text) {
  static std::string pending;  // the callers write one at a time (console.cpp's lock)
  std::string whole = pending + std::string(text);
  const std::size_t keep = unfinished_tail(whole);
  pending = whole.substr(whole.size() - keep);
  whole.resize(whole.size() - keep);
  std::size_t off = 0;
  while (off < whole.size()) {
    // Pieces of at most 16 KiB that end on a whole sequence.
    std::size_t n = std::min<std::size_t>(whole.size() - off, 16384);
    if (off + n < whole.size()) n -= unfinished_tail(std::string_view(whole).substr(off, n));
    const int units = ::MultiByteToWideChar(CP_UTF8, 0, whole.data() + off, static_cast<int>(n), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, whole.data() + off, static_cast<int>(n), wide.data(), units);
    const wchar_t* p = wide.data();
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
      DWORD written = 0;
      if (!::WriteConsoleW(out, p, left, &written, nullptr) || written == 0) return;
      p += written;
      left -= written;
    }
    off += n;
  }
}

}  // namespace

void write_stdout_fd(std::string_view text) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;  // no standard output at all
  // The standard output stays what it was at start: asked once.
  static const bool console = [out] {
    DWORD mode = 0;
    return ::GetConsoleMode(out, &mode) != 0;
  }();
  if (console) {
    write_console(out, text);
  } else {
    write_bytes(out, text.data(), text.size());
  }
}

// The console delivers Ctrl-C to a handler on a thread of its own (line_reader_win.cpp), never to
// a thread that is running: there is nothing to keep away from the calling thread.
void block_interrupt_signal() {}

}  // namespace varkel::console::detail
