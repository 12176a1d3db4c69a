#pragma once
// Opening files that live in a directory every user can write (/tmp): the
// settings file and the debug log. Another user could have planted a link,
// a FIFO, a directory or a file of their own at the path; none of those is
// ever used.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varkel {

// Appends text with one write to the file at path, created with mode 0600 when missing.
// False when the path is not a regular file owned by the effective user (a link, a FIFO, a
// directory, another user's file), or the write fails.
bool append_to_owned_file(const std::string& path, std::string_view text);

// The contents of the file at path (at most max_size bytes), under the same rules; nothing
// when it is missing, not ours or unreadable.
std::optional<std::string> read_owned_file(const std::string& path, std::size_t max_size);

}  // namespace varkel
