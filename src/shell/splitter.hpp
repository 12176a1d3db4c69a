#pragma once
// Splits a command line into words by POSIX shell rules, with nothing expanded: blanks separate
// words; single quotes keep everything literally; double quotes group, and inside them a
// backslash escapes only $ ` " \ and the line end; outside quotes a backslash escapes any
// character. "#" is an ordinary character (a PIN or a name may hold it).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varkel {

struct SplitResult {
  std::vector<std::string> words;
  std::optional<std::string> error;  // set when the line cannot be split
};

SplitResult split_words(std::string_view line);

}  // namespace varkel
