#include "base/lock.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/logger.hpp"

namespace varkel {

namespace {

constexpr auto kStep = std::chrono::milliseconds(20);  // between tries of the shared lock

// A process's start time in clock ticks since boot (field 22 of /proc/PID/stat): with the
// process ID it names a process even after the ID is reused. 0 when unknown.
unsigned long long start_ticks_of(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(paren + 2));
  std::string field;
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  unsigned long long ticks = 0;
  rest >> ticks;
  return ticks;
}

struct flock byte_at(off_t at, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return fl;
}

// Byte 0 carries the lock itself; on byte 1 every user of a Transient lock's object holds a read
// lock, so that the last user can tell it is the last (its write lock there is then granted).
struct flock byte_zero(short type) {
  return byte_at(0, type);
}
constexpr off_t kInUse = 1;

// Opens the lock's object (a shared-memory name, or a file path); -1 (after one line on stderr)
// when it is not ours.
int open_shared(const std::string& shm, bool file) {
  constexpr int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  const int fd = file ? ::open(shm.c_str(), flags, 0600) : ::shm_open(shm.c_str(), flags, 0600);
  if (fd < 0) {
    std::fprintf(stderr,
                 "varkel: the device lock %s cannot be opened (%s); other programs are not kept away from the key.\n",
                 shm.c_str(), std::strerror(errno));
    return -1;
  }
  struct stat st {};
  const char* why = nullptr;
  if (::fstat(fd, &st) != 0) {
    why = "it cannot be examined";
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular object";
  } else if (st.st_uid != ::geteuid()) {
    why = "it belongs to another user";
  } else if ((st.st_mode & 077) != 0) {
    why = "others may open it";
  }
  if (why != nullptr) {
    ::close(fd);
    std::fprintf(stderr, "varkel: the device lock %s is not used: %s; other programs are not kept away from the key.\n",
                 shm.c_str(), why);
    return -1;
  }
  return fd;
}

// Opens a Transient lock's object and marks it as in use; `marked` false when the mark cannot be
// had (the object is then an ordinary lock, never removed).
int open_transient(const std::string& shm, bool& marked) {
  marked = false;
  // A last user removes the object while it holds the write lock on byte 1: a newcomer that
  // opened the name just before waits for the read lock, then finds the object unlinked and
  // opens the name again (which makes a new object). Few rounds are ever needed.
  for (int round = 0; round < 16; ++round) {
    const int fd = open_shared(shm, false);
    if (fd < 0) return -1;
    struct flock fl = byte_at(kInUse, F_RDLCK);
    int r;
    do {
      r = ::fcntl(fd, F_SETLKW, &fl);
    } while (r != 0 && errno == EINTR);
    struct stat st {};
    if (r != 0 || ::fstat(fd, &st) != 0) return fd;
    if (st.st_nlink > 0) {
      marked = true;
      return fd;
    }
    ::close(fd);
  }
  return open_shared(shm, false);
}

}  // namespace

std::string VQ_LOCK::shm_name(const std::string& name) { return "/" + name + "." + std::to_string(::geteuid()); }

std::string VQ_LOCK::path_for_virtual_key(const std::string& socket) { return socket + ".lock"; }

VQ_LOCK::VQ_LOCK(const std::string& name, int polls, std::chrono::milliseconds interval)
    : name_(shm_name(name)), polls_(polls < 1 ? 1 : polls), interval_(interval) {
  fd_ = open_shared(name_, false);
}

VQ_LOCK::VQ_LOCK(AtPath at, int polls, std::chrono::milliseconds interval)
    : name_(std::move(at.path)), polls_(polls < 1 ? 1 : polls), interval_(interval) {
  fd_ = open_shared(name_, true);
}

VQ_LOCK::VQ_LOCK(Transient t, int polls, std::chrono::milliseconds interval)
    : name_(shm_name(t.name)), polls_(polls < 1 ? 1 : polls), interval_(interval) {
  fd_ = open_transient(name_, transient_);
}

void VQ_LOCK::retire() {
  std::lock_guard lk(m_);
  if (!transient_ || fd_ < 0 || held_) return;
  transient_ = false;
  // Granted only when no other process holds its read lock on byte 1 (ours is converted).
  struct flock last = byte_at(kInUse, F_WRLCK);
  if (::fcntl(fd_, F_SETLK, &last) != 0) return;
  ::shm_unlink(name_.c_str());
  struct flock done = byte_at(kInUse, F_UNLCK);
  ::fcntl(fd_, F_SETLK, &done);
  // The descriptor stays open (a waiter's thread may still ask it about the holder): it names an
  // object nobody else will open.
}

VQ_LOCK::~VQ_LOCK() {
  retire();
  if (fd_ >= 0) ::close(fd_);  // closing it frees a lock still held
}

bool VQ_LOCK::take_shared(const std::function<bool()>& cancelled) {
  const auto patience = interval_ * polls_;
  std::chrono::steady_clock::time_point start{};  // of the wait, once there is one
  bool noted = false;
  for (;;) {
    struct flock fl = byte_zero(F_WRLCK);
    if (::fcntl(fd_, F_SETLK, &fl) == 0) return true;
    if (start == std::chrono::steady_clock::time_point{}) start = std::chrono::steady_clock::now();
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      // The object cannot carry a lock after all: guard this process only.
      VQ_Logger::d("VQ_LOCK", std::string("Error: ") + std::strerror(errno));
      return true;
    }
    if (cancelled && cancelled()) return false;
    if (!noted && std::chrono::steady_clock::now() - start >= patience) {
      note_waiting();
      noted = true;
    }
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(interval_, kStep));
  }
}

std::optional<long> VQ_LOCK::holder_pid() const {
  if (fd_ < 0) return std::nullopt;
  struct flock fl = byte_zero(F_WRLCK);
  if (::fcntl(fd_, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return std::nullopt;
  return static_cast<long>(fl.l_pid);
}

void VQ_LOCK::release_shared() {
  struct flock fl = byte_zero(F_UNLCK);
  ::fcntl(fd_, F_SETLK, &fl);
}

bool VQ_LOCK::shared_held() const {
  struct flock fl = byte_zero(F_WRLCK);
  if (::fcntl(fd_, F_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

unsigned long long VQ_LOCK::process_start(long pid) { return start_ticks_of(pid); }

}  // namespace varkel
