#include "channel/opener.hpp"
#include "commands/command.hpp"
#include "shell/app/shell.hpp"

int main() {
  varkel::init_shared_objects();
  varkel::install_device_resolution();
  varkel::ShellHooks hooks;
  hooks.acquire_lock = [] { varkel::m_lock().acquire(); };
  hooks.release_lock = [] { varkel::m_lock().release(); };
  return varkel::run_shell(hooks);
}
