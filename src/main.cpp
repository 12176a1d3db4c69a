#include <cstdlib>

#include "channel/opener.hpp"
#include "commands/monitor.hpp"
#include "shell/shell.hpp"
#include "base/console.hpp"

int main() {
  varkel::init_shared_objects();
  varkel::ShellHooks hooks;
  hooks.acquire_lock = [] { return varkel::m_lock().acquire([] { return varkel::console::interrupt_requested(); }); };
  hooks.release_lock = [] { varkel::m_lock().release(); };
  bool monitor_ended = true;
  hooks.on_exit = [&monitor_ended] { monitor_ended = varkel::stop_monitor_at_exit(); };
  int status = varkel::run_shell(hooks);
  // A monitor thread still busy with a key must not run into the process's teardown.
  if (!monitor_ended) std::_Exit(status);
  return status;
}
