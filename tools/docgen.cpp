// varkel-docgen: writes what the build ships beside the programs from their own declarations.
//   varkel-docgen varkel VERSION RULES-PATH OUT   varkel(1)
//   varkel-docgen vkey VERSION OUT                varkel-vkey(1)
//   varkel-docgen udev OUT                        the udev rules
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tools/docgen.hpp"

namespace {

int usage() {
  std::cerr << "usage: varkel-docgen varkel VERSION RULES-PATH OUT | vkey VERSION OUT | udev OUT\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string text;
  if (args.size() == 4 && args[0] == "varkel")
    text = varkel::docs::varkel_page(args[1], args[2]);
  else if (args.size() == 3 && args[0] == "vkey")
    text = varkel::docs::vkey_page(args[1]);
  else if (args.size() == 2 && args[0] == "udev")
    text = varkel::docs::udev_rules();
  else
    return usage();
  const std::string& out = args.back();
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) {
    std::perror(("varkel-docgen: " + out).c_str());
    return 1;
  }
  return 0;
}
