#pragma once
// Tab completion at a terminal: groups, commands, options and choice values from the command
// tree.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command.hpp"

namespace varkel {

struct Completion {
  std::size_t start = 0;                // where the word being completed begins
  std::vector<std::string> candidates;  // what that word may become, in the tree's order
};

// What the last word of `before_cursor` (the line up to the cursor) may become: a group (or
// "exit") as the first word, a command of the group as the second, and after the command an
// option name, or one of the choices of the option just given. A word with a quote or a
// backslash, and a line that cannot be split, get no candidates.
Completion complete(std::string_view before_cursor, const std::vector<GroupSpec>& groups);

// The longest text every candidate begins with.
std::string common_prefix(const std::vector<std::string>& candidates);

}  // namespace varkel
