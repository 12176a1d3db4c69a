#include "base/lock.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/logger.hpp"
#include "base/windows_user.hpp"

namespace varkel {

namespace {

// The named memory: byte 0 the flag, bytes 4 to 7 the holder's process ID.
constexpr DWORD kMemorySize = 8;
constexpr std::size_t kPidOffset = 4;
constexpr char kHeld = '1';
constexpr char kFree = '0';

HANDLE handle(void* h) { return static_cast<HANDLE>(h); }

volatile char* flag_byte(void* view) { return static_cast<volatile char*>(view); }
volatile LONG* pid_field(void* view) { return reinterpret_cast<volatile LONG*>(static_cast<char*>(view) + kPidOffset); }

// Marks the memory as held by this process, or as free.
void write_holder(void* view, bool held) {
  if (view == nullptr) return;
  if (held) {
    ::InterlockedExchange(pid_field(view), static_cast<LONG>(::GetCurrentProcessId()));
    *flag_byte(view) = kHeld;
  } else {
    *flag_byte(view) = kFree;
    ::InterlockedExchange(pid_field(view), 0);
  }
  ::MemoryBarrier();
}

// A name made from a path: the same file, however it was written ("a/b", "A\\B", or relative to
// the working directory), gives the same name. The bytes of the full path, with one separator and
// ASCII letters in one case, hashed (FNV-1a, 64 bits).
std::string name_for_path(const std::string& path) {
  std::string full(MAX_PATH, '\0');
  DWORD n = ::GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n >= full.size()) {
    full.resize(n);
    n = ::GetFullPathNameA(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  full.resize(n != 0 && n < full.size() ? n : 0);
  if (full.empty()) full = path;
  std::uint64_t hash = 14695981039346656037ULL;
  for (char c : full) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("VQ_PATH_") + hex;
}

struct Objects {
  HANDLE mutex = nullptr;
  HANDLE mapping = nullptr;
  void* view = nullptr;
};

void close_objects(Objects& o) {
  if (o.view != nullptr) ::UnmapViewOfFile(o.view);
  if (o.mapping != nullptr) ::CloseHandle(o.mapping);
  if (o.mutex != nullptr) ::CloseHandle(o.mutex);
  o = Objects{};
}

// Opens (creating if needed) the lock's memory and mutex; none of them (after one line on stderr)
// when one cannot be opened or is not ours.
Objects open_shared(const std::string& name) {
  win::PrivateSecurity security;
  Objects o;
  const char* why = nullptr;
  o.mapping =
      ::CreateFileMappingA(INVALID_HANDLE_VALUE, security.attributes(), PAGE_READWRITE, 0, kMemorySize, name.c_str());
  if (o.mapping != nullptr) {
    o.view = ::MapViewOfFile(o.mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (o.view != nullptr) o.mutex = ::CreateMutexA(security.attributes(), FALSE, (name + ".mutex").c_str());
  }
  if (o.mutex == nullptr) {
    const std::string reason = win::system_message(::GetLastError());
    close_objects(o);
    std::fprintf(stderr,
                 "varkel: the device lock %s cannot be opened (%s); other programs are not kept away from the key.\n",
                 name.c_str(), reason.c_str());
    return o;
  }
  MEMORY_BASIC_INFORMATION region{};
  if (!win::owned_by_process_user(o.mapping, SE_KERNEL_OBJECT) ||
      !win::owned_by_process_user(o.mutex, SE_KERNEL_OBJECT)) {
    why = "it belongs to another user";
  } else if (::VirtualQuery(o.view, &region, sizeof region) == 0 || region.RegionSize < kMemorySize) {
    why = "it is too small";
  }
  if (why != nullptr) {
    close_objects(o);
    std::fprintf(stderr, "varkel: the device lock %s is not used: %s; other programs are not kept away from the key.\n",
                 name.c_str(), why);
  }
  return o;
}

enum class Probe { Free, Held, Unknown };

// Whether another thread or process holds the mutex, found by trying it without waiting (one the
// calling thread holds is taken once more and given back: free for it). A mutex left behind by a
// holder that ended is freed with its flag.
Probe probe(void* mutex, void* view) {
  const DWORD r = ::WaitForSingleObject(handle(mutex), 0);
  if (r == WAIT_TIMEOUT) return Probe::Held;
  if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) return Probe::Unknown;
  if (r == WAIT_ABANDONED) write_holder(view, false);
  ::ReleaseMutex(handle(mutex));
  return Probe::Free;
}

// When a process started, in 100 ns since 1601: with the process ID it names a process even
// after the ID is reused. 0 when unknown.
unsigned long long start_time_of(long pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool ok = ::GetProcessTimes(process, &created, &exited, &kernel, &user);
  ::CloseHandle(process);
  return ok ? (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime : 0;
}

}  // namespace

std::string VQ_LOCK::shm_name(const std::string& name) { return "Local\\" + name; }

std::string VQ_LOCK::path_for_virtual_key(const std::string& socket) { return socket + ".lock"; }

VQ_LOCK::VQ_LOCK(const std::string& name, int polls, std::chrono::milliseconds interval)
    : name_(shm_name(name)), polls_(polls < 1 ? 1 : polls), interval_(interval) {
  const Objects o = open_shared(name_);
  mutex_ = o.mutex;
  mapping_ = o.mapping;
  view_ = o.view;
}

VQ_LOCK::VQ_LOCK(AtPath at, int polls, std::chrono::milliseconds interval)
    : VQ_LOCK(name_for_path(at.path), polls, interval) {}

VQ_LOCK::VQ_LOCK(Transient t, int polls, std::chrono::milliseconds interval) : VQ_LOCK(t.name, polls, interval) {}

// The system removes the named objects with their last handle.
void VQ_LOCK::retire() {}

VQ_LOCK::~VQ_LOCK() {
  // A lock the destroying thread still holds is freed; one held by another thread of this
  // process is freed by the system when that thread or the process ends.
  release();
  Objects o{handle(mutex_), handle(mapping_), view_};
  close_objects(o);
}

bool VQ_LOCK::take_shared(const std::function<bool()>& cancelled) {
  const auto patience = interval_ * polls_;
  const auto step = static_cast<DWORD>(std::min<std::chrono::milliseconds>(interval_, kCheck).count());
  const auto start = std::chrono::steady_clock::now();
  bool noted = false;
  for (;;) {
    const DWORD r = ::WaitForSingleObject(handle(mutex_), step);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
      if (r == WAIT_ABANDONED) VQ_Logger::d("VQ_LOCK", "Taken over from a holder that ended without freeing " + name_);
      taken_ = true;
      write_holder(view_, true);
      return true;
    }
    if (r != WAIT_TIMEOUT) {
      // The mutex cannot be waited for after all: guard this process only.
      VQ_Logger::d("VQ_LOCK", "Error: " + win::system_message(::GetLastError()));
      return true;
    }
    if (cancelled && cancelled()) return false;
    if (!noted && std::chrono::steady_clock::now() - start >= patience) {
      note_waiting();
      noted = true;
    }
  }
}

std::optional<long> VQ_LOCK::holder_pid() const {
  if (!is_shared() || probe(mutex_, view_) != Probe::Held) return std::nullopt;
  const LONG pid = ::InterlockedCompareExchange(pid_field(view_), 0, 0);
  // 0: the holder has only just taken it; this process: another of its threads holds it.
  if (pid == 0 || static_cast<DWORD>(pid) == ::GetCurrentProcessId()) return std::nullopt;
  return static_cast<long>(pid);
}

void VQ_LOCK::release_shared() {
  if (!taken_) return;
  // The flag says free before the mutex is, so it never clears the next holder's mark.
  write_holder(view_, false);
  ::ReleaseMutex(handle(mutex_));
  taken_ = false;
}

bool VQ_LOCK::shared_held() const {
  switch (probe(mutex_, view_)) {
    case Probe::Held:
      return true;
    case Probe::Free:
      return false;
    case Probe::Unknown:
      break;
  }
  return *flag_byte(view_) == kHeld;
}

unsigned long long VQ_LOCK::process_start(long pid) { return start_time_of(pid); }

}  // namespace varkel
