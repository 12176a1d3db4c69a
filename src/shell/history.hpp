#pragma once
// The history of the lines typed at a terminal (history.cpp: what may be kept; history_posix.cpp:
// the list and its file). A line that gives a PIN, PUK, key, password or other secret is never
// kept, neither in memory nor in the file.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"
#include "shell/tree.hpp"

namespace varkel {

// The most lines the history keeps, in memory and in its file.
inline constexpr std::size_t kHistoryLines = 1000;
// Longer lines are not kept: they are pasted data rather than commands to recall.
inline constexpr std::size_t kHistoryLineMax = 4096;

// True when the line may be kept: it is not empty, not longer than kHistoryLineMax, holds no
// line end or NUL, splits into words, no word gives an option that carries a secret
// (OptionSpec::secret), whether as "--pin X", "--pin=X", "-p X", "-pX" or after grouped flags
// ("-h" among them), and the words parse against the tree (CommandTree::parses; "exit", the
// shell's own line, too). An option the line's command declares counts as declared; any other
// option name (a mistyped command, an option the command lacks) counts as a secret when some
// command of the tree declares an option of that name secret. A line that fails to parse is
// never kept: a mistyped option name may be a secret's.
bool may_keep_in_history(std::string_view line, const std::vector<GroupSpec>& groups, CommandTree& tree);
// The same with a tree made for the call.
bool may_keep_in_history(std::string_view line, const std::vector<GroupSpec>& groups);

// Where the user's history file lives: $XDG_STATE_HOME/varkel/history when XDG_STATE_HOME is an
// absolute path, else $HOME/.local/state/varkel/history; nothing without either.
std::optional<std::string> history_path();

// The lines kept, oldest first, and their file.
class History {
 public:
  // With a path, the file's last lines are loaded and every line kept is appended to it. The
  // file's directory is made (mode 0700) when missing; the file is made with mode 0600, and is
  // used only when it is a regular file owned by the user in a directory of the user's that no
  // one else may write (else the history lives in memory only).
  History(const std::vector<GroupSpec>& groups, std::optional<std::string> path);

  // Keeps the line when may_keep_in_history() allows it and it differs from the last line kept;
  // true when it was kept.
  bool add(const std::string& line);

  const std::deque<std::string>& lines() const { return lines_; }
  // True while the history has a file.
  bool has_file() const { return path_.has_value(); }

 private:
  void load();
  void rewrite();

  const std::vector<GroupSpec>& groups_;
  CommandTree tree_;  // only parses lines
  std::optional<std::string> path_;
  std::deque<std::string> lines_;
  std::size_t file_lines_ = 0;  // lines in the file, as far as this process knows
};

}  // namespace varkel
