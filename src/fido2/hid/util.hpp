#pragma once
// Helpers shared by the HID backends.
#include <functional>
#include <string>
#include <vector>

#include "fido2/hid/base.hpp"

namespace varkel::fido2::hid {

// The text as given when it is valid UTF-8; otherwise fails.
std::string utf8_text(std::string text);

// The descriptors of the paths that describe a FIDO interface, in order. A path that
// is no FIDO interface, that the system cannot open, or that fails otherwise is skipped.
std::vector<HidDescriptor> collect_descriptors(const std::vector<std::string>& paths,
                                               const std::function<HidDescriptor(const std::string&)>& describe);

}  // namespace varkel::fido2::hid
