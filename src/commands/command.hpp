#pragma once
// The command tree as data. Each group declares its commands, their options and handlers;
// the shell builds its parser from these declarations, so no group depends on the parser.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/choices.hpp"
#include "base/context.hpp"
#include "base/value.hpp"

namespace varkel {

enum class OptionKind { Text, Integer, Flag, Choice };

struct OptionSpec {
  std::string short_name;  // "-p" (may be empty)
  std::string long_name;   // "--pin"
  OptionKind kind = OptionKind::Text;
  std::string help;
  bool required = false;
  std::optional<std::string> default_value;  // shown in the help as [default: ...]
  std::optional<UpperCaseChoice> choice;     // for OptionKind::Choice
};

// The values given on one line, by long option name without the dashes ("pin").
class Invocation {
 public:
  Invocation(VarkelContextObject& ctx, std::map<std::string, std::string> values)
      : ctx_(ctx), values_(std::move(values)) {}

  VarkelContextObject& ctx() { return ctx_; }
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  // Text of an option (a choice comes upper-cased); empty when absent.
  std::string text(const std::string& name) const;
  // An integer option; absent gives std::nullopt.
  std::optional<std::int64_t> integer(const std::string& name) const;
  bool flag(const std::string& name) const { return has(name); }

 private:
  VarkelContextObject& ctx_;
  std::map<std::string, std::string> values_;
};

using Handler = std::function<void(Invocation&)>;

struct CommandSpec {
  std::string name;
  std::string help;  // first line is what the group's command list shows
  std::vector<OptionSpec> options;
  Handler handler;
};

struct GroupSpec {
  std::string name;
  std::string help;
  std::vector<CommandSpec> commands;
  // The group's own body, postponed until the line's context object is first read.
  std::function<void(VarkelContextObject&)> body;
  // True when the group's commands receive an opened device under "dev".
  bool resolves_device = true;
};

// The device resolver that the root group registers under "dev" for every group but `device`.
// Installed by the layer that opens devices; without it "dev" holds nothing.
using DeviceResolver = std::function<std::any(const std::string& group, VarkelContextObject& ctx)>;
void set_device_resolver(DeviceResolver resolver);
const DeviceResolver& device_resolver();

// Registers the device resolution of the groups fido, otp, ndef and piv (call once at start).
void install_device_resolution();

// Prints a command's result record as the line's answer.
void print_record(const Record& record);

// The groups, in registration order: device, fido, otp, ndef, piv, monitor.
const std::vector<GroupSpec>& COMMANDS();

}  // namespace varkel
