#include "vkey/fault.hpp"

#include <array>
#include <utility>

namespace varkel::vkey {

namespace {
constexpr std::array<std::pair<Fault, std::string_view>, 9> kNames{{
    {Fault::Off, "off"},
    {Fault::Silent, "silent"},
    {Fault::Slow, "slow"},
    {Fault::UnplugMid, "unplug-mid-exchange"},
    {Fault::Truncated, "truncated"},
    {Fault::Garbage, "garbage"},
    {Fault::Len0, "len0"},
    {Fault::Len1, "len1"},
    {Fault::LostAnswer, "lost-answer"},
}};
}

std::optional<Fault> fault_from_text(std::string_view s) {
  for (auto& [f, n] : kNames)
    if (n == s) return f;
  return std::nullopt;
}

std::string fault_text(Fault f) {
  for (auto& [k, n] : kNames)
    if (k == f) return std::string(n);
  return "?";
}

}  // namespace varkel::vkey
