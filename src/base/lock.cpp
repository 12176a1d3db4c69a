/*
 * Taking the lock has two stages: a thread first claims held_ under m_, then take_shared competes
 * with other processes. Thus at most one thread per process is ever in the second stage.
 */
#include "base/lock.hpp"

#include <algorithm>

#include "base/logger.hpp"

// The lock within the process, and what a waiter logs; the lock between processes is the
// system's (lock_posix.cpp, lock_win.cpp).
namespace varkel {

// The system handles keep their empty defaults, so is_shared() is false and acquire() ends after
// the first stage.
VQ_LOCK::VQ_LOCK(ProcessOnly) : name_("the lock of this process"), polls_(DEFAULT_POLLS), interval_(DEFAULT_INTERVAL) {}

bool VQ_LOCK::acquire(const std::function<bool()>& cancelled) {
  // With the default 200 ms interval this gives 50 ms.
  const auto check = std::min<std::chrono::milliseconds>(interval_, kCheck);
  {
    std::unique_lock lk(m_);
    while (held_) {
      if (cancelled && cancelled()) return false;
      freed_.wait_for(lk, check);
    }
    held_ = true;
    holder_ = std::this_thread::get_id();
  }
  // Runs without m_, so other threads can still query or cancel meanwhile.
  if (is_shared() && !take_shared(cancelled)) {
    std::lock_guard lk(m_);
    held_ = false;
    holder_ = {};
    freed_.notify_one();
    return false;
  }
  return true;
}

void VQ_LOCK::release() {
  std::lock_guard lk(m_);
  if (!held_ || holder_ != std::this_thread::get_id()) return;
  // Freed before held_ clears, under m_, so it cannot drop the next thread's lock.
  if (is_shared()) release_shared();
  held_ = false;
  holder_ = {};
  freed_.notify_one();
}

bool VQ_LOCK::read_shared_memory() const {
  {
    std::lock_guard lk(m_);
    // A POSIX F_GETLK query doesn't report this process's own lock.
    if (held_) return true;
  }
  return is_shared() && shared_held();
}

void VQ_LOCK::note_waiting() {
  const std::optional<long> pid = holder_pid();
  const std::string who =
      pid ? "process " + std::to_string(*pid) + " (start " + std::to_string(process_start(*pid)) + ")"
          : std::string("a process that is gone");
  VQ_Logger::d("VQ_LOCK", "Waiting for " + name_ + ", held by " + who);
}

}  // namespace varkel
