#pragma once
// A reader of INI text that reads it exactly as the inih library does when built with its
// defaults, for systems where that library is not at hand (Windows): the same lines are
// comments, sections, entries and continuation lines, and the same lines are errors.
//
// The rules: a line is stripped of blanks at both ends (C locale isspace); an empty line or one
// starting with ';' or '#' is a comment; "[name]" opens a section (the name up to the first ']',
// blanks kept); "name = value" or "name : value" is an entry (name and value stripped, the value
// cut at a ';' that follows a blank); an indented line after an entry continues it: the entry's
// name is given again with that line, stripped but not cut at a ';', as its value. Anything else is an error, and reading goes
// on. A UTF-8 byte order mark before the first line is skipped. Names of sections and of
// continued entries are kept to their first 49 bytes, as the library keeps them.
#include <cstddef>
#include <functional>
#include <string_view>

namespace varkel {

// The library's longest line, its line end included; a longer line is read in pieces of one
// less than this.
inline constexpr std::size_t INI_TEXT_MAX_LINE = 200;

using IniEntry = std::function<void(std::string_view section, std::string_view name, std::string_view value)>;

// Calls on_entry for every entry and continuation line, in order. Returns 0, or the number
// (from 1, counted as the library counts) of the first line that is an error. Lines are split at
// '\n' only; the caller keeps NUL bytes and lines with more than blanks past INI_TEXT_MAX_LINE - 1
// bytes away, which the library reads otherwise.
int parse_ini_text(std::string_view text, const IniEntry& on_entry);

}  // namespace varkel
