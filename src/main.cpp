#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/console.hpp"
#include "base/secret.hpp"
#include "base/value.hpp"
#include "channel/opener.hpp"
#include "commands/monitor.hpp"
#include "shell/process_options.hpp"
#include "shell/shell.hpp"
#include "shell/tree.hpp"

namespace {

// The usage and the options' help, as -h prints them.
std::string help_text() {
  std::string out = std::string(varkel::PROCESS_USAGE) + varkel::PROCESS_SUMMARY;
  for (const auto& o : varkel::PROCESS_OPTIONS) {
    std::string head = std::string("  ") + o.names + (*o.value ? std::string(" ") + o.value : std::string());
    head.resize(std::max<std::size_t>(head.size() + 2, 23), ' ');
    out += head + o.help + "\n";
  }
  return out;
}

// Refuses the process's arguments before the first prompt: a message on standard error, status 2.
int refuse(const std::string& message) {
  std::fputs(("varkel: " + message + "\n" + varkel::PROCESS_USAGE).c_str(), stderr);
  return 2;
}

std::optional<varkel::Notation> notation_or_refuse(std::string_view value, const char* where, int& status) {
  if (auto notation = varkel::notation_named(value)) return notation;
  status = refuse("unknown record notation '" + std::string(value) + "' " + where + " (choose from dict, json)");
  return std::nullopt;
}

// The record notation: "--records NAME" or "--records=NAME" on the command line, else the
// environment's VARKEL_RECORDS (empty or unset: the dictionary notation). Anything else on the
// command line is refused; status receives the exit status then. "-v" and "-h" answer at once
// (status 0) and no shell starts.
std::optional<varkel::Notation> records_notation(int argc, char** argv, int& status) {
  std::optional<varkel::Notation> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    std::string_view value;
    if (arg == "-v" || arg == "--version") {
      std::fputs((std::string(varkel::VERSION_TEXT) + "\n").c_str(), stdout);
      status = 0;
      return std::nullopt;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(help_text().c_str(), stdout);
      status = 0;
      return std::nullopt;
    }
    if (arg == "--records") {
      if (i + 1 >= argc) {
        status = refuse("option '--records' needs a value");
        return std::nullopt;
      }
      value = argv[++i];
    } else if (arg.starts_with("--records=")) {
      value = arg.substr(std::string_view("--records=").size());
    } else {
      status = refuse("unknown option '" + std::string(arg) + "'");
      return std::nullopt;
    }
    chosen = notation_or_refuse(value, "for --records", status);
    if (!chosen) return std::nullopt;
  }
  if (chosen) return chosen;
  const char* env = std::getenv("VARKEL_RECORDS");
  if (env == nullptr || *env == '\0') return varkel::Notation::Dict;
  return notation_or_refuse(env, "in VARKEL_RECORDS", status);
}

}  // namespace

int main(int argc, char** argv) {
  varkel::keep_out_of_core_dumps();  // before anything is read
  int refused = 0;
  const auto notation = records_notation(argc, argv, refused);
  if (!notation) return refused;
  varkel::set_record_notation(*notation);

  varkel::init_shared_objects();
  varkel::ShellHooks hooks;
  hooks.acquire_lock = [] { return varkel::m_lock().acquire([] { return varkel::console::interrupt_requested(); }); };
  hooks.release_lock = [] { varkel::m_lock().release(); };
  bool monitor_ended = true;
  hooks.on_exit = [&monitor_ended] { monitor_ended = varkel::stop_monitor_at_exit(); };
  int status = varkel::run_shell(hooks);
  varkel::retire_shared_objects();
  // A monitor thread still busy with a key must not run into the process's teardown.
  if (!monitor_ended) std::_Exit(status);
  return status;
}
