#include "base/safe_file.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/console.hpp"
#include "base/failure.hpp"
#include "base/i18n.hpp"
#include "base/secret.hpp"
#include "base/windows_user.hpp"

namespace varkel {

namespace {

// A file handle that is closed when it goes out of scope.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h == nullptr ? INVALID_HANDLE_VALUE : h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.h_) { other.h_ = INVALID_HANDLE_VALUE; }
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.h_;
      other.h_ = INVALID_HANDLE_VALUE;
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The most one WriteFile or ReadFile is given.
constexpr std::size_t kMaxIo = std::size_t{1} << 30;

std::uint64_t file_size(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Whether an opened object may be used as one of our files in a shared directory: a file on a
// disk (not a device, pipe or console), neither a reparse point (a symbolic link, a junction)
// nor a directory, with exactly one name, owned by the process's user. A second name (a hard
// link another user made to one of our files, or ours to theirs) would let a write at this path
// land in a file that lives on elsewhere. The handle needs READ_CONTROL.
bool is_private_file(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  return ::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
         info.nNumberOfLinks == 1 && win::owned_by_process_user(h, SE_FILE_OBJECT);
}

// Opens path for access (creating it private to the user when disposition allows). Never
// follows a reparse point in the last path component; invalid unless the opened object passes
// is_private_file (checked on the handle, so the path cannot be swapped in between). info
// describes the file as opened.
UniqueHandle open_owned_file(const std::string& path, DWORD access, DWORD disposition,
                             BY_HANDLE_FILE_INFORMATION& info) {
  win::PrivateSecurity security;  // used only when the file is made
  UniqueHandle file(::CreateFileA(path.c_str(), access | READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll,
                                  security.attributes(), disposition,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file || !is_private_file(file.get(), info)) return UniqueHandle();
  return file;
}

// Looks at what path names now, without following a reparse point: its description and whether
// it passes is_private_file. Error code ERROR_SUCCESS when something is there.
DWORD look_at(const std::string& path, BY_HANDLE_FILE_INFORMATION& info, bool& is_private) {
  UniqueHandle there(::CreateFileA(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!there) return ::GetLastError();
  is_private = is_private_file(there.get(), info);
  return ERROR_SUCCESS;
}

bool write_all(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min(text.size(), kMaxIo));
    DWORD written = 0;
    if (!::WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool append_to_owned_file(const std::string& path, std::string_view text) {
  // One open, one write with FILE_APPEND_DATA alone (every write lands at the end) and one close:
  // entries of two threads or processes follow one another whole.
  BY_HANDLE_FILE_INFORMATION info{};
  UniqueHandle file = open_owned_file(path, FILE_APPEND_DATA, OPEN_ALWAYS, info);
  return file && write_all(file.get(), text);
}

bool append_to_bounded_file(const std::string& path, std::string_view text, std::size_t max_size,
                            const std::string& old_path) {
  // Two tries: when another writer rotates the file between our open and our move, the file it
  // started is the one to append to.
  for (int attempt = 0; attempt < 2; ++attempt) {
    BY_HANDLE_FILE_INFORMATION opened{};
    UniqueHandle file = open_owned_file(path, FILE_APPEND_DATA, OPEN_ALWAYS, opened);
    if (!file) return false;
    const std::uint64_t size = file_size(opened);
    if (size == 0 || text.size() <= max_size - std::min<std::uint64_t>(size, max_size)) {
      return write_all(file.get(), text);
    }

    // Full: the file moves to old_path, replacing an older one only when that passes the same
    // checks (a link, a directory or another user's file there is never replaced), and the move
    // is made only while the path still names the file that was checked.
    BY_HANDLE_FILE_INFORMATION now{};
    bool now_private = false;
    if (look_at(path, now, now_private) != ERROR_SUCCESS || !same_file(now, opened)) continue;
    BY_HANDLE_FILE_INFORMATION old{};
    bool old_private = false;
    const DWORD old_error = look_at(old_path, old, old_private);
    if (old_error == ERROR_SUCCESS) {
      if (!old_private) return false;
    } else if (old_error != ERROR_FILE_NOT_FOUND) {
      return false;
    }
    if (!::MoveFileExA(path.c_str(), old_path.c_str(), MOVEFILE_REPLACE_EXISTING)) return false;
  }
  // Rotated (by us or by another writer): the entry starts the new file.
  BY_HANDLE_FILE_INFORMATION info{};
  UniqueHandle file = open_owned_file(path, FILE_APPEND_DATA, OPEN_ALWAYS, info);
  return file && write_all(file.get(), text);
}

std::optional<std::string> read_owned_file(const std::string& path, std::size_t max_size) {
  BY_HANDLE_FILE_INFORMATION info{};
  UniqueHandle file = open_owned_file(path, GENERIC_READ, OPEN_EXISTING, info);
  if (!file) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < max_size) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return std::nullopt;
    if (n == 0) break;
    out.append(buf, n);
  }
  if (out.size() > max_size) out.resize(max_size);
  return out;
}

}  // namespace varkel

namespace varkel {

namespace {

std::string reason(const std::string& path, DWORD err) { return path + ": " + win::file_error_text(err); }

// A device the path names (NUL, CON, a named pipe): written as it is, since nothing can be
// renamed over it. False when the path names a file on a disk or nothing that opens.
bool write_to_device(const std::string& path, std::string_view bytes) {
  UniqueHandle device(::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!device) return false;
  const DWORD kind = ::GetFileType(device.get());
  if (kind != FILE_TYPE_CHAR && kind != FILE_TYPE_PIPE) return false;
  if (!write_all(device.get(), bytes))
    throw Failure(reason(path, ::GetLastError() != ERROR_SUCCESS ? ::GetLastError() : ERROR_WRITE_FAULT));
  return true;
}

}  // namespace

void replace_file(const std::string& path, std::string_view bytes) {
  if (write_to_device(path, bytes)) return;
  // The user's path as typed: '/' and '\' both end a directory, and "C:name" names a file in the
  // working directory of drive C.
  std::size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos && path.size() >= 2 && path[1] == ':') cut = 1;
  const std::string dir = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  const std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
  std::string temp;
  UniqueHandle file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    unsigned char r[6];
    if (RAND_bytes(r, sizeof r) != 1) throw Failure("No random numbers for a file name");
    static const char* const digits = "0123456789abcdef";
    std::string suffix;
    for (unsigned char c : r) suffix += {digits[c >> 4], digits[c & 15]};
    temp = dir + "." + base + "." + suffix + ".tmp";
    // CREATE_NEW never opens what is already there (a file, or a link to one).
    file = UniqueHandle(
        ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) throw Failure(reason(path, err));
    }
  }
  if (!file) throw Failure(reason(path, ERROR_FILE_EXISTS));
  DWORD err = ERROR_SUCCESS;
  // No flush of the data: the move makes the replacement whole for every reader and against any
  // failure of this process, and a flush per line would cost more than the key's own work.
  if (!write_all(file.get(), bytes)) err = ::GetLastError() != ERROR_SUCCESS ? ::GetLastError() : ERROR_WRITE_FAULT;
  file.reset();  // a file open without sharing cannot be moved
  // A file that is there is replaced with ReplaceFile, which gives the new file the old one's
  // security descriptor (who may read it) and attributes; a missing name gets the new file moved
  // there, with what its directory passes on. Where ReplaceFile cannot do its part and leaves
  // the new file where it was (some file systems, Wine with a path of the Unix side), the new
  // file is moved over the old one as a missing name's is.
  if (err == ERROR_SUCCESS &&
      !::ReplaceFileA(path.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
    err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
        ::GetFileAttributesA(temp.c_str()) != INVALID_FILE_ATTRIBUTES) {
      err = ERROR_SUCCESS;
      if (!::MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        err = ::GetLastError();
    }
  }
  if (err != ERROR_SUCCESS) {
    ::DeleteFileA(temp.c_str());
    throw Failure(reason(path, err));
  }
}

std::optional<std::string> read_user_file(const std::string& path, std::size_t max_size, std::string& error) {
  UniqueHandle file(
      ::CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD err = ::GetLastError();
    // A directory cannot be opened as a file at all: say what it is rather than "access denied".
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      error = std::strerror(EISDIR);
    } else {
      error = win::file_error_text(err);
    }
    return std::nullopt;
  }
  // The shell reads its lines from the console: it is never read as a file (CONIN$).
  const DWORD type = ::GetFileType(file.get());
  DWORD console_mode = 0;
  if (type == FILE_TYPE_CHAR && ::GetConsoleMode(file.get(), &console_mode)) {
    error = _(MSG_TERMINAL_INPUT);
    return std::nullopt;
  }
  // The file may be a private key: one buffer of its final size where the size is known, and the
  // read buffer wiped, so no copy is left behind in freed memory (nor when the read is given up).
  std::string out;
  LARGE_INTEGER size{};
  if (type == FILE_TYPE_DISK && ::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size.QuadPart), max_size)) +
                1);
  }
  char buf[65536];
  ReadWiper wipe_buf(buf, out);
  for (;;) {
    console::check_interrupt();
    if (type == FILE_TYPE_PIPE) {
      // A pipe's writer may take its time: the wait for its data notices a console interrupt.
      DWORD available = 0;
      if (!::PeekNamedPipe(file.get(), nullptr, 0, nullptr, &available, nullptr)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_BROKEN_PIPE) break;  // the writer is done
        error = win::file_error_text(err);
        return std::nullopt;
      }
      if (available == 0) {
        console::interruptible_sleep(std::chrono::milliseconds(50));
        continue;
      }
    }
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;  // the writer of a pipe is done
      error = win::file_error_text(err);
      return std::nullopt;
    }
    if (n == 0) break;
    if (out.size() + n > max_size) {
      error = "File too large";
      return std::nullopt;
    }
    out.append(buf, n);
  }
  wipe_buf.keep();
  return out;
}

}  // namespace varkel
