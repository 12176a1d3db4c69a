#include "shell/app/shell.hpp"

int main() {
  varkel::ShellHooks hooks;
  return varkel::run_shell(hooks);
}
