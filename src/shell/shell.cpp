#include "shell/shell.hpp"

#include "shell/line_reader.hpp"
#include "shell/splitter.hpp"
#include "shell/tree.hpp"
#include "base/console.hpp"
#include "base/context.hpp"
#include "base/i18n.hpp"
#include "base/secret.hpp"
#include "base/settings.hpp"
#include "base/sw.hpp"

namespace varkel {
namespace {

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

// The answer to a line longer than kMaxLineLength.
constexpr const char* MSG_LINE_TOO_LONG = "The line is too long.";

}  // namespace

bool runs_without_lock(const std::vector<std::string>& words) { return words.size() > 1 && words[0] == "monitor"; }

std::string trim_answer(const std::string& captured, const std::vector<console::DataSpan>& data) {
  if (captured.empty()) return {};
  std::string out;
  for (const console::DataSpan& span : data) out.append(captured, span.begin, span.end - span.begin);
  // The record starts a line of its own, also after data that does not end with one.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  const std::size_t rest = data.empty() ? 0 : data.back().end;
  if (rest == captured.size()) return out;
  const std::size_t brace = captured.find('{', rest);
  out.append(captured, brace == std::string::npos ? rest : brace);
  out.push_back('\n');
  return out;
}

namespace {

// Runs one line: the device lock around it (unless it is a monitor line), its captured output
// written from the record on.
void run_line(CommandTree& tree, const ShellHooks& hooks, const std::string& line) {
  SplitResult split = split_words(line);
  const bool take_lock = split.error || !runs_without_lock(split.words);
  const bool locked = take_lock && (!hooks.acquire_lock || hooks.acquire_lock());
  set_need_clear_dev(!(contains(line, "enrollment-begin") || contains(line, "enrollment-next")));
  console::begin_capture();
  if (take_lock && !locked) {
    console::print_line(SW::with_info(SW::ERR_CUSTOMER, console::MSG_INTERRUPTED).printed());
  } else if (split.error) {
    console::write("Error: " + *split.error + "\n");
  } else {
    tree.run(split.words);
  }
  for (std::string& word : split.words) wipe(word.data(), word.size());  // a PIN among them
  std::vector<console::DataSpan> data;
  std::string captured = console::end_capture(&data);
  std::string answer = trim_answer(captured, data);
  forget_interrupt();
  // The answer goes out while the lock is held, the prompt after it is freed: a plug-monitor
  // event that was waiting for the lock comes between them, on a line of its own.
  if (!answer.empty()) console::write_stdout(answer);
  if (locked && hooks.release_lock) hooks.release_lock();
}

}  // namespace

int run_shell(const ShellHooks& hooks) {
  try {
    apply_settings();
  } catch (...) {
  }
  install_signal_handlers();
  CommandTree tree;
  LineReader reader;
  reader.edit_on_terminal(COMMANDS());
  std::string line;
  ReadStatus status = ReadStatus::Line;
  for (;;) {
    if (status == ReadStatus::TooLong) {
      // Nothing of the line runs; its answer is the refusal.
      console::write_stdout(trim_answer(SW::with_info(SW::ERR_CUSTOMER, _(MSG_LINE_TOO_LONG)).printed() + "\n"));
    } else {
      if (line == "exit") break;
      run_line(tree, hooks, line);
    }
    wipe(line.data(), line.size());  // it may hold a PIN
    line.clear();
    status = reader.next(">>>", line);
    if (status == ReadStatus::End) break;
  }
  if (hooks.on_exit) hooks.on_exit();
  return 0;
}

}  // namespace varkel
