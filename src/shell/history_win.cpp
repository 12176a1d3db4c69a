// Windows keeps no history file (there is no line editor to recall lines yet): a History lives
// in memory only, under the same rule of what may be kept.
#include "shell/history.hpp"

namespace varkel {

std::optional<std::string> history_path() { return std::nullopt; }

History::History(const std::vector<GroupSpec>& groups, std::optional<std::string>) : groups_(groups), tree_(groups) {}

bool History::add(const std::string& line) {
  if (!may_keep_in_history(line, groups_, tree_) || (!lines_.empty() && lines_.back() == line)) return false;
  lines_.push_back(line);
  if (lines_.size() > kHistoryLines) lines_.pop_front();
  return true;
}

}  // namespace varkel
