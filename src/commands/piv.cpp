#include "commands/piv.hpp"

namespace varkel {

GroupSpec piv_group() {
  GroupSpec g;
  g.name = "piv";
  g.help =
      "Manage the PIV applications.\n"
      "\n"
      "Examples:\n"
      "\n"
      "  Select the PIV application:\n"
      "  $ piv select\n"
      "\n"
      "  Reset the PIV application:\n"
      "  $ piv reset";
  g.body = require_device;
  g.resolve_device = channel_resolver();
  return g;
}

}  // namespace varkel
