#include "commands/command.hpp"

#include <cctype>

#include "base/console.hpp"
#include "base/safe_file.hpp"
#include "base/secret.hpp"
#include "base/sw.hpp"
#include "channel/device.hpp"
#include "channel/opener.hpp"
#include "commands/fido_controller.hpp"
#include "fido2/ctap.hpp"

namespace varkel {

std::string OptionSpec::key() const {
  std::string k = long_name;
  // Only leading dashes go: "--pin" gives "pin", while a dash inside the name stays.
  k.erase(0, k.find_first_not_of('-'));
  return k;
}

std::string ArgumentSpec::key() const {
  std::string k;
  for (char c : name) k += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

Invocation::~Invocation() {
  // This reaches the map's own strings only; text(OptionSpec) returns a copy, so secrets are read
  // through secret().
  for (auto& [key, value] : values_) wipe(value.data(), value.size());
}

const std::string& Invocation::text(const ArgumentSpec& argument) const {
  static const std::string none;
  auto it = values_.find(argument.value_key());
  return it == values_.end() ? none : it->second;
}

void Invocation::write(const ArgumentSpec& argument, std::string_view bytes) const {
  const std::string& path = text(argument);
  if (path == "-") {
    console::write_data(bytes);
  } else {
    replace_file(path, bytes);
  }
}

std::string Invocation::text(const OptionSpec& option) const {
  auto it = values_.find(option.key());
  return it == values_.end() ? std::string() : it->second;
}

std::optional<std::int64_t> Invocation::integer(const OptionSpec& option) const {
  auto it = values_.find(option.key());
  if (it == values_.end()) return std::nullopt;
  // A number too large for 64 bits makes stoll throw, which run_command reports as ERR_CUSTOMER.
  return std::stoll(it->second);  // the parser admitted only decimal integers
}

void run_command(const std::function<void()>& body) {
  Record record;
  try {
    body();
    return;
  } catch (const fido2::CtapError& e) {
    record = SW::get_info(static_cast<std::uint32_t>(e.code().value() & 0xFF));
  } catch (const AnswerLost& e) {
    // The no-answer status, with what the user must know: the key may have done it.
    record = SW::with_info(SW_NO_ANSWER, Value(e.what()));
  } catch (const std::exception& e) {
    record = SW::with_info(SW::ERR_CUSTOMER, Value(e.what()));
  }
  print_record(record);
}

Handler guarded(Handler h) {
  return [h = std::move(h)](Invocation& inv) { run_command([&] { h(inv); }); };
}

void print_record(const Record& record) { console::print_line(record.printed()); }

void require_device(VarkelContextObject& ctx) {
  if (!ctx.get("dev").has_value()) throw AbortCommand{};
}

DeviceResolver channel_resolver(FidoOpener fido) {
  return [fido = std::move(fido)](const std::string& group, VarkelContextObject& ctx) -> std::any {
    ResolveHooks hooks;
    hooks.print = print_record;
    hooks.call_on_close = [&ctx](std::function<void()> fn) { ctx.call_on_close(std::move(fn)); };
    hooks.fido = fido;
    // A controller kept from an earlier line whose key has left since is dropped, and the line
    // opens the key afresh (an enrollment in progress went with the old controller).
    if (group == "fido") kept_controller_gone();
    std::shared_ptr<Device> device = resolve_device(group, need_clear_dev(), hooks);
    if (!device) throw AbortCommand{};  // the failure record is printed; the command does not run
    return device;
  };
}

}  // namespace varkel
