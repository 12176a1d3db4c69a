#pragma once
// The `piv` command group: the key's PIV application. Its device is the PIV applet,
// selected by the device resolution.
#include "commands/command.hpp"

namespace varkel {

GroupSpec piv_group();

}  // namespace varkel
