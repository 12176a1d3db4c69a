#pragma once
// The process's one standard output. While a command line runs, everything written here is
// captured for that line (the shell trims and prints it when the line ends); between lines,
// writes (plug-monitor events) go straight to standard output. Safe to call from any thread.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace varkel::console {

// Appends text to the running line's capture, or writes it to standard output and flushes.
void write(std::string_view text);

// Writes text followed by a line end, as one piece.
void print_line(std::string_view text);

// A prompt for a value: commands never read the shell's input, so the prompt text goes to the
// output and the answer is always empty.
std::string prompt(std::string_view text);

// Writes a command's data (a key or certificate written to "-"): it goes where write() goes, and
// the capture remembers where it lies (see end_capture), so the shell hands it on whole and
// data that happens to hold a "{" never passes for the start of the line's record.
void write_data(std::string_view bytes);

// Where a command's data lies in a capture: bytes [begin, end).
struct DataSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Starts capturing (called by the shell when a line starts).
void begin_capture();

// Stops capturing and returns what was captured, data included; data (when given) receives
// where the write_data bytes lie in it, in order (adjacent writes as one span).
std::string end_capture(std::vector<DataSpan>* data = nullptr);

// Writes straight to standard output (the shell's own prompt and answers) and flushes.
void write_stdout(std::string_view text);

// Raised when the user interrupts (Ctrl-C) the running command line. On purpose not a
// std::exception: the "any failure" handlers on its way up (retries, fallbacks) must let it
// pass; the command tree turns it into the line's one record.
struct Interrupted {};

// The INFO of that record.
inline constexpr const char* MSG_INTERRUPTED = "The operation was interrupted (Ctrl-C).";

// True when the console interrupt (Ctrl-C) came during the running line and the calling thread
// is the shell's own: background threads never see it.
bool interrupt_requested();
void set_interrupt_requested(bool value);

// Throws Interrupted when interrupt_requested().
void check_interrupt();

// Sleeps for d, noticing an interrupt within 50 ms (then throws Interrupted).
void interruptible_sleep(std::chrono::milliseconds d);

// Keeps the console interrupt away from the calling thread (background threads call it first,
// so that Ctrl-C always reaches the shell's own thread, and interrupt_requested() stays false
// for them).
void block_interrupt_in_this_thread();

}  // namespace varkel::console
