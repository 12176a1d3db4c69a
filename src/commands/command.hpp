#pragma once
// The command tree as data. Each group file declares its whole group (help, body, device
// resolution, commands, options, handlers); the shell builds its parser from these
// declarations, so no group depends on the parser.
#include <any>
#include <cstdint>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/device.hpp"
#include "channel/opener.hpp"
#include "commands/choices.hpp"
#include "base/context.hpp"
#include "base/value.hpp"

namespace varkel {

enum class OptionKind { Text, Integer, Flag, Choice };

// Checks a value as typed: the reason it is refused, or nothing. The reason is shown in the usage
// error "Invalid value for "name": reason", so it must not repeat a secret value.
using ValueCheck = std::function<std::optional<std::string>(const std::string& value)>;

// One option of a command. Each group declares its options once, as constants that both the
// command's declaration and its handler use, so a handler cannot ask for an option by a name
// that does not exist.
struct OptionSpec {
  std::string short_name;  // "-p" (may be empty)
  std::string long_name;   // "--pin"
  OptionKind kind = OptionKind::Text;
  std::string help;
  bool required = false;
  std::optional<std::string> default_value = {};  // shown in the help as [default: ...]
  std::optional<UpperCaseChoice> choice = {};     // for OptionKind::Choice
  ValueCheck check = {};                     // for OptionKind::Text, when set
  // The value is a secret (a PIN, PUK, key, password, OTP secret or challenge, or a raw APDU
  // that may carry one): it is wiped after the line and a line that holds it is never kept.
  bool secret = false;

  // The name a value is kept under: the long name without its dashes ("pin").
  std::string key() const;
};

// The option, marked as carrying a secret.
inline OptionSpec secret(OptionSpec option) {
  option.secret = true;
  return option;
}

// A positional argument of a command.
enum class ArgumentKind {
  Text,
  // A file read while the line is parsed: its contents are the value ("-" is the command's
  // standard input, which is empty). A file that cannot be read is a usage error.
  InputFile,
  // A file the command writes on success, or "-" for the command's output.
  OutputFile,
};

struct ArgumentSpec {
  std::string name;  // as the usage line shows it: "SLOT", "PUBLIC-KEY"
  ArgumentKind kind = ArgumentKind::Text;
  ValueCheck check = {};  // for ArgumentKind::Text, when set

  // The parameter's name in messages: "slot", "public_key".
  std::string key() const;
  // The key its value is kept under among the line's values ("<slot>"), apart from the options'.
  std::string value_key() const { return "<" + key() + ">"; }
};

// The values given on one line, and the line's context object.
class Invocation {
 public:
  // values: by OptionSpec::key().
  Invocation(VarkelContextObject& ctx, std::map<std::string, std::string> values)
      : ctx_(ctx), values_(std::move(values)) {}
  // The values (PINs, keys, the contents of a key file) are wiped when the line ends.
  ~Invocation();
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;

  VarkelContextObject& ctx() { return ctx_; }
  bool has(const OptionSpec& option) const { return values_.count(option.key()) != 0; }
  // Text of an option (a choice comes upper-cased); empty when absent.
  std::string text(const OptionSpec& option) const;
  // The value of an option that carries a secret, in place (no copy; wiped when the line ends);
  // empty when absent.
  const std::string& secret(const OptionSpec& option) const {
    static const std::string none;
    const auto it = values_.find(option.key());
    return it == values_.end() ? none : it->second;
  }
  // An integer option; absent gives std::nullopt.
  std::optional<std::int64_t> integer(const OptionSpec& option) const;
  bool flag(const OptionSpec& option) const { return has(option); }
  // An argument's value: its text, or for an input file the file's contents.
  const std::string& text(const ArgumentSpec& argument) const;
  // Writes bytes to an output-file argument: a new file that replaces the named one in one step
  // (Failure with the system's reason), or for "-" the command's output.
  void write(const ArgumentSpec& argument, std::string_view bytes) const;

  // The line's opened device as a D. When the device resolution found none it has printed
  // the line's record already, and the command ends quietly (AbortCommand).
  template <class D>
  D& device() {
    const auto* dev = std::any_cast<std::shared_ptr<Device>>(&ctx_.get("dev"));
    auto* d = dev ? dynamic_cast<D*>(dev->get()) : nullptr;
    if (d == nullptr) throw AbortCommand{};
    return *d;
  }

 private:
  VarkelContextObject& ctx_;
  std::map<std::string, std::string> values_;
};

using Handler = std::function<void(Invocation&)>;

// Runs a command's body so that every failure it raises becomes the line's one record: the
// key's CTAP status through the status-word table, anything else as ERR_CUSTOMER with its
// message. AbortCommand and an interrupt pass through.
void run_command(const std::function<void()>& body);

// A handler that runs `h` under run_command.
Handler guarded(Handler h);

struct CommandSpec {
  std::string name;
  std::string help;  // first line is what the group's command list shows
  std::vector<OptionSpec> options;
  Handler handler;
  std::vector<ArgumentSpec> arguments = {};  // in the order the line gives them
};

// What opens the device of a group's lines (the "dev" entry of the context object).
using DeviceResolver = std::function<std::any(const std::string& group, VarkelContextObject& ctx)>;

struct GroupSpec {
  std::string name;
  std::string help;
  std::vector<CommandSpec> commands;
  // The group's own body, postponed until the line's context object is first read.
  std::function<void(VarkelContextObject&)> body;
  // Opens the device of the group's lines; empty for groups whose commands open nothing
  // through the context object (`device`, `monitor`).
  DeviceResolver resolve_device;
};

// The resolution of the groups that receive an opened device: up to 5 attempts, the failure
// record, the device closed when the line ends. `fido` opens the FIDO branch with it.
DeviceResolver channel_resolver(FidoOpener fido = {});

// The body of the groups otp, ndef and piv: the command ends quietly when the line has no device.
void require_device(VarkelContextObject& ctx);

// Prints a command's result record as the line's answer.
void print_record(const Record& record);

// The groups, in registration order: device, fido, otp, ndef, piv, monitor.
const std::vector<GroupSpec>& COMMANDS();

}  // namespace varkel
