#pragma once
// Opening files that live in a directory every user can write (/tmp): the
// settings file and the debug log. Another user could have planted a link,
// a FIFO, a directory, a file of their own, or a hard link to some other file at
// the path; none of those is ever used.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varkel {

// Appends text with one write to the file at path, created with mode 0600 when missing.
// False when the path is not a regular file owned by the effective user with exactly one link
// (a symbolic or hard link, a FIFO, a directory, another user's file), or the write fails.
bool append_to_owned_file(const std::string& path, std::string_view text);

// The same for a file kept under max_size bytes: when the text would take a non-empty file past
// it, the file is first renamed to old_path (replacing an older file there only when that one
// passes the same checks; otherwise nothing is written) and the text starts a new file.
bool append_to_bounded_file(const std::string& path, std::string_view text, std::size_t max_size,
                            const std::string& old_path);

// The contents of the file at path (at most max_size bytes), under the same rules; nothing
// when it is missing, not ours or unreadable.
std::optional<std::string> read_owned_file(const std::string& path, std::size_t max_size);

// Files the user names (keys, certificates, requests). A regular file or a missing name: the
// bytes go to a new file beside the target, which then replaces the target in one step, so a
// failure never leaves a partial or empty file at the path. A replaced file's mode (and where
// it can be kept, its owner and group) passes to the new one, never wider than it was; a new
// file gets the usual mode (0666 less the umask). Anything else the path names is written as it
// is and nothing is created beside it: a FIFO (refused at once when no process reads it), a
// character device (/dev/null, a terminal), or what a symbolic link leads to (/dev/stdout,
// /dev/fd/N). A link to a regular file is replaced like a file, and the file it named is left
// alone, unless the link is one of the process's descriptors (/dev/stdout to a file): then that
// file is written in place. Raises Failure with the
// system's reason when the file cannot be made or written, and console::Interrupted when Ctrl-C
// ends a write that waits for its reader. On Windows a replaced file passes on its security
// descriptor and attributes, and a device (NUL, CON, a named pipe) is written as it is.
void replace_file(const std::string& path, std::string_view bytes);

// The contents of a file the user names, at most max_size bytes; failure text (the system's
// reason, "File too large", one of the two below) in `error` when it cannot be read. A pipe or a
// FIFO is read until its writer closes it, however long that takes: a console interrupt (Ctrl-C)
// ends the wait with console::Interrupted. The shell's own standard input (under any name:
// /dev/stdin, /proc/self/fd/0) and a terminal are never read: the shell reads its lines there.
std::optional<std::string> read_user_file(const std::string& path, std::size_t max_size, std::string& error);
inline constexpr const char* MSG_SHELL_INPUT = "The standard input of the shell cannot be read as a file";
inline constexpr const char* MSG_TERMINAL_INPUT = "A terminal cannot be read as a file";

}  // namespace varkel
