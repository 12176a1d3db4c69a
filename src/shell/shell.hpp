#pragma once
// The interactive shell: prompt, read one line, run it, write the trimmed answer.
#include <functional>
#include <string>
#include <vector>

#include "base/console.hpp"

namespace varkel {

struct ShellHooks {
  // The device lock, taken around every line except those of the `monitor` group. False when
  // the wait for it was interrupted (the line then does not run).
  std::function<bool()> acquire_lock;
  std::function<void()> release_lock;
  std::function<void()> on_exit;  // stops what runs in the background (the plug monitor)
};

// What the shell writes for one line's captured output: first a command's data (a file written
// to "-", the spans in data) unchanged, ending with a line end; then the rest from the first
// "{" after the data on when there is one, else all of that rest; empty when nothing was
// captured. The data may hold a "{" without being the record, so the "{" is looked for only
// after it.
std::string trim_answer(const std::string& captured, const std::vector<console::DataSpan>& data = {});

// True for a line that runs without the device lock: a command of the `monitor` group ("monitor"
// alone only prints the group's help and takes the lock like any other line).
bool runs_without_lock(const std::vector<std::string>& words);

// Runs the line loop on standard input and output until "exit" or the end of input.
int run_shell(const ShellHooks& hooks);

}  // namespace varkel
