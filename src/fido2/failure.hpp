#pragma once
// The plain failure type and the translation hook as the FIDO client uses them.
#if __has_include("shell/base/failure.hpp") && __has_include("shell/base/i18n.hpp")
#include "shell/base/failure.hpp"
#include "shell/base/i18n.hpp"
#else
#include <stdexcept>
#include <string>
#include <string_view>

namespace varkel {
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
inline std::string _(std::string_view text) { return std::string(text); }
}  // namespace varkel
#endif
