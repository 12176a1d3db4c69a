#pragma once
// The `ndef` command group: reads and sets whether the key's NDEF application (the NFC tag
// function) is switched on. Its device is the NDEF applet, selected by the device resolution.
#include <cstdint>
#include <vector>

#include "commands/command.hpp"

namespace varkel::ndefcmd {

// In this order: the option lists its choices as ON, OFF.
enum class APPSTATE : std::uint8_t { ON = 1, OFF = 0 };

}  // namespace varkel::ndefcmd

namespace varkel {

GroupSpec ndef_group();

}  // namespace varkel
