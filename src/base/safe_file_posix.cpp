#include "base/safe_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/console.hpp"
#include "base/failure.hpp"
#include "base/i18n.hpp"
#include "base/secret.hpp"

namespace varkel {

namespace {

// A file descriptor that is closed when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&&) = delete;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Whether an opened or looked-up object may be used as one of our files in a shared directory:
// a regular file of the effective user with exactly one name. A second name (a hard link another
// user made to one of our files, or ours to theirs) would let a write at this path land in a
// file that lives on elsewhere.
bool is_private_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
}

// Opens path with flags and mode for a newly created file. Never follows a symbolic link in
// the last path component and never blocks on a FIFO; invalid unless the opened object passes
// is_private_file (checked on the descriptor, so the path cannot be swapped in between).
UniqueFd open_owned_file(const std::string& path, int flags, mode_t mode) {
  // O_NONBLOCK keeps open() from waiting for a peer when the path is a FIFO;
  // it is cleared again once the object is known to be a regular file.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  UniqueFd file(fd);
  if (!file) return file;

  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !is_private_file(st)) return UniqueFd();
  const int fl = ::fcntl(file.get(), F_GETFL);
  if (fl < 0 || ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return UniqueFd();
  return file;
}

bool write_all_fd(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool append_to_owned_file(const std::string& path, std::string_view text) {
  // One open, one write with O_APPEND and one close: entries of two threads or processes
  // follow one another whole.
  UniqueFd fd = open_owned_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  return fd && write_all_fd(fd.get(), text);
}

bool append_to_bounded_file(const std::string& path, std::string_view text, std::size_t max_size,
                            const std::string& old_path) {
  // Two tries: when another writer rotates the file between our open and our rename, the file
  // it started is the one to append to.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd = open_owned_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!fd) return false;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return false;
    const auto size = static_cast<std::size_t>(opened.st_size);
    if (size == 0 || text.size() <= max_size - std::min(size, max_size)) return write_all_fd(fd.get(), text);

    // Full: the file moves to old_path, replacing an older one only when that passes the same
    // checks (a link, a directory or another user's file there is never replaced), and the
    // rename is made only while the path still names the file that was checked.
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) continue;
    struct stat old {};
    if (::lstat(old_path.c_str(), &old) == 0) {
      if (!is_private_file(old)) return false;
    } else if (errno != ENOENT) {
      return false;
    }
    if (::rename(path.c_str(), old_path.c_str()) != 0) return false;
  }
  // Rotated (by us or by another writer): the entry starts the new file.
  UniqueFd fd = open_owned_file(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  return fd && write_all_fd(fd.get(), text);
}

std::optional<std::string> read_owned_file(const std::string& path, std::size_t max_size) {
  UniqueFd fd = open_owned_file(path, O_RDONLY, 0);
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < max_size) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > max_size) out.resize(max_size);
  return out;
}

}  // namespace varkel

namespace varkel {

namespace {

std::string reason(const std::string& path, int err) { return path + ": " + std::strerror(err); }

// Writes all of bytes to fd. A write that waits for a slow reader (a FIFO, a terminal) ends on
// Ctrl-C: the interrupt breaks the wait (EINTR), and the line is interrupted.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      console::check_interrupt();
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The mode a file that replaces `old` gets: old's permission bits, its owner and group where
// they can be kept, and never more than old allowed: when the group cannot be kept, the new
// group gets none of them.
void take_mode_of(const std::string& path, int fd, const struct stat& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) throw Failure(reason(path, errno));
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0 &&
      ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // Neither owner nor group could be kept: the check below sees to the group's bits.
  }
  if (::fstat(fd, &now) != 0) throw Failure(reason(path, errno));
  mode_t mode = old.st_mode & 0777;
  if (now.st_gid != old.st_gid) mode &= ~static_cast<mode_t>(0070);
  if (::fchmod(fd, mode) != 0) throw Failure(reason(path, errno));
}

// Writes into what the path names, as it is: a FIFO or character device (/dev/null, a terminal),
// or what a symbolic link leads to (/dev/stdout and /dev/fd/N lead to the process's own pipes,
// terminals and files; replace_file sends other links to regular files to the rename). Nothing
// is created there. False for a link that leads to no file: that name is replaced like a missing one.
bool write_in_place(const std::string& path, std::string_view bytes, bool is_link) {
  // Without O_NONBLOCK, opening a FIFO would wait for a reader that may never come: with it, the
  // open fails at once (ENXIO) when no process reads, and the flag is cleared once it succeeds.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT && is_link) return false;
    struct stat st {};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
      throw Failure(path + ": no process is reading from this FIFO");
    throw Failure(reason(path, err));
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) throw Failure(reason(path, errno));
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISREG(st.st_mode))
    throw Failure(path + ": not a file, FIFO or character device");
  const int fl = ::fcntl(file.get(), F_GETFL);
  if (fl < 0 || ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) throw Failure(reason(path, errno));
  if (S_ISREG(st.st_mode) && ::ftruncate(file.get(), 0) != 0) throw Failure(reason(path, errno));
  if (!write_all(file.get(), bytes)) throw Failure(reason(path, errno ? errno : EIO));
  return true;
}

// A new file beside the target, renamed over it: a failure never leaves a partial or empty file
// at the path. `old` is the regular file it replaces, if any.
void replace_by_rename(const std::string& path, std::string_view bytes, const struct stat* old) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A file that replaces another is made private first and gets the old one's mode before any
  // byte is written to it; a new one gets the usual mode (0666 less the umask).
  const mode_t create_mode = old != nullptr ? 0600 : 0666;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    unsigned char r[6];
    if (RAND_bytes(r, sizeof r) != 1) throw Failure("No random numbers for a file name");
    static const char* const digits = "0123456789abcdef";
    std::string suffix;
    for (unsigned char c : r) suffix += {digits[c >> 4], digits[c & 15]};
    temp = dir + "." + base + "." + suffix + ".tmp";
    do {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) throw Failure(reason(path, errno));
  }
  if (fd < 0) throw Failure(reason(path, EEXIST));
  UniqueFd file(fd);
  // No fsync: the rename makes the replacement whole for every reader and against any failure
  // of this process, and a sync per line would cost more than the key's own work.
  try {
    if (old != nullptr) take_mode_of(path, file.get(), *old);
    int err = 0;
    if (!write_all(file.get(), bytes)) err = errno ? errno : EIO;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) throw Failure(reason(path, err));
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

// Whether the directory holding path is a process's descriptor table (/proc/PID/fd, which
// /dev/fd and /proc/self/fd lead to).
bool in_descriptor_table(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char real[PATH_MAX];
  if (::realpath(dir.c_str(), real) == nullptr) return false;
  const std::string_view d(real);
  if (d.size() < 9 || d.substr(0, 6) != "/proc/" || d.substr(d.size() - 3) != "/fd") return false;
  const std::string_view pid = d.substr(6, d.size() - 9);
  return !pid.empty() && std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a symbolic link leads, through at most a few further links, to one of the process's
// descriptors (/dev/stdout, /dev/fd/N, a link the user made to /proc/self/fd/1).
bool names_a_descriptor(std::string path) {
  for (int hop = 0; hop < 8; ++hop) {
    if (in_descriptor_table(path)) return true;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string next(target, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    path = next[0] == '/' || slash == std::string::npos ? next : path.substr(0, slash + 1) + next;
  }
  return false;
}

}  // namespace

void replace_file(const std::string& path, std::string_view bytes) {
  // Only a regular file or a missing name is replaced; anything else is written as it is. A link
  // that leads to a regular file is replaced too (its target stays as it was), unless it is a
  // descriptor of the process: then the user asked for the descriptor's file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) throw Failure(reason(path, errno));
    replace_by_rename(path, bytes, nullptr);
    return;
  }
  if (S_ISREG(st.st_mode)) return replace_by_rename(path, bytes, &st);
  struct stat target {};
  if (S_ISLNK(st.st_mode) && (::stat(path.c_str(), &target) != 0 || S_ISREG(target.st_mode)) &&
      !names_a_descriptor(path))
    return replace_by_rename(path, bytes, nullptr);
  if (!write_in_place(path, bytes, S_ISLNK(st.st_mode))) replace_by_rename(path, bytes, nullptr);
}

std::optional<std::string> read_user_file(const std::string& path, std::size_t max_size, std::string& error) {
  // Opened without waiting (a FIFO's open would wait for a writer) and read the same way: the
  // waits for more data are ours, and they notice a console interrupt.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    error = std::strerror(EISDIR);
    return std::nullopt;
  }
  // The shell reads its lines from standard input: a name of it (/dev/stdin, /proc/self/fd/0)
  // or a terminal would take the next lines as the file's contents.
  struct stat in {};
  if (::fstat(STDIN_FILENO, &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
    error = _(MSG_SHELL_INPUT);
    return std::nullopt;
  }
  if (::isatty(file.get())) {
    error = _(MSG_TERMINAL_INPUT);
    return std::nullopt;
  }
  // The file may be a private key: one buffer of its final size where the size is known, and the
  // read buffer wiped, so no copy is left behind in freed memory (nor when the read is given up).
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(std::min<std::size_t>(st.st_size, max_size) + 1);
  char buf[65536];
  ReadWiper wipe_buf(buf, out);
  constexpr int kWaitSliceMs = 100;
  for (;;) {
    console::check_interrupt();
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A pipe or a FIFO whose writer has not written yet: wait for it as long as it takes.
      pollfd p{file.get(), POLLIN, 0};
      ::poll(&p, 1, kWaitSliceMs);
      continue;
    }
    if (n < 0) {
      error = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_size) {
      error = "File too large";
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  wipe_buf.keep();
  return out;
}

}  // namespace varkel
