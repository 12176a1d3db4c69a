/*
 * Prints records on the console and installs the resolver that opens the device for a command
 * group, ending the command when there is none.
 */
#include "channel/opener.hpp"
#include "commands/command.hpp"
#include "base/console.hpp"

namespace varkel {

void print_record(const Record& record) { console::print_line(record.repr()); }

void install_device_resolution() {
  set_device_resolver([](const std::string& group, VarkelContextObject& ctx) -> std::any {
    ResolveHooks hooks;
    hooks.print = print_record;
    hooks.call_on_close = [&ctx](std::function<void()> fn) { ctx.call_on_close(std::move(fn)); };
    std::shared_ptr<Device> device = resolve_device(group, need_clear_dev(), hooks);
    if (!device) throw AbortCommand{};  // the failure record is printed; the command does not run
    // The std::any holds exactly a std::shared_ptr<Device>, so a std::any_cast must name that
    // type.
    return device;
  });
}

}  // namespace varkel
