#include "shell/completion.hpp"

#include <algorithm>
#include <cctype>

#include "shell/splitter.hpp"

namespace varkel {
namespace {

bool starts_with(std::string_view text, std::string_view prefix, bool ignore_case) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (ignore_case ? std::toupper(a) != std::toupper(b) : a != b) return false;
  }
  return true;
}

const GroupSpec* group_named(const std::vector<GroupSpec>& groups, const std::string& name) {
  for (const GroupSpec& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

const CommandSpec* command_named(const GroupSpec& group, const std::string& name) {
  for (const CommandSpec& c : group.commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The option a word gives on its own, waiting for its value in the next word ("-p", "--pin").
const OptionSpec* option_awaiting_value(const CommandSpec& command, const std::string& word) {
  for (const OptionSpec& o : command.options) {
    if (o.kind != OptionKind::Flag && (word == o.long_name || (!o.short_name.empty() && word == o.short_name))) {
      return &o;
    }
  }
  return nullptr;
}

void add_help(std::vector<std::string>& names) {
  names.emplace_back("-h");
  names.emplace_back("--help");
}

}  // namespace

Completion complete(std::string_view before_cursor, const std::vector<GroupSpec>& groups) {
  Completion result;
  const std::size_t blank = before_cursor.find_last_of(" \t");
  result.start = blank == std::string_view::npos ? 0 : blank + 1;
  const std::string_view partial = before_cursor.substr(result.start);
  if (partial.find_first_of("'\"\\") != std::string_view::npos) return result;
  const SplitResult done = split_words(before_cursor.substr(0, result.start));
  if (done.error) return result;
  const std::vector<std::string>& words = done.words;
  const bool option_wanted = partial.empty() || partial[0] == '-';

  std::vector<std::string> names;
  bool ignore_case = false;
  if (words.empty()) {
    if (partial.empty() || partial[0] != '-') {
      for (const GroupSpec& g : groups) names.push_back(g.name);
      names.emplace_back("exit");
    } else {
      names = {"-v", "--version"};
      add_help(names);
    }
  } else if (const GroupSpec* group = group_named(groups, words[0])) {
    if (words.size() == 1) {
      if (partial.empty() || partial[0] != '-') {
        for (const CommandSpec& c : group->commands) names.push_back(c.name);
      } else {
        add_help(names);
      }
    } else if (const CommandSpec* command = command_named(*group, words[1])) {
      const OptionSpec* awaiting = words.size() > 2 ? option_awaiting_value(*command, words.back()) : nullptr;
      if (awaiting != nullptr) {
        if (awaiting->choice) names = awaiting->choice->choices();
        ignore_case = true;  // choices are accepted in any case
      } else if (option_wanted) {
        for (const OptionSpec& o : command->options) {
          if (!o.short_name.empty()) names.push_back(o.short_name);
          names.push_back(o.long_name);
        }
        add_help(names);
      }
    }
  }
  for (const std::string& name : names) {
    if (starts_with(name, partial, ignore_case) &&
        std::find(result.candidates.begin(), result.candidates.end(), name) == result.candidates.end()) {
      result.candidates.push_back(name);
    }
  }
  return result;
}

std::string common_prefix(const std::vector<std::string>& candidates) {
  if (candidates.empty()) return {};
  std::string prefix = candidates.front();
  for (const std::string& c : candidates) {
    std::size_t n = 0;
    while (n < prefix.size() && n < c.size() && prefix[n] == c[n]) ++n;
    prefix.resize(n);
  }
  return prefix;
}

}  // namespace varkel
