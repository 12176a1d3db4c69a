#pragma once
// The interactive shell: prompt, read one line, run it, write the trimmed answer.
#include <functional>
#include <string>

namespace varkel {

struct ShellHooks {
  std::function<void()> acquire_lock;  // the device lock, taken around every line without "monitor "
  std::function<void()> release_lock;
  std::function<void()> on_exit;       // stops what runs in the background (the plug monitor)
};

// What the shell writes for one line's captured output: from the first "{" on when there is
// one, else all of it; empty when nothing was captured.
std::string trim_answer(const std::string& captured);

// Runs the line loop on standard input and output until "exit" or the end of input.
int run_shell(const ShellHooks& hooks);

}  // namespace varkel
