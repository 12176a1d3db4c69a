#include "shell/tree.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <utf8proc.h>

#include "commands/command.hpp"
#include "base/console.hpp"
#include "base/logger.hpp"
#include "base/safe_file.hpp"
#include "base/secret.hpp"
#include "base/sw.hpp"

namespace varkel {
namespace {

const char* const ROOT_HELP =
    "Confogure your NORVANE KEY via the command line.\n"
    "\n"
    "Note.You are advised to run the \"monitor start\" command before performing other operations.\n"
    "Otherwise, the device cannot be found after the device is reinserted and removed.And you can\n"
    "terminate monitoring by executing the \"monitor stop\" command.\n"
    "\n"
    "Example:\n"
    "\n"
    "  Show help document\n"
    "  >>> -h / --help\n"
    "\n"
    "  Show version\n"
    "  >>> -v / --version\n"
    "\n"
    "  Enable the monitoring device plug and remove\n"
    "  >>> monitor start\n"
    "\n"
    "  List device information\n"
    "  >>> monitor deviceinfo\n"
    "\n"
    "  Disable the monitoring\n"
    "  >>> monitor stop\n"
    "\n"
    "  Exit application\n"
    "  >>> exit";

const char* const HELP_OPTION_TEXT = "Show this message and exit.";

// A usage error whose reason we wrote ourselves; CLI11 passes its text through unchanged.
class UsageError : public CLI::ParseError {
 public:
  explicit UsageError(const std::string& reason)
      : CLI::ParseError("UsageError", reason, CLI::ExitCodes::ValidationError) {}
};

// User input echoed in a usage error: bytes that are not UTF-8 become U+FFFD.
std::string valid_utf8(const std::string& s) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (len <= 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, static_cast<size_t>(len));
      i += static_cast<size_t>(len);
    }
  }
  return out;
}

// The largest file an argument reads: far above any key, certificate or archive.
constexpr std::size_t kMaxInputFile = 16 * 1024 * 1024;

// "Invalid value for "management_key": reason"
std::string invalid_value(const std::string& name, const std::string& reason) {
  return "Invalid value for \"" + name + "\": " + reason;
}

// A check's refusal as a CLI11 transform.
CLI::Validator checked(const std::string& name, const ValueCheck& check) {
  return CLI::Validator(
      [name, check](std::string& v) -> std::string {
        if (auto reason = check(v)) throw UsageError(invalid_value(name, *reason));
        return {};
      },
      "", "");
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// "'-p' / '--pin'"
std::string option_display(const OptionSpec& o) {
  std::string s;
  if (!o.short_name.empty()) s = "'" + o.short_name + "' / ";
  return s + "'" + o.long_name + "'";
}

bool is_decimal(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (i >= s.size() || s.size() - i > 18) return false;
  return std::all_of(s.begin() + static_cast<long>(i), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string indent(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty()) out += "  " + line;
    out += "\n";
    start = end + 1;
  }
  return out;
}

// Two columns, the second aligned two blanks after the widest first column.
std::string columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  std::string out;
  for (const auto& r : rows) {
    std::string line = "  " + r.first;
    if (!r.second.empty()) line += std::string(width - r.first.size() + 2, ' ') + r.second;
    out += line + "\n";
  }
  return out;
}

// The first byte of a placeholder for a secret value: a control character, which the line
// reader never hands over.
constexpr char PLACEHOLDER_MARK = '\x1D';
// What an error shows where it would quote a secret value.
constexpr const char* SECRET_SHOWN = "***";

std::string random_tag() {
  std::random_device rd;
  static const char* const digits = "0123456789abcdef";
  std::string tag;
  for (int i = 0; i < 4; ++i) {
    const unsigned r = rd();
    for (int shift = 0; shift < 32; shift += 4) tag += digits[(r >> shift) & 15];
  }
  return tag;
}

}  // namespace

struct CommandTree::Impl {
  const std::vector<GroupSpec>& specs;
  CLI::App root{"", "varkel"};
  std::map<const CLI::App*, const GroupSpec*> groups;
  std::map<const CLI::App*, const CommandSpec*> commands;
  std::map<const CLI::App*, std::vector<std::pair<const OptionSpec*, CLI::Option*>>> options;
  std::map<const CLI::App*, std::vector<std::pair<const ArgumentSpec*, CLI::Option*>>> arguments;
  // The contents of the input files of the line being parsed (key files among them: wiped when
  // the next line starts; the command's copy is wiped with its values).
  std::map<const CLI::Option*, std::string> inputs;
  // The values of the line's secret options. The parser copies the words it is given freely and
  // frees the copies unwiped, so it never sees these: each stands in the words as a placeholder
  // (PLACEHOLDER_MARK, this process's random tag, its index) and is put back when the command's
  // values are gathered. Wiped when the line ends.
  std::vector<std::string> held;
  const std::string tag = random_tag();
  // While set, lines are parsed only to see whether they parse: no file is read.
  bool dry = false;

  explicit Impl(const std::vector<GroupSpec>& groups_in) : specs(groups_in) {
    root.set_help_flag("-h,--help", HELP_OPTION_TEXT);
    root.set_version_flag("-v,--version", std::string(VERSION_TEXT), "Show version information")->trigger_on_parse();
    root.allow_extras();
    // Words are read alike on every system: on Windows the parser would otherwise take a word
    // that begins with "/" (a path such as "/keys/a.pem") for an option. The groups and commands
    // inherit this.
    root.allow_windows_style_options(false);
    root.require_subcommand(0, 1);
    for (const GroupSpec& g : specs) {
      CLI::App* ga = root.add_subcommand(g.name, first_line(g.help));
      ga->allow_extras();
      ga->require_subcommand(0, 1);
      groups[ga] = &g;
      for (const CommandSpec& c : g.commands) {
        CLI::App* ca = ga->add_subcommand(c.name, first_line(c.help));
        ca->allow_extras();
        commands[ca] = &c;
        for (const OptionSpec& o : c.options) add_option(ca, o);
        for (const ArgumentSpec& a : c.arguments) add_argument(ca, a);
      }
    }
  }

  void add_option(CLI::App* app, const OptionSpec& o) {
    std::string names = o.short_name.empty() ? o.long_name : o.short_name + "," + o.long_name;
    CLI::Option* opt = nullptr;
    if (o.kind == OptionKind::Flag) {
      opt = app->add_flag(names, o.help);
    } else {
      opt = app->add_option(names, o.help);
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      if (o.required) opt->required();
      const std::string shown = option_display(o);
      if (o.kind == OptionKind::Integer) {
        opt->transform(CLI::Validator(
            [shown](std::string& v) -> std::string {
              if (!is_decimal(v))
                throw UsageError("Invalid value for " + shown + ": '" + v + "' is not a valid integer.");
              return {};
            },
            "", ""));
      } else if (o.kind == OptionKind::Choice && o.choice) {
        const UpperCaseChoice choice = *o.choice;
        opt->transform(CLI::Validator(
            [shown, choice](std::string& v) -> std::string {
              auto converted = choice.convert(v);
              if (!converted) throw UsageError("Invalid value for " + shown + ": " + choice.reason(v));
              v = *converted;
              return {};
            },
            "", ""));
      } else if (o.kind == OptionKind::Text && o.check) {
        std::string name = o.key();
        std::replace(name.begin(), name.end(), '-', '_');
        if (o.secret) {
          // The check sees the value, the parser only its placeholder.
          opt->transform(checked(name, [this, check = o.check](const std::string& v) { return check(held_value(v)); }));
        } else {
          opt->transform(checked(name, o.check));
        }
      }
    }
    options[app].emplace_back(&o, opt);
  }

  void add_argument(CLI::App* app, const ArgumentSpec& a) {
    CLI::Option* opt = app->add_option(a.name, "");
    opt->required();
    const std::string name = a.key();
    if (a.kind == ArgumentKind::Text && a.check) {
      opt->transform(checked(name, a.check));
    } else if (a.kind == ArgumentKind::InputFile) {
      // The file is read while the line is parsed (one that cannot be read is a usage error);
      // the parser keeps only the path and the contents wait in `inputs` for the command.
      opt->transform(CLI::Validator(
          [this, name, opt, app](std::string& v) -> std::string {
            if (v == "-") return {};  // a command's standard input is empty
            // A line that is only checked, or one the parser will refuse for an option the
            // command lacks (whose value may then stand here), reads nothing.
            if (dry || unknown_option(app)) return {};
            std::string error;
            auto contents = read_user_file(v, kMaxInputFile, error);
            if (!contents) throw UsageError(invalid_value(name, "'" + v + "': " + error));
            inputs[opt] = std::move(*contents);
            return {};
          },
          "", ""));
    }
    arguments[app].emplace_back(&a, opt);
  }

  bool is_placeholder(const std::string& word) const {
    return word.size() > tag.size() + 1 && word[0] == PLACEHOLDER_MARK && word.compare(1, tag.size(), tag) == 0;
  }

  // The secret a placeholder stands for; any other text as it is.
  const std::string& held_value(const std::string& word) const {
    if (!is_placeholder(word)) return word;
    const std::size_t index = std::stoul(word.substr(1 + tag.size()));
    return index < held.size() ? held[index] : word;
  }

  // Keeps a secret value (copied once, into a buffer of its final size) and returns its
  // placeholder.
  std::string hold(std::string_view value) {
    std::string kept;
    kept.reserve(value.size());
    kept.assign(value);
    held.push_back(std::move(kept));
    return PLACEHOLDER_MARK + tag + std::to_string(held.size() - 1);
  }

  void forget_held() {
    for (std::string& value : held) wipe(value);
    held.clear();
  }

  // The words for the parser, last first, with the values of the command's secret options
  // replaced by placeholders. The values are found the way the parser finds them: "--name value",
  // "--name=value", "-n value", "-nvalue" (after short flags, "-fnvalue"), an option's value
  // being the next word whatever it looks like; nothing after "--".
  std::vector<std::string> parser_words(const std::vector<std::string>& words) {
    std::vector<std::string> out(words.size());
    const CommandSpec* command = nullptr;
    if (words.size() >= 2) {
      for (const GroupSpec& g : specs) {
        if (g.name != words[0]) continue;
        for (const CommandSpec& c : g.commands)
          if (c.name == words[1]) command = &c;
      }
    }
    auto find = [&](std::string_view name) -> const OptionSpec* {
      for (const OptionSpec& o : command->options)
        if (o.long_name == name || (!o.short_name.empty() && o.short_name == name)) return &o;
      return nullptr;
    };
    auto takes_value = [](const OptionSpec* o) { return o != nullptr && o->kind != OptionKind::Flag; };
    // "-h" is every command's flag too: "-hp 1234" gives the PIN after it.
    auto flag = [&](char c) { return c == 'h' || find(std::string("-") + c) != nullptr; };
    auto hidden = [](const OptionSpec* o) { return o->secret && o->kind == OptionKind::Text; };
    bool positional_only = command == nullptr;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      std::string& put = out[words.size() - 1 - i];
      put = w;
      if (i < 2 || positional_only) continue;
      if (w == "--") {
        positional_only = true;
        continue;
      }
      const OptionSpec* option = nullptr;
      std::size_t value_at = std::string::npos;  // where an attached value starts
      if (w.size() > 2 && w[0] == '-' && w[1] == '-') {
        const std::size_t eq = w.find('=');
        option = find(std::string_view(w).substr(0, eq));
        if (eq != std::string::npos && eq + 1 < w.size()) value_at = eq + 1;
      } else if (w.size() > 1 && w[0] == '-') {
        // Short flags may stand together; the first option that takes a value takes the rest.
        std::size_t at = 1;
        while (at < w.size()) {
          option = find(std::string("-") + w[at]);
          if (!takes_value(option)) {
            option = nullptr;
            if (!flag(w[at])) break;
            ++at;
            continue;
          }
          if (at + 1 < w.size()) value_at = at + 1;
          break;
        }
      }
      if (!takes_value(option)) continue;
      if (value_at != std::string::npos) {
        if (hidden(option)) put = w.substr(0, value_at) + hold(std::string_view(w).substr(value_at));
      } else if (i + 1 < words.size()) {
        ++i;
        out[words.size() - 1 - i] = hidden(option) ? hold(words[i]) : words[i];
      }
    }
    return out;
  }

  // The parsed path from the root down to the deepest chosen command.
  std::vector<CLI::App*> parsed_path() {
    std::vector<CLI::App*> path{&root};
    for (;;) {
      auto subs = path.back()->get_subcommands();
      if (subs.empty()) break;
      path.push_back(subs.front());
    }
    return path;
  }

  static std::string path_text(const std::vector<CLI::App*>& path) {
    std::string s = "varkel";
    for (size_t i = 1; i < path.size(); ++i) s += " " + path[i]->get_name();
    return s;
  }

  std::string usage_line(const std::vector<CLI::App*>& path) const {
    const CLI::App* app = path.back();
    std::string s = "Usage: " + path_text(path) + " [OPTIONS]";
    if (auto c = commands.find(app); c == commands.end()) {
      s += " COMMAND [ARGS]...";
    } else {
      for (const ArgumentSpec& a : c->second->arguments) s += " " + a.name;
    }
    return s;
  }

  std::string help_for(const std::vector<CLI::App*>& path) const {
    const CLI::App* app = path.back();
    std::string out = usage_line(path) + "\n\n";
    std::vector<std::pair<std::string, std::string>> opts;
    std::vector<std::pair<std::string, std::string>> subs;
    if (app == &root) {
      out += indent(ROOT_HELP);
      opts.emplace_back("-v, --version", "Show version information");
      for (const GroupSpec& g : specs) subs.emplace_back(g.name, first_line(g.help));
    } else if (auto g = groups.find(app); g != groups.end()) {
      out += indent(g->second->help);
      for (const CommandSpec& c : g->second->commands) subs.emplace_back(c.name, first_line(c.help));
    } else if (auto c = commands.find(app); c != commands.end()) {
      out += indent(c->second->help);
      for (const OptionSpec& o : c->second->options) {
        std::string name = o.short_name.empty() ? o.long_name : o.short_name + ", " + o.long_name;
        if (o.kind == OptionKind::Text) name += " TEXT";
        if (o.kind == OptionKind::Integer) name += " INTEGER";
        if (o.kind == OptionKind::Choice && o.choice) {
          std::string alts;
          for (const auto& ch : o.choice->choices()) alts += (alts.empty() ? "" : "|") + ch;
          name += " [" + alts + "]";
        }
        std::string text = o.help;
        std::string extra;
        if (o.default_value) extra += "default: " + *o.default_value;
        if (o.required) extra += std::string(extra.empty() ? "" : "; ") + "required";
        if (!extra.empty()) text += std::string(text.empty() ? "" : "  ") + "[" + extra + "]";
        opts.emplace_back(name, text);
      }
    }
    opts.emplace_back("-h, --help", HELP_OPTION_TEXT);
    out += "\nOptions:\n" + columns(opts);
    if (!subs.empty()) out += "\nCommands:\n" + columns(subs);
    return out;
  }

  void usage_error(const std::vector<CLI::App*>& path, const std::string& reason) const {
    console::write(usage_line(path) + "\nTry '" + path_text(path) +
                   " -h' for help.\n\nError: " + valid_utf8(masked(reason)) + "\n");
  }

  // A text with the placeholders it quotes shown as SECRET_SHOWN: an error never repeats a
  // secret.
  std::string masked(std::string text) const {
    for (std::size_t at = text.find(PLACEHOLDER_MARK + tag); at != std::string::npos;
         at = text.find(PLACEHOLDER_MARK + tag, at)) {
      std::size_t end = at + 1 + tag.size();
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      text.replace(at, end - at, SECRET_SHOWN);
      at += std::string_view(SECRET_SHOWN).size();
    }
    return text;
  }

  // The option the parser did not know at this level, when it is what a usage error names
  // first: for a command, the first such word among those left over (a stray word ahead of it
  // may be its value); for a group or the root, the first word left over when it is one (else
  // that word names no command).
  std::optional<std::string> unknown_option(const CLI::App* app) const {
    const bool command = commands.count(app) > 0;
    for (std::string& word : app->remaining(false)) {
      if (word.size() > 1 && word[0] == '-') return std::move(word);
      if (!command) break;
    }
    return std::nullopt;
  }

  // "No such option: -k": a long option without what follows "=", a short one without the
  // rest of its word (which may be its value).
  static std::string no_such_option(const std::string& word) {
    const std::string name = word[1] == '-' ? word.substr(0, word.find('=')) : word.substr(0, 2);
    return "No such option: " + name;
  }

  // Reports the first option the parser did not know, looking from the root down.
  bool report_unknown_option(const std::vector<CLI::App*>& full_path) {
    for (size_t depth = 0; depth < full_path.size(); ++depth) {
      const std::optional<std::string> word = unknown_option(full_path[depth]);
      if (!word) continue;
      usage_error({full_path.begin(), full_path.begin() + static_cast<long>(depth) + 1}, no_such_option(*word));
      return true;
    }
    return false;
  }

  // What CLI11 reported, in our own words where its text names no option or command clearly.
  std::string reason_for(const CLI::ParseError& e, const std::vector<CLI::App*>& path) {
    if (dynamic_cast<const UsageError*>(&e) != nullptr) return e.what();
    const CLI::App* app = path.back();
    auto it = options.find(app);
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && it != options.end()) {
      for (const auto& [spec, opt] : it->second) {
        if (spec->required && opt->count() == 0) return "Missing option " + option_display(*spec) + ".";
      }
    }
    if (auto a = arguments.find(app); dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && a != arguments.end()) {
      for (const auto& [spec, opt] : a->second) {
        if (opt->count() == 0) return "Missing argument '" + spec->name + "'.";
      }
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && it != options.end()) {
      for (const auto& [spec, opt] : it->second) {
        if (opt->count() == 0 && std::string(e.what()).find(spec->long_name) != std::string::npos) {
          return "Option '" + (spec->short_name.empty() ? spec->long_name : spec->short_name) +
                 "' requires an argument.";
        }
      }
    }
    return e.what();
  }

  // Words the parser did not place: an unknown command, option or extra argument.
  bool report_extras(const std::vector<CLI::App*>& full_path) {
    for (size_t depth = 0; depth < full_path.size(); ++depth) {
      auto extra = full_path[depth]->remaining(false);
      if (extra.empty()) continue;
      std::vector<CLI::App*> path(full_path.begin(), full_path.begin() + static_cast<long>(depth) + 1);
      const std::string& first = extra.front();
      std::string reason;
      if (const std::optional<std::string> option = unknown_option(path.back())) {
        reason = no_such_option(*option);  // before stray words, which may follow it as its value
      } else if (commands.count(path.back()) == 0) {
        reason = "No such command '" + first + "'.";
      } else {
        std::string joined;
        for (const auto& x : extra) joined += (joined.empty() ? "" : " ") + x;
        reason =
            std::string(extra.size() > 1 ? "Got unexpected extra arguments (" : "Got unexpected extra argument (") +
            joined + ")";
      }
      usage_error(path, reason);
      return true;
    }
    return false;
  }

  void dispatch(const std::vector<CLI::App*>& path) {
    const GroupSpec& group = *groups.at(path[1]);
    const CommandSpec& command = *commands.at(path[2]);
    std::map<std::string, std::string> values;
    for (const auto& [spec, opt] : options[path[2]]) {
      if (opt->count() > 0) {
        values[spec->key()] = spec->kind == OptionKind::Flag ? "1" : held_value(opt->as<std::string>());
      } else if (spec->default_value) {
        std::string v = *spec->default_value;
        if (spec->choice) v = spec->choice->convert(v).value_or(v);
        values[spec->key()] = v;
      }
    }

    for (const auto& [spec, opt] : arguments[path[2]]) {
      if (opt->count() == 0) continue;
      std::string value = opt->as<std::string>();
      if (spec->kind == ArgumentKind::InputFile) value = std::move(inputs[opt]);  // "-": empty
      values[spec->value_key()] = std::move(value);
    }

    VarkelContextObject ctx;
    if (group.resolve_device) {
      ctx.add_resolver("dev", [&group, &ctx]() -> std::any { return group.resolve_device(group.name, ctx); });
    }
    if (group.body) {
      ctx.add_resolver(group.name + " body", [&group, &ctx]() -> std::any {
        group.body(ctx);
        return {};
      });
    }
    Invocation inv(ctx, std::move(values));
    try {
      if (command.handler) command.handler(inv);
    } catch (const AbortCommand&) {
    } catch (const console::Interrupted&) {
      console::print_line(SW::with_info(SW::ERR_CUSTOMER, console::MSG_INTERRUPTED).printed());
    } catch (const std::exception& e) {
      VQ_Logger::d("command error", e.what());
    }
    ctx.close();
  }

  void run(const std::vector<std::string>& words) {
    // The version line on its own is answered without the parser, which reports it by
    // throwing (most of the cost of such a line).
    if (words.size() == 1 && (words[0] == "-v" || words[0] == "--version")) {
      console::write(std::string(VERSION_TEXT) + "\n");
      return;
    }
    for (auto& [opt, contents] : inputs) wipe(contents.data(), contents.size());
    inputs.clear();
    forget_held();
    struct Forget {
      Impl& impl;
      ~Forget() { impl.forget_held(); }
    } forget{*this};
    std::vector<std::string> args = parser_words(words);
    try {
      root.clear();
      root.parse(args);
    } catch (const CLI::CallForHelp&) {
      console::write(help_for(parsed_path()));
      return;
    } catch (const CLI::CallForVersion& e) {
      console::write(std::string(e.what()) + "\n");
      return;
    } catch (const CLI::ParseError& e) {
      // An option the command lacks comes first: what the parser then refused may be that
      // option's value, taken for an argument.
      auto path = parsed_path();
      if (!report_unknown_option(path)) usage_error(path, reason_for(e, path));
      return;
    } catch (const console::Interrupted&) {
      // Ctrl-C while an input file was waited for (a FIFO whose writer is silent).
      console::print_line(SW::with_info(SW::ERR_CUSTOMER, console::MSG_INTERRUPTED).printed());
      return;
    }
    auto path = parsed_path();
    if (report_extras(path)) return;
    if (path.size() < 3) {  // a group, or the root, named without a command
      console::write(help_for(path));
      return;
    }
    dispatch(path);
  }

  bool parses(const std::vector<std::string>& words) {
    if (words.size() == 1 && (words[0] == "-v" || words[0] == "--version")) return true;
    dry = true;
    struct Reset {
      Impl& impl;
      ~Reset() {
        impl.dry = false;
        impl.forget_held();
      }
    } reset{*this};
    forget_held();
    std::vector<std::string> args = parser_words(words);
    try {
      root.clear();
      root.parse(args);
    } catch (const CLI::CallForHelp&) {
      return true;
    } catch (const CLI::CallForVersion&) {
      return true;
    } catch (const CLI::ParseError&) {
      return false;
    }
    for (const CLI::App* app : parsed_path()) {
      if (!app->remaining(false).empty()) return false;
    }
    return true;
  }
};

CommandTree::CommandTree(const std::vector<GroupSpec>& groups) : impl_(std::make_unique<Impl>(groups)) {}
CommandTree::~CommandTree() = default;

void CommandTree::run(const std::vector<std::string>& words) { impl_->run(words); }

bool CommandTree::parses(const std::vector<std::string>& words) { return impl_->parses(words); }

std::string CommandTree::help(const std::vector<std::string>& path) const {
  std::vector<CLI::App*> apps{&impl_->root};
  for (const auto& name : path) {
    try {
      apps.push_back(apps.back()->get_subcommand(name));
    } catch (const CLI::Error&) {
      break;
    }
  }
  return impl_->help_for(apps);
}

}  // namespace varkel
