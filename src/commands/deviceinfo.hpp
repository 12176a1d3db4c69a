#pragma once
// "monitor deviceinfo": the identification of the attached key on the current monitor object.
// The monitor's get_device_basic_info, get_basic_info_hid and get_basic_info_ccid live in
// deviceinfo.cpp; the queries themselves are channel/identity.hpp, the model catalogue
// channel/device_infos.hpp.
#include "commands/command.hpp"

namespace varkel {

// The command of the `monitor` group; it runs without the shell's lock and takes it itself.
CommandSpec deviceinfo_command();

}  // namespace varkel
