#include "shell/shell.hpp"

#include "shell/line_reader.hpp"
#include "shell/splitter.hpp"
#include "shell/tree.hpp"
#include "base/console.hpp"
#include "base/context.hpp"
#include "base/settings.hpp"
#include "base/sw.hpp"

namespace varkel {
namespace {

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

}  // namespace

bool runs_without_lock(const std::vector<std::string>& words) { return words.size() > 1 && words[0] == "monitor"; }

std::string trim_answer(const std::string& captured, std::size_t search_from) {
  if (captured.empty()) return {};
  size_t brace = captured.find('{', search_from);
  return (brace == std::string::npos ? captured : captured.substr(brace)) + "\n";
}

int run_shell(const ShellHooks& hooks) {
  try {
    apply_settings();
  } catch (...) {
  }
  install_signal_handlers();
  CommandTree tree;
  LineReader reader;
  std::string line;
  for (;;) {
    if (line == "exit") break;
    SplitResult split = split_words(line);
    const bool take_lock = split.error || !runs_without_lock(split.words);
    const bool locked = take_lock && (!hooks.acquire_lock || hooks.acquire_lock());
    set_need_clear_dev(!(contains(line, "enrollment-begin") || contains(line, "enrollment-next")));
    console::begin_capture();
    if (take_lock && !locked) {
      console::print_line(SW::with_info(SW::ERR_CUSTOMER, console::MSG_INTERRUPTED).repr());
    } else if (split.error) {
      console::write("Error: " + *split.error + "\n");
    } else {
      tree.run(split.words);
    }
    std::size_t data_end = 0;
    std::string captured = console::end_capture(&data_end);
    std::string answer = trim_answer(captured, data_end);
    forget_interrupt();
    // The answer goes out while the lock is held, the prompt after it is freed: a plug-monitor
    // event that was waiting for the lock comes between them, on a line of its own.
    if (!answer.empty()) console::write_stdout(answer);
    if (locked && hooks.release_lock) hooks.release_lock();
    console::write_stdout(">>>");
    if (!reader.next(line)) break;
  }
  if (hooks.on_exit) hooks.on_exit();
  return 0;
}

}  // namespace varkel
