// The udev rules, written from the table of vendor and product IDs the program looks for, so that
// every key varkel supports is one the logged-in user may open.
#include <cstdio>
#include <string>

#include "channel/definition.hpp"
#include "tools/docgen.hpp"

namespace varkel::docs {

namespace {

// As sysfs writes idVendor and idProduct: four lower-case hexadecimal digits.
std::string sysfs_hex(std::uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

}  // namespace

std::string udev_rules() {
  std::string out =
      "# varkel: the maker's security keys belong to the user logged in at the seat (uaccess), both\n"
      "# their hidraw nodes (the FIDO and keyboard interfaces) and their USB devices (configuration\n"
      "# and the CCID interface, which pcscd reads). Written by the build from the program's table of\n"
      "# supported keys; edit that table, not this file.\n"
      "ACTION==\"remove\", GOTO=\"varkel_end\"\n";
  for (const auto& [vid, pids] : DICT_VID_PID) {
    std::string products;
    for (std::uint16_t pid : pids) products += (products.empty() ? "" : "|") + sysfs_hex(pid);
    const std::string v = sysfs_hex(vid);
    out += "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"" + v + "\", ATTRS{idProduct}==\"" + products +
           "\", TAG+=\"uaccess\"\n";
    out += "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"" + v + "\", ATTR{idProduct}==\"" +
           products + "\", TAG+=\"uaccess\"\n";
  }
  return out + "LABEL=\"varkel_end\"\n";
}

}  // namespace varkel::docs
