#pragma once
// The process's one standard output. While a command line runs, everything written here is
// captured for that line (the shell trims and prints it when the line ends); between lines,
// writes (plug-monitor events) go straight to standard output. Safe to call from any thread.
#include <string>
#include <string_view>

namespace varkel::console {

// Appends text to the running line's capture, or writes it to standard output and flushes.
void write(std::string_view text);

// Writes text followed by a line end, as one piece.
void print_line(std::string_view text);

// A prompt for a value: commands never read the shell's input, so the prompt text goes to the
// output and the answer is always empty.
std::string prompt(std::string_view text);

// Starts capturing (called by the shell when a line starts).
void begin_capture();

// Stops capturing and returns what was captured.
std::string end_capture();

// Writes straight to standard output (the shell's own prompt and answers) and flushes.
void write_stdout(std::string_view text);

// Set by the console interrupt (Ctrl-C); long operations may poll it to cancel.
bool interrupt_requested();
void set_interrupt_requested(bool value);

// Keeps the console interrupt away from the calling thread (background threads call it first,
// so that Ctrl-C always reaches the shell's own thread).
void block_interrupt_in_this_thread();

}  // namespace varkel::console
