#include <gtest/gtest.h>

#include "commands/command.hpp"
#include "shell/completion.hpp"

namespace varkel {
namespace {

using Names = std::vector<std::string>;

OptionSpec option(std::string short_name, std::string long_name, OptionKind kind = OptionKind::Text) {
  OptionSpec o;
  o.short_name = std::move(short_name);
  o.long_name = std::move(long_name);
  o.kind = kind;
  return o;
}

std::vector<GroupSpec> fixture_tree() {
  OptionSpec policy = option("", "--policy", OptionKind::Choice);
  policy.choice = UpperCaseChoice({"ONCE", "ALWAYS", "NEVER"});
  GroupSpec keys;
  keys.name = "keys";
  keys.commands = {
      {"set-pin", "", {secret(option("-p", "--pin")), policy}, {}},
      {"set-name", "", {option("-n", "--name")}, {}},
  };
  GroupSpec kernel;
  kernel.name = "kernel";
  return {keys, kernel};
}

TEST(Completion, GroupsCommandsOptionsAndChoices) {
  const auto tree = fixture_tree();
  struct Case {
    const char* before_cursor;
    std::size_t start;
    Names candidates;
  };
  const Case cases[] = {
      {"", 0, {"keys", "kernel", "exit"}},
      {"k", 0, {"keys", "kernel"}},
      {"ke", 0, {"keys", "kernel"}},
      {"key", 0, {"keys"}},
      {"e", 0, {"exit"}},
      {"--v", 0, {"--version"}},
      {"keys ", 5, {"set-pin", "set-name"}},
      {"keys  set-n", 6, {"set-name"}},
      {"keys -", 5, {"-h", "--help"}},
      {"keys set-pin --p", 13, {"--pin", "--policy"}},
      {"keys set-pin --pi", 13, {"--pin"}},
      {"keys set-pin -", 13, {"-p", "--pin", "--policy", "-h", "--help"}},
      {"keys set-pin ", 13, {"-p", "--pin", "--policy", "-h", "--help"}},
      {"keys set-pin --policy ", 22, {"ONCE", "ALWAYS", "NEVER"}},
      {"keys set-pin --policy al", 22, {"ALWAYS"}},  // choices in any case
      {"keys set-pin -p ", 16, {}},                  // a PIN is not guessed
      {"keys set-pin -p 12 --po", 19, {"--policy"}},
      {"keys set-pin --pin=", 13, {}},
      {"kernel ", 7, {}},
      {"nothing ", 8, {}},
      {"keys nothing --p", 13, {}},
      {"keys set-pin '--p", 13, {}},
      {"keys 'set-pin --p", 14, {}},  // an open quote ahead: no completion
  };
  for (const Case& c : cases) {
    const Completion got = complete(c.before_cursor, tree);
    EXPECT_EQ(got.start, c.start) << c.before_cursor;
    EXPECT_EQ(got.candidates, c.candidates) << c.before_cursor;
  }
}

TEST(Completion, CommonPrefix) {
  EXPECT_EQ(common_prefix({}), "");
  EXPECT_EQ(common_prefix({"set-pin"}), "set-pin");
  EXPECT_EQ(common_prefix({"set-pin", "set-name"}), "set-");
  EXPECT_EQ(common_prefix({"--pin", "--policy", "-p"}), "-");
}

}  // namespace
}  // namespace varkel
