#pragma once
// The device lock: keeps two users of a key apart, both the threads of this
// process and other varkel processes of the same user.
//
// The lock has an owner. Inside the process it belongs to one thread at a
// time; between processes it is a POSIX record lock (F_SETLK) on byte 0 of the
// named shared-memory object "/<name>.<uid>" (mode 0600). The kernel keeps the
// holder's process ID with it (holder_pid()) and frees it the moment the
// holder dies. So a waiter never takes the lock away from a holder that is
// alive and working, and never waits for a dead one.
//
// A record lock belongs to the process and goes when the process closes any
// descriptor of the object: the process keeps exactly one VQ_LOCK per name
// (m_lock) and opens the object nowhere else.
//
// An object of that name that is not ours (another owner, not a regular file,
// open to others) is not used: one line on stderr says so, and the lock then
// guards the threads of this process only.
//
// On Windows (lock_win.cpp) the lock between processes is the named mutex
// "Local\<name>.mutex" of the user's logon session, which the system frees
// (as abandoned) the moment its holding thread or process ends. Beside it the
// named memory "Local\<name>" carries byte 0, the flag other programs read:
// '1' while the lock is held, '0' (or the 0 of new memory) when free; bytes 4
// to 7 hold the holder's process ID. The mutex belongs to the thread that took
// it, so release() is called on that thread (as it already must be).

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace varkel {

class VQ_LOCK {
 public:
  static constexpr const char* DEFAULT_NAME = "VQ_LUMICREST";
  static constexpr int DEFAULT_POLLS = 30;
  static constexpr std::chrono::milliseconds DEFAULT_INTERVAL{200};

  // Opens (creating if needed) the shared object for name. After `polls`
  // polls `interval` apart a waiter writes a debug-log line naming the holder
  // and goes on waiting.
  explicit VQ_LOCK(const std::string& name = DEFAULT_NAME, int polls = DEFAULT_POLLS,
                   std::chrono::milliseconds interval = DEFAULT_INTERVAL);
  // The same lock on a file at `path` (opened with the same checks) instead of a
  // shared-memory name. On Windows: named objects as above, their name made from the full path.
  struct AtPath {
    std::string path;
  };
  explicit VQ_LOCK(AtPath at, int polls = DEFAULT_POLLS, std::chrono::milliseconds interval = DEFAULT_INTERVAL);
  // A shared-memory name of the moment (a virtual key's TCP address) that should not outlive its
  // users: every process that opens the object marks it as in use (a read lock on byte 1, which
  // the kernel drops with the process), and the last one to be done with it removes it
  // (retire()). One that finds the object removed under it between opening and marking opens the
  // name again. On Windows an ordinary named lock: the system removes it with its last handle.
  struct Transient {
    std::string name;
  };
  explicit VQ_LOCK(Transient t, int polls = DEFAULT_POLLS, std::chrono::milliseconds interval = DEFAULT_INTERVAL);
  // A lock that keeps the threads of this process apart and nothing more, with no object
  // anywhere: for a key whose address is refused, which nobody can reach.
  struct ProcessOnly {};
  explicit VQ_LOCK(ProcessOnly);
  ~VQ_LOCK();
  VQ_LOCK(const VQ_LOCK&) = delete;
  VQ_LOCK& operator=(const VQ_LOCK&) = delete;

  // Waits until the lock is free and takes it for the calling thread. It
  // waits as long as the holder lives; `cancelled` is asked at least every
  // `interval`, and when it says true the wait ends without the lock (false).
  bool acquire(const std::function<bool()>& cancelled = {});
  // Frees the lock; only its holding thread can.
  void release();
  // The process is done with the lock: a Transient lock's object is removed when no other
  // process marks it as in use and no thread here holds the lock (one that does keeps it, and it
  // stays behind). Anything else, and on Windows: nothing. Once removed, the object is this
  // process's alone; the destructor retires a Transient lock too.
  void retire();

  // True while a thread of this or another process holds the lock.
  bool read_shared_memory() const;
  // The process ID of another process that holds the lock, if one does.
  std::optional<long> holder_pid() const;

  // True when the lock reaches other processes, false when it is process-local.
#ifdef _WIN32
  bool is_shared() const { return mutex_ != nullptr; }
#else
  bool is_shared() const { return fd_ >= 0; }
#endif
  // The shared-memory object name used for a lock name: "/<name>.<uid>" ("Local\<name>" on
  // Windows).
  static std::string shm_name(const std::string& name);
  // The lock of the virtual key serving `socket`, a file beside the socket: the processes that
  // use one virtual key share it, apart from the real keys' lock and other virtual keys'.
  static std::string path_for_virtual_key(const std::string& socket);
  // The lock of the virtual key reached over TCP at `address` ("tcp:127.0.0.1:41234"), which has
  // no file to stand beside: a name of its own, made of the address's letters, digits and dots.
  static std::string name_for_virtual_key_address(const std::string& address) {
    std::string name = "VQ_VKEY_";
    for (char c : address) name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' ? c : '_';
    return name;
  }

 private:
  // The longest gap between two checks of a waiter's `cancelled`.
  static constexpr std::chrono::milliseconds kCheck{50};

  // What each system does (lock_posix.cpp, lock_win.cpp); the rest is lock.cpp.
  // Takes the lock between processes for the thread that holds the process's lock.
  bool take_shared(const std::function<bool()>& cancelled);
  // Gives it back; called by that thread, under m_.
  void release_shared();
  // Whether another process holds it.
  bool shared_held() const;
  // When the process started, in the system's units, to tell it from a later one with its ID.
  static unsigned long long process_start(long pid);
  void note_waiting();

#ifdef _WIN32
  void* mutex_ = nullptr;    // HANDLE of the named mutex
  void* mapping_ = nullptr;  // HANDLE of the named memory
  void* view_ = nullptr;     // that memory: the flag, then the holder's process ID
  bool taken_ = false;       // the holding thread owns the mutex (read and written by that thread)
#else
  int fd_ = -1;
  bool transient_ = false;  // the object is marked as in use, and the last user removes it
#endif
  std::string name_;
  int polls_;
  std::chrono::milliseconds interval_;

  mutable std::mutex m_;
  std::condition_variable freed_;
  bool held_ = false;
  std::thread::id holder_;
};

}  // namespace varkel
