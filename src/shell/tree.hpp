#pragma once
// The command tree: parses one line's words, prints help, version and usage errors, and runs
// the chosen command with a fresh context object.
#include <memory>
#include <string>
#include <vector>

#include "commands/command.hpp"

namespace varkel {

inline constexpr const char* VERSION_TEXT = " NORVANE Manager (varkel) version: 1.0.22.0509 ";

class CommandTree {
 public:
  // The groups must outlive the tree.
  explicit CommandTree(const std::vector<GroupSpec>& groups = COMMANDS());
  ~CommandTree();
  CommandTree(const CommandTree&) = delete;
  CommandTree& operator=(const CommandTree&) = delete;

  // Runs one line. Everything it prints goes to the console (captured by the shell).
  void run(const std::vector<std::string>& words);

  // Whether the line's words parse: they name a command (or ask for help or the version) with
  // options it has, values they accept and the arguments it takes. Nothing is run, printed or
  // read: an input file's path is not opened.
  bool parses(const std::vector<std::string>& words);

  // The help text of the root, a group ("fido") or a command ("fido info").
  std::string help(const std::vector<std::string>& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varkel
