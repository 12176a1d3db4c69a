#pragma once
// What the build writes from the program's own declarations: the two manual pages and the
// udev rules.
#include <string>

namespace varkel::docs {

// varkel(1): the shell, and every group, command, option and argument of commands::COMMANDS().
// rules_path: where the package installs the udev rules (named under FILES).
std::string varkel_page(const std::string& version, const std::string& rules_path);

// varkel-vkey(1): its two forms, the options of `serve`, the control verbs and the profiles.
std::string vkey_page(const std::string& version);

// The udev rules that give the logged-in user the maker's keys: their hidraw nodes and their
// USB devices, by the vendor and product IDs the program looks for.
std::string udev_rules();

}  // namespace varkel::docs
