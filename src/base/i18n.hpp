#pragma once
// Translation hook: every user-visible message passes through _(). No
// catalogue is loaded, so it returns its argument unchanged.

#include <string>
#include <string_view>

namespace varkel {

// Returns the text to show for a message (currently the message itself).
inline std::string _(std::string_view text) { return std::string(text); }

}  // namespace varkel
