#pragma once
// A virtual key process and a varkel shell that talks to it, for end-to-end tests of the
// command groups. Skips when varkel-vkey is not built.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/vkey_process.hpp"

namespace varkel::test {

class VkeyShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HAVE_VKEY) GTEST_SKIP() << "varkel-vkey is not built";
  }

  // Starts the virtual key with the profiles and a shell that talks to it, past its first prompt.
  void start(const std::vector<std::string>& profiles) {
    vkey_ = std::make_unique<VkeyProcess>(profiles);
    started_ = std::chrono::steady_clock::now();
    new_shell();
  }
  std::string run(const std::string& line) { return shell_->run(line); }
  // The channel objects remember the key they found until a transport switch or the plug
  // monitor makes them forget it: after plugging keys in or out, a new shell finds them.
  void new_shell() {
    shell_ = std::make_unique<ShellProcess>(vkey_->env());
    shell_->read_answer();
  }

  std::unique_ptr<VkeyProcess> vkey_;
  std::unique_ptr<ShellProcess> shell_;
  // When the key started: its power-up, for what the key allows only in the first seconds.
  std::chrono::steady_clock::time_point started_;
};

}  // namespace varkel::test
