#pragma once
// The `fido` group: information, reset and the PIN commands over the line's Fido2Controller.
// Each command prints exactly one record, also when the key refuses or answers something
// unusable.
#include "commands/command.hpp"

namespace varkel {

GroupSpec fido_group();

}  // namespace varkel
