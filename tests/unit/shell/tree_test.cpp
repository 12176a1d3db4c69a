#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "shell/shell.hpp"
#include "shell/tree.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"
#include "base/sw.hpp"
#include "commands/command.hpp"
#include "support/temp_dir.hpp"

namespace varkel {
namespace {

// A small tree with every kind of option, so parsing and usage errors can be pinned down
// independently of the product's groups.
struct TreeFixture : ::testing::Test {
  std::vector<std::string> calls;
  std::map<std::string, std::string> seen;
  std::vector<GroupSpec> groups;

  TreeFixture() {
    GroupSpec g;
    g.name = "demo";
    g.help = "Demo group.\nSecond line.";
    g.body = [this](VarkelContextObject& ctx) {
      calls.push_back("body");
      if (!ctx.get("dev").has_value()) throw AbortCommand{};
    };
    CommandSpec c;
    c.name = "run";
    c.help = "Run it.\n\nNote. Details.";
    c.options = {
        {"-p", "--pin", OptionKind::Text, "A PIN.", true, std::nullopt, std::nullopt},
        {"-n", "--count", OptionKind::Integer, "count", false, std::nullopt, std::nullopt},
        {"-s", "--state", OptionKind::Choice, "state", false, "ON", EnumChoice({"ON", "OFF"})},
        {"-f", "--force", OptionKind::Flag, "force", false, std::nullopt, std::nullopt},
    };
    c.handler = [this, options = c.options](Invocation& inv) {
      calls.push_back("handler");
      std::any& dev = inv.ctx().get("dev");
      seen["dev"] = dev.has_value() ? std::any_cast<std::string>(dev) : "";
      for (const OptionSpec& o : options) {
        if (inv.has(o)) seen[o.key()] = inv.text(o);
      }
      inv.ctx().call_on_close([this] { calls.push_back("close"); });
      console::write("noise {'SW': '9000'}\n");
      if (seen["pin"] == "boom") throw std::runtime_error("unexpected");
    };
    g.commands.push_back(std::move(c));
    g.resolve_device = [this](const std::string& group, VarkelContextObject&) -> std::any {
      calls.push_back("dev:" + group);
      if (seen.count("nodev")) return {};
      return std::string("the-device");
    };
    groups.push_back(std::move(g));
  }

  std::string run(const std::vector<std::string>& words) {
    CommandTree tree(groups);
    console::begin_capture();
    tree.run(words);
    return console::end_capture();
  }
};

TEST_F(TreeFixture, CommandHelpShowsOptionsDefaultsAndRequired) {
  const std::string expected =
      "Usage: varkel demo run [OPTIONS]\n"
      "\n"
      "  Run it.\n"
      "\n"
      "  Note. Details.\n"
      "\n"
      "Options:\n"
      "  -p, --pin TEXT        A PIN.  [required]\n"
      "  -n, --count INTEGER   count\n"
      "  -s, --state [ON|OFF]  state  [default: ON]\n"
      "  -f, --force           force\n"
      "  -h, --help            Show this message and exit.\n";
  EXPECT_EQ(run({"demo", "run", "-h"}), expected);
  EXPECT_EQ(run({"demo", "run", "-p", "1", "--help"}), expected);
  EXPECT_TRUE(calls.empty());
}

TEST_F(TreeFixture, GroupWithoutCommandPrintsItsHelp) {
  const std::string expected =
      "Usage: varkel demo [OPTIONS] COMMAND [ARGS]...\n"
      "\n"
      "  Demo group.\n"
      "  Second line.\n"
      "\n"
      "Options:\n"
      "  -h, --help  Show this message and exit.\n"
      "\n"
      "Commands:\n"
      "  run  Run it.\n";
  EXPECT_EQ(run({"demo"}), expected);
  EXPECT_EQ(run({"demo", "-h"}), expected);
}

TEST_F(TreeFixture, UsageErrors) {
  auto error = [](const std::string& path, const std::string& args, const std::string& reason) {
    return "Usage: varkel" + path + " [OPTIONS]" + args + "\nTry 'varkel" + path +
           " -h' for help.\n\nError: " + reason + "\n";
  };
  const std::string group_args = " COMMAND [ARGS]...";
  EXPECT_EQ(run({"nope"}), error("", group_args, "No such command 'nope'."));
  EXPECT_EQ(run({"demo", "walk"}), error(" demo", group_args, "No such command 'walk'."));
  EXPECT_EQ(run({"demo", "walk", "-p", "1"}), error(" demo", group_args, "No such command 'walk'."));
  EXPECT_EQ(run({"demo", "run"}), error(" demo run", "", "Missing option '-p' / '--pin'."));
  EXPECT_EQ(run({"demo", "run", "-p"}), error(" demo run", "", "Option '-p' requires an argument."));
  EXPECT_EQ(run({"demo", "run", "-p", "1", "-s", "maybe"}),
            error(" demo run", "", "Invalid value for '-s' / '--state': invalid choice: maybe. (choose from ON, OFF)"));
  EXPECT_EQ(run({"demo", "run", "-p", "1", "-n", "0x3F"}),
            error(" demo run", "", "Invalid value for '-n' / '--count': '0x3F' is not a valid integer."));
  EXPECT_EQ(run({"demo", "run", "-p", "1", "extra"}), error(" demo run", "", "Got unexpected extra argument (extra)"));
  EXPECT_EQ(run({"demo", "run", "-p", "1", "--bogus"}), error(" demo run", "", "No such option: --bogus"));
  EXPECT_EQ(run({"bad\xff"}), error("", group_args, "No such command 'bad\xEF\xBF\xBD'."));
  EXPECT_TRUE(calls.empty());
}

TEST_F(TreeFixture, VersionComesFirst) {
  EXPECT_EQ(run({"-v"}), " NORVANE Manager (varkel) version: 1.0.22.0509 \n");
  EXPECT_EQ(run({"--version", "demo", "run"}), " NORVANE Manager (varkel) version: 1.0.22.0509 \n");
}

TEST_F(TreeFixture, RunsRootThenDeviceThenBodyThenCommand) {
  EXPECT_EQ(run({"demo", "run", "--pin=12 34", "-s", "off", "-n", "010", "-f"}), "noise {'SW': '9000'}\n");
  EXPECT_EQ(calls, (std::vector<std::string>{"handler", "dev:demo", "body", "close"}));
  EXPECT_EQ(seen["dev"], "the-device");
  EXPECT_EQ(seen["pin"], "12 34");
  EXPECT_EQ(seen["state"], "OFF");
  EXPECT_EQ(seen["count"], "010");
  EXPECT_EQ(seen["force"], "1");
}

TEST_F(TreeFixture, DefaultChoiceAndLastValueWins) {
  run({"demo", "run", "-p", "1", "-p", "2"});
  EXPECT_EQ(seen["pin"], "2");
  EXPECT_EQ(seen["state"], "ON");
  EXPECT_EQ(seen.count("count"), 0u);
}

TEST_F(TreeFixture, GroupBodyEndsTheCommandQuietlyWithoutDevice) {
  seen["nodev"] = "1";
  EXPECT_EQ(run({"demo", "run", "-p", "1"}), "");
  EXPECT_EQ(calls, (std::vector<std::string>{"handler", "dev:demo", "body"}));
}

TEST_F(TreeFixture, UnexpectedErrorKeepsWhatWasPrintedAndClosesTheDevice) {
  EXPECT_EQ(run({"demo", "run", "-p", "boom"}), "noise {'SW': '9000'}\n");
  EXPECT_EQ(calls.back(), "close");
}

// Secret options: the parser is handed placeholders for their values, which the command and
// the option's check get back. Each way of giving a value must reach the command unchanged.
struct SecretTree : ::testing::Test {
  std::map<std::string, std::string> seen;
  std::vector<GroupSpec> groups;
  SecretTree() {
    CommandSpec c;
    c.name = "use";
    c.options = {
        secret({"-p", "--pin", OptionKind::Text, "PIN", false, std::nullopt, std::nullopt}),
        secret({"-k", "--key", OptionKind::Text, "key", false, std::nullopt, std::nullopt,
                [](const std::string& v) -> std::optional<std::string> {
                  if (v.find_first_not_of("0123456789ABCDEF") != std::string::npos) return "not hex";
                  return std::nullopt;
                }}),
        {"-n", "--name", OptionKind::Text, "name", false, std::nullopt, std::nullopt},
        {"-f", "--force", OptionKind::Flag, "force", false, std::nullopt, std::nullopt},
    };
    c.handler = [this, options = c.options](Invocation& inv) {
      for (const OptionSpec& o : options)
        if (inv.has(o)) seen[o.key()] = inv.text(o);
    };
    GroupSpec g;
    g.name = "s";
    g.commands.push_back(std::move(c));
    groups.push_back(std::move(g));
  }
  std::string run(const std::vector<std::string>& words) {
    seen.clear();
    CommandTree tree(groups);
    console::begin_capture();
    tree.run(words);
    return console::end_capture();
  }
};

TEST_F(SecretTree, EveryFormOfAValueReachesTheCommand) {
  using Seen = std::map<std::string, std::string>;
  const struct {
    std::vector<std::string> words;
    Seen seen;
  } cases[] = {
      {{"-p", "12#4"}, {{"pin", "12#4"}}},
      {{"--pin", "12 34"}, {{"pin", "12 34"}}},
      {{"--pin=1234"}, {{"pin", "1234"}}},
      {{"--pin=", "1234"}, {{"pin", "1234"}}},
      {{"-p1234"}, {{"pin", "1234"}}},
      {{"-p=1234"}, {{"pin", "=1234"}}},
      {{"-fp1234"}, {{"force", "1"}, {"pin", "1234"}}},
      {{"-p", "-n"}, {{"pin", "-n"}}},                              // a value that looks like an option
      {{"-n", "-p", "-p", "--"}, {{"name", "-p"}, {"pin", "--"}}},  // an option that is another's value
      {{"-p", "1", "--pin", "2", "-p3"}, {{"pin", "3"}}},           // the last one wins
      {{"-k", "0A0B", "-p", "x", "-n", "y"}, {{"key", "0A0B"}, {"pin", "x"}, {"name", "y"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"s", "use"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(run(words), "") << words[2];
    EXPECT_EQ(seen, c.seen) << words[2];
  }
  // The check sees the value itself (a placeholder would not pass it), and errors quote the
  // words as they were typed.
  EXPECT_NE(run({"s", "use", "-k", "0a"}).find("Error: Invalid value for \"key\": not hex"), std::string::npos);
  EXPECT_NE(run({"s", "use", "-p", "1", "extra"}).find("Got unexpected extra argument (extra)"), std::string::npos);
  EXPECT_NE(run({"s", "use", "--", "-p", "9"}).find("Error: No such option: -p"),
            std::string::npos);  // no option after --
  EXPECT_TRUE(seen.empty());
}

// No usage error repeats what was given as a secret option's value, however the line goes
// wrong: every secret option of the product's tree, in each form the parser reads, with a value
// no check accepts and stray words or an unknown option after it; and every secret option's
// name given to a command that lacks it, where the parser takes the value for an argument, or
// to a mistyped command.
TEST(SecretValues, NoUsageErrorRepeatsThem) {
  const std::string value = "S3cr3t-not-hex-ZZ";
  const std::vector<std::vector<std::string>> tails = {{"stray", "words", "after", "it"}, {"-Z"}, {"--bogus=1", "x"}};
  std::vector<const OptionSpec*> secrets;
  for (const GroupSpec& g : COMMANDS())
    for (const CommandSpec& c : g.commands)
      for (const OptionSpec& o : c.options)
        if (o.secret) secrets.push_back(&o);
  ASSERT_GE(secrets.size(), 10u);
  CommandTree tree;
  int lines = 0;
  auto check = [&](std::vector<std::string> words) {
    console::begin_capture();
    tree.run(words);
    const std::string out = console::end_capture();
    std::string line;
    for (const std::string& w : words) line += w + " ";
    EXPECT_NE(out.find("\n\nError: "), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find(value), std::string::npos) << line << "\n" << out;
    ++lines;
  };
  for (const GroupSpec& g : COMMANDS()) {
    for (const CommandSpec& c : g.commands) {
      auto declared = [&](const std::string& name) -> const OptionSpec* {
        for (const OptionSpec& o : c.options)
          if (o.long_name == name || o.short_name == name) return &o;
        return nullptr;
      };
      for (const OptionSpec* o : secrets) {
        const struct {
          std::string name;
          std::vector<std::string> words;
        } forms[] = {{o->long_name, {o->long_name, value}},
                     {o->long_name, {o->long_name + "=" + value}},
                     {o->short_name, {o->short_name + value}},
                     {o->short_name, {o->short_name, value}}};
        for (const auto& form : forms) {
          if (form.name.empty()) continue;
          const OptionSpec* own = declared(form.name);
          std::vector<std::string> head{g.name, c.name};
          head.insert(head.end(), form.words.begin(), form.words.end());
          std::vector<std::string> mistyped = head;
          mistyped[1] += "x";
          check(mistyped);
          if (own == nullptr) {
            // The command's arguments follow, as in "piv generate-csr 82 -k KEY in.pem out.csr".
            for (std::size_t i = 0; i < c.arguments.size(); ++i) head.push_back("arg" + std::to_string(i));
            check(head);
          } else if (own->secret) {
            for (const auto& tail : tails) {
              std::vector<std::string> words = head;
              words.insert(words.end(), tail.begin(), tail.end());
              check(words);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(lines, 500);
}

TEST(Choices, UpperCaseChoiceRules) {
  try {
    UpperCaseChoice bad({"ON", "Off"});
    FAIL() << "lower-case choice accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Choice not all uppercase: Off");
  }
  UpperCaseChoice choice = EnumChoice({"STATIC_PASSWORD", "HOTP"});
  EXPECT_EQ(choice.choices(), (std::vector<std::string>{"STATIC-PASSWORD", "HOTP"}));
  EXPECT_EQ(choice.convert("static-password"), "STATIC-PASSWORD");
  EXPECT_EQ(enum_member_name("STATIC-PASSWORD"), "STATIC_PASSWORD");
  EXPECT_FALSE(choice.convert("static_password"));
  EXPECT_EQ(choice.reason("x"), "invalid choice: x. (choose from STATIC-PASSWORD, HOTP)");
}

TEST(TrimAnswer, StartsAtTheFirstBrace) {
  EXPECT_EQ(trim_answer(""), "");
  EXPECT_EQ(trim_answer("Enter PIN: {'SW': '9000'}\n"), "{'SW': '9000'}\n\n");
  EXPECT_EQ(trim_answer("no record\n"), "no record\n\n");
  EXPECT_EQ(trim_answer("a {b} {c}\n"), "{b} {c}\n\n");
}

// A command's data (what it wrote to "-") goes out unchanged ahead of the record, which starts a
// line of its own; text between the pieces of data is dropped like any text ahead of a record,
// and a "{" in the data is not taken for the record.
TEST(TrimAnswer, KeepsTheDataAheadOfTheRecord) {
  const struct {
    std::string captured;
    std::vector<console::DataSpan> data;
    std::string answer;
  } cases[] = {
      {"0{\x01{'SW': '9000'}\n", {{0, 3}}, "0{\x01\n{'SW': '9000'}\n\n"},
      {"-----BEGIN-----\n{'SW': '9000'}\n", {{0, 16}}, "-----BEGIN-----\n{'SW': '9000'}\n\n"},
      {"Enter: AB noise CD {'SW': '9000'}\n", {{7, 9}, {16, 18}}, "ABCD\n{'SW': '9000'}\n\n"},
      {"note {x}\n", {{0, 5}}, "note \n{x}\n\n"},
      {"data\n", {{0, 5}}, "data\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_answer(c.captured, c.data), c.answer) << c.captured;

  // Through the console: the spans it reports are where write_data put the bytes.
  console::begin_capture();
  console::write("Enter: ");
  console::write_data("{raw");
  console::write_data(" der}");
  console::print_line("{'SW': '9000'}");
  std::vector<console::DataSpan> data;
  const std::string captured = console::end_capture(&data);
  EXPECT_EQ(trim_answer(captured, data), "{raw der}\n{'SW': '9000'}\n\n");
}

// Only the commands of the monitor group run without the device lock; the words of a value
// (a PIN that reads "monitor 42") do not count.
TEST(DeviceLock, OnlyMonitorCommandsRunWithoutIt) {
  struct Case {
    std::vector<std::string> words;
    bool without;
  };
  for (const Case& c :
       {Case{{"monitor", "start"}, true}, Case{{"monitor", "stop"}, true}, Case{{"monitor", "deviceinfo"}, true},
        Case{{"monitor"}, false}, Case{{"fido", "set-pin", "-p", "monitor 42"}, false},
        Case{{"device", "monitor"}, false}, Case{{}, false}}) {
    EXPECT_EQ(runs_without_lock(c.words), c.without) << ::testing::PrintToString(c.words);
  }
}

// A command with positional arguments: a checked text, a file read at parsing and a file the
// command writes.
struct ArgumentsFixture : ::testing::Test {
  test::TempDir dir{"tree-args"};
  std::vector<GroupSpec> groups;
  std::string seen_input;
  bool fail_before_writing = false;

  const ArgumentSpec NAME{"NAME", ArgumentKind::Text, [](const std::string& v) -> std::optional<std::string> {
                            if (v.size() == 2) return std::nullopt;
                            return v;
                          }};
  const ArgumentSpec INPUT{"IN-FILE", ArgumentKind::InputFile};
  const ArgumentSpec OUTPUT{"OUT-FILE", ArgumentKind::OutputFile};
  const OptionSpec SECRET{"-k",
                          "--the-key",
                          OptionKind::Text,
                          "key",
                          false,
                          std::nullopt,
                          std::nullopt,
                          [](const std::string& v) -> std::optional<std::string> {
                            if (v.size() == 4) return std::nullopt;
                            return "must be 4 characters long.";
                          }};

  ArgumentsFixture() {
    GroupSpec g;
    g.name = "demo";
    g.help = "Demo group.";
    CommandSpec c;
    c.name = "copy";
    c.help = "Copy.";
    c.options = {SECRET};
    c.arguments = {NAME, INPUT, OUTPUT};
    c.handler = guarded([this](Invocation& inv) {
      seen_input = inv.text(INPUT);
      if (fail_before_writing) throw Failure("refused");
      inv.write(OUTPUT, inv.text(NAME) + ":" + seen_input);
      print_record(SW::get_info(SW::OK));
    });
    g.commands.push_back(std::move(c));
    groups.push_back(std::move(g));
  }

  std::string run(const std::vector<std::string>& words) {
    CommandTree tree(groups);
    console::begin_capture();
    tree.run(words);
    return console::end_capture();
  }

  std::string usage_error(const std::string& reason) {
    return "Usage: varkel demo copy [OPTIONS] NAME IN-FILE OUT-FILE\nTry 'varkel demo copy -h' for help.\n\nError: " +
           reason + "\n";
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ArgumentsFixture, UsageErrorsNameTheParameter) {
  std::ofstream(dir.file("in")) << "data";
  const struct {
    std::vector<std::string> words;
    std::string reason;
  } cases[] = {
      {{"demo", "copy", "ab", dir.file("in")}, "Missing argument 'OUT-FILE'."},
      {{"demo", "copy", "abc", dir.file("in"), "out"}, "Invalid value for \"name\": abc"},
      {{"demo", "copy", "ab", dir.file("missing"), "out"},
       "Invalid value for \"in_file\": '" + dir.file("missing") + "': No such file or directory"},
      {{"demo", "copy", "ab", dir.path(), "out"},
       "Invalid value for \"in_file\": '" + dir.path() + "': Is a directory"},
      // The refused value of a checked option is not repeated.
      {{"demo", "copy", "-k", "secret-value", "ab", dir.file("in"), "out"},
       "Invalid value for \"the_key\": must be 4 characters long."},
      {{"demo", "copy", "ab", dir.file("in"), "out", "extra"}, "Got unexpected extra argument (extra)"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.words), usage_error(c.reason));
  EXPECT_EQ(listing(), std::vector<std::string>{"in"});
}

TEST_F(ArgumentsFixture, InputFileIsReadAndDashIsTheEmptyStandardInput) {
  std::ofstream(dir.file("in"), std::ios::binary) << std::string("bin\0ary", 7);
  EXPECT_EQ(run({"demo", "copy", "-k", "abcd", "ab", dir.file("in"), dir.file("out")}), "{'SW': '9000'}\n");
  EXPECT_EQ(slurp(dir.file("out")), std::string("ab:bin\0ary", 10));
  EXPECT_EQ(run({"demo", "copy", "ab", "-", dir.file("out")}), "{'SW': '9000'}\n");
  EXPECT_EQ(seen_input, "");
  EXPECT_EQ(slurp(dir.file("out")), "ab:");
}

TEST_F(ArgumentsFixture, OutputIsWrittenOnlyOnSuccessAndReplacesTheFileWhole) {
  std::ofstream(dir.file("in")) << "new";
  std::ofstream(dir.file("out")) << "old contents";
  fail_before_writing = true;
  EXPECT_EQ(run({"demo", "copy", "ab", dir.file("in"), dir.file("out")}), "{'SW': '80900000', 'INFO': 'refused'}\n");
  EXPECT_EQ(run({"demo", "copy", "ab", dir.file("in"), dir.file("fresh")}), "{'SW': '80900000', 'INFO': 'refused'}\n");
  EXPECT_EQ(slurp(dir.file("out")), "old contents");
  EXPECT_EQ(listing(), (std::vector<std::string>{"in", "out"}));

  fail_before_writing = false;
  EXPECT_EQ(run({"demo", "copy", "ab", dir.file("in"), dir.file("out")}), "{'SW': '9000'}\n");
  EXPECT_EQ(slurp(dir.file("out")), "ab:new");
  EXPECT_EQ(listing(), (std::vector<std::string>{"in", "out"}));

  // "-" is the command's output, ahead of the record.
  EXPECT_EQ(run({"demo", "copy", "ab", dir.file("in"), "-"}), "ab:new{'SW': '9000'}\n");

  // A directory that cannot take the file: the record says so and nothing is left behind.
  EXPECT_EQ(run({"demo", "copy", "ab", dir.file("in"), dir.file("nodir/out")}),
            "{'SW': '80900000', 'INFO': '" + dir.file("nodir/out") + ": No such file or directory'}\n");
}

}  // namespace
}  // namespace varkel
