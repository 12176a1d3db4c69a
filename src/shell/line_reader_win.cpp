// The shell's input on Windows: standard input (the front-end's pipe, or the console) read with
// ReadFile, and the console's Ctrl-C, which reaches a handler on a thread of its own.
//
// A pipe cannot be waited for, and a ReadFile that waits on one cannot be relied on to end
// early (CancelSynchronousIo does not reach every kind of handle), so each input is read by a
// thread of its own, one chunk when the shell asks for one. The shell's thread waits for that
// chunk or for the handler's event, whichever comes first; a read the interrupt overtook stays on
// its way and gives the next chunk.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/console.hpp"
#include "base/secret.hpp"
#include "shell/line_editor.hpp"
#include "shell/line_input.hpp"
#include "shell/line_reader.hpp"

// After the project's headers: <windows.h> defines `interface`, a word they use.
#include <windows.h>
// After windows.h:
#include <io.h>

namespace varkel {
namespace {

using detail::Input;
using detail::InputRead;

// A Ctrl-C that the wait for a line has not seen yet, and the event that wakes that wait.
std::atomic<bool> g_interrupt{false};
HANDLE g_interrupt_event = nullptr;  // auto-reset; made by install_signal_handlers

// How long a read that the console ended for Ctrl-C waits for the handler to flag it.
constexpr DWORD kHandlerPatience = 1000;  // ms

BOOL WINAPI on_console_event(DWORD event) {
  // Ctrl-Break, the console's closing, logging off and shutting down keep their default: the
  // process ends.
  if (event != CTRL_C_EVENT) return FALSE;
  // The running line's flag first: whoever sees g_interrupt also finds the flag set, and clearing
  // both leaves neither behind.
  console::set_interrupt_requested(true);
  g_interrupt.store(true);
  if (g_interrupt_event != nullptr) ::SetEvent(g_interrupt_event);
  return TRUE;  // handled: Ctrl-C never ends the shell
}

HANDLE input_handle(int fd) {
  if (fd == 0) return ::GetStdHandle(STD_INPUT_HANDLE);
  const std::intptr_t h = ::_get_osfhandle(fd);
  return h == -1 || h == -2 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(h);
}

// Reads one input on a thread of its own, a chunk at a time when asked. Made once per input and
// kept for the life of the process (its thread may be waiting in ReadFile when the process ends).
class InputThread {
 public:
  explicit InputThread(HANDLE in)
      : in_(in),
        asked_(::CreateEventA(nullptr, FALSE, FALSE, nullptr)),
        done_(::CreateEventA(nullptr, FALSE, FALSE, nullptr)) {
    if (asked_ == nullptr || done_ == nullptr) {
      over_ = true;
      return;
    }
    std::thread([this] { run(); }).detach();
  }

  InputRead read(char* data, std::size_t size) {
    if (over_) return {Input::End, 0};
    if (!on_its_way_) {
      want_ = static_cast<DWORD>(std::min(size, buffer_.size()));
      on_its_way_ = true;
      overtaken_ = false;
      ::SetEvent(asked_);
    }
    for (;;) {
      if (g_interrupt.load()) {
        overtaken_ = true;
        return {Input::Again, 0};
      }
      const HANDLE waits[2] = {done_, g_interrupt_event};
      const DWORD r = ::WaitForMultipleObjects(g_interrupt_event != nullptr ? 2 : 1, waits, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0) break;
      if (r != WAIT_OBJECT_0 + 1) {
        over_ = true;
        return {Input::End, 0};
      }
    }
    on_its_way_ = false;
    // The thread wrote the result before it set done_, and waits for the next ask.
    if (ok_ && got_ > 0) {
      std::memcpy(data, buffer_.data(), got_);
      wipe(buffer_.data(), got_);  // the line may hold a PIN
      return {Input::Data, got_};
    }
    if (error_ == ERROR_OPERATION_ABORTED) {
      // The console ends a read for Ctrl-C (a read of nothing that succeeds) and calls the
      // handler on another thread. Unless the wait has seen that interrupt already, the handler
      // may not have run yet: give it the time to flag it, so that the wait writes the prompt
      // again.
      const auto until = ::GetTickCount64() + kHandlerPatience;
      while (!overtaken_ && !g_interrupt.load() && ::GetTickCount64() < until) ::Sleep(10);
      return {Input::Again, 0};
    }
    // Nothing read (the writer closed a pipe, the end of a file, Ctrl-Z at the console) or a
    // failure (a broken pipe): the input is over.
    over_ = true;
    return {Input::End, 0};
  }

 private:
  void run() {
    DWORD mode = 0;
    const bool console = ::GetConsoleMode(in_, &mode) != 0;
    for (;;) {
      ::WaitForSingleObject(asked_, INFINITE);
      got_ = 0;
      ::SetLastError(ERROR_SUCCESS);
      ok_ = console ? read_console() : ::ReadFile(in_, buffer_.data(), want_, &got_, nullptr);
      error_ = ::GetLastError();
      const bool over = !(ok_ && got_ > 0) && error_ != ERROR_OPERATION_ABORTED;
      ::SetEvent(done_);
      if (over) return;
    }
  }

  // A console gives its text in its own code page to ReadFile, which is seldom UTF-8: what is
  // typed is read as UTF-16 (ReadConsoleW) and handed on as UTF-8, so that a PIN or name in any
  // script reaches the key as the same bytes as elsewhere. A pair of surrogates split between
  // two reads waits for its second half. Ctrl-Z at the start of a line is the end of the input,
  // as ReadFile has it.
  BOOL read_console() {
    std::wstring wide(std::max<DWORD>(want_ / 3, 2), L'\0');
    struct Wipe {
      std::wstring& w;
      ~Wipe() { wipe(reinterpret_cast<char*>(w.data()), w.size() * sizeof(wchar_t)); }  // it may hold a PIN
    } wipe_wide{wide};
    std::size_t have = 0;
    if (high_surrogate_ != 0) wide[have++] = high_surrogate_;
    high_surrogate_ = 0;
    while (have == 0 || (have == 1 && wide[0] >= 0xD800 && wide[0] <= 0xDBFF)) {
      DWORD units = 0;
      if (!::ReadConsoleW(in_, wide.data() + have, static_cast<DWORD>(wide.size() - have), &units, nullptr)) {
        return FALSE;
      }
      if (units == 0) {
        high_surrogate_ = have != 0 ? wide[0] : 0;
        return TRUE;  // nothing: an interrupted read (the error says so)
      }
      have += units;
    }
    if (wide[have - 1] >= 0xD800 && wide[have - 1] <= 0xDBFF) high_surrogate_ = wide[--have];
    if (wide[0] == 0x1A) {
      ::SetLastError(ERROR_SUCCESS);
      return TRUE;  // nothing read: the end of the input
    }
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(have), buffer_.data(),
                                        static_cast<int>(want_), nullptr, nullptr);
    got_ = n > 0 ? static_cast<DWORD>(n) : 0;
    return n > 0;
  }

  HANDLE in_;
  HANDLE asked_;
  HANDLE done_;
  std::vector<char> buffer_ = std::vector<char>(65536);
  // The shell's thread's own:
  bool on_its_way_ = false;
  bool overtaken_ = false;  // an interrupt ended a wait for the read on its way
  bool over_ = false;
  DWORD want_ = 0;  // set before asked_, read by the reading thread after it
  // Set by the reading thread before done_, read by the shell's thread after it:
  BOOL ok_ = FALSE;
  DWORD got_ = 0;
  DWORD error_ = ERROR_SUCCESS;
  wchar_t high_surrogate_ = 0;  // the reading thread's own
};

InputThread& input_thread(HANDLE in) {
  static std::mutex m;
  static std::vector<std::pair<HANDLE, InputThread*>> threads;
  std::lock_guard lk(m);
  for (const auto& [handle, thread] : threads) {
    if (handle == in) return *thread;
  }
  threads.emplace_back(in, new InputThread(in));
  return *threads.back().second;
}

}  // namespace

namespace detail {

// The read waits (read_input), together with the handler's event; here only an interrupt that
// came before is taken.
Wait wait_for_input(int) {
  if (!g_interrupt.exchange(false)) return Wait::Ready;
  console::set_interrupt_requested(false);
  return Wait::Interrupted;
}

InputRead read_input(int fd, char* data, std::size_t size) {
  const HANDLE in = input_handle(fd);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return {Input::End, 0};
  return input_thread(in).read(data, size);
}

bool is_standard_input(int fd) { return fd == 0; }

}  // namespace detail

void install_signal_handlers() {
  if (g_interrupt_event == nullptr) g_interrupt_event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // A process started with Ctrl-C ignored (as a front-end's new process group is) takes it
  // again, as the POSIX shell sets its own SIGINT handler whatever it inherited.
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

void forget_interrupt() {
  g_interrupt.store(false);
  console::set_interrupt_requested(false);
}

}  // namespace varkel
