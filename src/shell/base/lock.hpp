#pragma once
// The device lock: a one-byte flag that keeps two users of a key apart, both
// the threads of this process and other varkel processes of the same user.
// '1' means held, any other byte free. On POSIX systems the flag lives in
// named shared memory "/<name>.<uid>" (mode 0600), one flag per user.
// When that memory cannot be used (for example an object of that name owned
// by another user), the flag is local to this object and still guards the
// threads of this process.

#include <chrono>
#include <string>

namespace varkel {

class VQ_LOCK {
public:
    static constexpr const char* DEFAULT_NAME = "VQ_LUMICREST";
    static constexpr int DEFAULT_POLLS = 30;
    static constexpr std::chrono::milliseconds DEFAULT_INTERVAL{200};

    // Opens (creating if needed) the shared flag for name; tests may shorten the polls.
    explicit VQ_LOCK(const std::string& name = DEFAULT_NAME, int polls = DEFAULT_POLLS,
                     std::chrono::milliseconds interval = DEFAULT_INTERVAL);
    ~VQ_LOCK();
    VQ_LOCK(const VQ_LOCK&) = delete;
    VQ_LOCK& operator=(const VQ_LOCK&) = delete;

    // Waits for the flag to be free and sets it in one atomic step; after
    // `polls` tries `interval` apart it forces the flag to '0' and returns
    // anyway. True when the flag was taken, false when the wait ran out.
    bool acquire();
    // Frees the flag, whoever set it.
    void release();
    // True when the flag byte is '1'.
    bool read_shared_memory() const;
    // Writes '1' or '0' to the flag and flushes the memory.
    void wirte_shared_memory(bool is_lock);

    // True when the flag lives in named shared memory, false when it is process-local.
    bool is_shared() const { return mapped_ != nullptr; }
    // The shared-memory object name used for a lock name: "/<name>.<uid>".
    static std::string shm_name(const std::string& name);

private:
    bool try_set();

    unsigned char* flag_;
    void* mapped_ = nullptr;
    alignas(8) unsigned char local_flag_ = '0';
    int polls_;
    std::chrono::milliseconds interval_;
};

}  // namespace varkel
