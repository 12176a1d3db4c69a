#include "base/safe_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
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

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void replace_file(const std::string& path, std::string_view bytes) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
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
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) throw Failure(reason(path, errno));
  }
  if (fd < 0) throw Failure(reason(path, EEXIST));
  UniqueFd file(fd);
  int err = 0;
  // No fsync: the rename makes the replacement whole for every reader and against any failure
  // of this process, and a sync per line would cost more than the key's own work.
  if (!write_all(file.get(), bytes)) err = errno ? errno : EIO;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    throw Failure(reason(path, err));
  }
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
  struct Wipe {
    char* p;
    std::string& out;
    bool keep_out = false;
    ~Wipe() {
      wipe(p, sizeof buf);
      if (!keep_out) wipe(out.data(), out.size());
    }
  } wipe_buf{buf, out};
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
  wipe_buf.keep_out = true;
  return out;
}

}  // namespace varkel
