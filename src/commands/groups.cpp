// The command groups in the order the root help lists them. Each group declares itself in its
// own file.
#include "commands/command.hpp"
#include "commands/device.hpp"
#include "commands/fido.hpp"
#include "commands/monitor.hpp"
#include "commands/ndef.hpp"
#include "commands/otp.hpp"
#include "commands/piv.hpp"

namespace varkel {

const std::vector<GroupSpec>& COMMANDS() {
  static const std::vector<GroupSpec> groups = {device_group(), fido_group(), otp_group(),
                                                ndef_group(),   piv_group(),  monitor_group()};
  return groups;
}

}  // namespace varkel
