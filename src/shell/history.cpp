#include "shell/history.hpp"

#include "base/secret.hpp"
#include "shell/splitter.hpp"

namespace varkel {
namespace {

const OptionSpec* option_named(const std::vector<OptionSpec>& options, std::string_view name) {
  for (const OptionSpec& o : options) {
    if (o.long_name == name || (!o.short_name.empty() && o.short_name == name)) return &o;
  }
  return nullptr;
}

// The command a line names: its first word that names a group, and the next word after it that
// names one of the group's commands (nullptr when there is none).
const CommandSpec* named_command(const std::vector<std::string>& words, const std::vector<GroupSpec>& groups) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (const GroupSpec& g : groups) {
      if (g.name != words[i]) continue;
      for (std::size_t j = i + 1; j < words.size(); ++j) {
        for (const CommandSpec& c : g.commands) {
          if (c.name == words[j]) return &c;
        }
      }
      return nullptr;
    }
  }
  return nullptr;
}

// Whether the option called `name` carries a secret on a line of `command` (nullptr: the line
// names no command).
bool names_secret(std::string_view name, const CommandSpec* command, const std::vector<GroupSpec>& groups) {
  if (command != nullptr) {
    if (const OptionSpec* o = option_named(command->options, name)) return o->secret;
  }
  for (const GroupSpec& g : groups) {
    for (const CommandSpec& c : g.commands) {
      const OptionSpec* o = option_named(c.options, name);
      if (o != nullptr && o->secret) return true;
    }
  }
  return false;
}

// Whether the word gives a secret option as the parser reads it: "--name" and "--name=value";
// "-x", "-xvalue" and flags grouped ahead of it ("-fx", "-fxvalue").
bool gives_secret(const std::string& word, const CommandSpec* command, const std::vector<GroupSpec>& groups) {
  if (word.size() < 2 || word[0] != '-' || word == "--") return false;
  if (word[1] == '-') return names_secret(std::string_view(word).substr(0, word.find('=')), command, groups);
  for (std::size_t i = 1; i < word.size(); ++i) {
    const std::string name{'-', word[i]};
    if (names_secret(name, command, groups)) return true;
    if (name == "-h") continue;  // the help flag, which every command has
    const OptionSpec* o = command != nullptr ? option_named(command->options, name) : nullptr;
    if (o == nullptr || o->kind != OptionKind::Flag) return false;  // the rest is a value, or unknown
  }
  return false;
}

}  // namespace

bool may_keep_in_history(std::string_view line, const std::vector<GroupSpec>& groups, CommandTree& tree) {
  if (line.empty() || line.size() > kHistoryLineMax) return false;
  if (line.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  SplitResult split = split_words(line);
  struct Wipe {
    std::vector<std::string>& words;
    ~Wipe() {
      for (std::string& w : words) wipe(w.data(), w.size());
    }
  } wipe_words{split.words};  // they may hold the secret
  if (split.error) return false;
  const CommandSpec* command = named_command(split.words, groups);
  for (const std::string& word : split.words) {
    if (gives_secret(word, command, groups)) return false;
  }
  return line == "exit" || tree.parses(split.words);
}

bool may_keep_in_history(std::string_view line, const std::vector<GroupSpec>& groups) {
  CommandTree tree(groups);
  return may_keep_in_history(line, groups, tree);
}

}  // namespace varkel
