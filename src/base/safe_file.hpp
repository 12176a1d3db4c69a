#pragma once
// Opening files that live in a directory every user can write (/tmp): the
// settings file and the debug log. Another user could have planted a link,
// a FIFO, a directory or a file of their own at the path; none of those is
// ever used.

#include <sys/types.h>

#include <string>

namespace varkel {

// A file descriptor that is closed when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership and returns the descriptor.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// Opens path with flags (O_RDONLY, or O_WRONLY|O_APPEND|O_CREAT, ...) and mode
// for a newly created file. Never follows a symbolic link in the last path
// component and never blocks on a FIFO. Returns an invalid descriptor unless
// the opened object is a regular file owned by the effective user (checked on
// the descriptor, so the path cannot be swapped in between).
UniqueFd open_owned_file(const std::string& path, int flags, mode_t mode = 0600);

}  // namespace varkel
