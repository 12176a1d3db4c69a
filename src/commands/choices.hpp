#pragma once
// Option value types shared by the command groups.
#include <optional>
#include <string>
#include <vector>

namespace varkel {

// A case-insensitive choice among upper-case names. Building one with a choice that is not
// upper case is a programming error (std::logic_error "Choice not all uppercase: X").
class UpperCaseChoice {
 public:
  explicit UpperCaseChoice(std::vector<std::string> choices);
  // The upper-cased value when it is one of the choices.
  std::optional<std::string> convert(const std::string& value) const;
  // The usage-error reason for a value that is not a choice.
  std::string reason(const std::string& value) const;
  const std::vector<std::string>& choices() const { return choices_; }

 private:
  std::vector<std::string> choices_;
};

// An UpperCaseChoice over an enumeration's member names ("_" written as "-"). The accepted text
// is turned back ("-" to "_") to name the member.
UpperCaseChoice EnumChoice(const std::vector<std::string>& member_names);
std::string enum_member_name(const std::string& accepted);

// The touch callback for operations that may wait for a touch on the key; it does nothing.
void prompt_for_touch();

}  // namespace varkel
