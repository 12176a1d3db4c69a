/*
 * Checks typed option values against a fixed list of upper-case names. UpperCaseChoice upper-cases
 * the input before looking it up, and builds the message for input that matched nothing.
 * EnumChoice fills such a list from member names, and enum_member_name turns an accepted value
 * back into one.
 */
#include "commands/choices.hpp"

#include <algorithm>
#include <stdexcept>

namespace varkel {
namespace {
std::string upper(std::string s) {
  for (auto& c : s) {
    // Only ASCII a to z change, whatever the locale; digits, dashes and the bytes of multi-byte
    // characters pass through.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}
}  // namespace

UpperCaseChoice::UpperCaseChoice(std::vector<std::string> choices) : choices_(std::move(choices)) {
  for (const auto& c : choices_) {
    if (upper(c) != c) throw std::logic_error("Choice not all uppercase: " + c);
  }
}

std::optional<std::string> UpperCaseChoice::convert(const std::string& value) const {
  std::string u = upper(value);
  if (std::find(choices_.begin(), choices_.end(), u) != choices_.end()) return u;
  return std::nullopt;
}

std::string UpperCaseChoice::reason(const std::string& value) const {
  std::string joined;
  for (size_t i = 0; i < choices_.size(); ++i) {
    if (i) joined += ", ";
    joined += choices_[i];
  }
  return "invalid choice: " + value + ". (choose from " + joined + ")";
}

UpperCaseChoice EnumChoice(const std::vector<std::string>& member_names) {
  std::vector<std::string> shown;
  shown.reserve(member_names.size());
  for (auto name : member_names) {
    std::replace(name.begin(), name.end(), '_', '-');
    shown.push_back(std::move(name));
  }
  return UpperCaseChoice(std::move(shown));
}

std::string enum_member_name(const std::string& accepted) {
  std::string name = accepted;
  // Turns every dash back, so the round trip needs member names that hold none themselves.
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

void prompt_for_touch() {}

}  // namespace varkel
