// The control seam: the verb lines of `varkel-vkey VERB` and platform::vkey_control.
#include "vkey/seams/session.hpp"

namespace varkel::vkey::seams {

bool control(Bus& bus, wire::Reader& in, wire::Writer& out) {
  std::string line = in.str();
  if (line == "shutdown") {
    out.u8(1).str("bye");
    return true;
  }
  bool ok = false;
  std::string text = bus.control(line, ok);
  out.u8(ok ? 1 : 0).str(text);
  return false;
}

}  // namespace varkel::vkey::seams
