#include "shell/base/lock.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "shell/base/safe_file.hpp"

namespace varkel {

namespace {

constexpr unsigned char HELD = '1';
constexpr unsigned char FREE = '0';

static_assert(std::atomic_ref<unsigned char>::is_always_lock_free,
              "the flag must be lock-free to work across processes");

// Opens the shared object for name and maps its first byte; nullptr when the
// object cannot be made, is not ours, or cannot be mapped.
void* map_shared_flag(const std::string& shm) {
    UniqueFd fd(::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return nullptr;
    }
    // A new object is empty; growing it to one byte gives a zero byte (free).
    // Two processes doing this at once is harmless: neither shrinks it.
    if (st.st_size < 1 && ::ftruncate(fd.get(), 1) != 0) return nullptr;
    void* p = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

std::string VQ_LOCK::shm_name(const std::string& name) {
    return "/" + name + "." + std::to_string(::geteuid());
}

VQ_LOCK::VQ_LOCK(const std::string& name, int polls, std::chrono::milliseconds interval)
    : flag_(&local_flag_), polls_(polls < 1 ? 1 : polls), interval_(interval) {
    mapped_ = map_shared_flag(shm_name(name));
    if (mapped_ != nullptr) flag_ = static_cast<unsigned char*>(mapped_);
}

VQ_LOCK::~VQ_LOCK() {
    if (mapped_ != nullptr) ::munmap(mapped_, 1);
}

bool VQ_LOCK::try_set() {
    std::atomic_ref<unsigned char> flag(*flag_);
    unsigned char seen = flag.load();
    // Any byte but '1' is free; the compare-and-swap takes it only if nobody
    // changed it since it was read (on failure `seen` is refreshed).
    while (seen != HELD) {
        if (flag.compare_exchange_weak(seen, HELD)) return true;
    }
    return false;
}

bool VQ_LOCK::acquire() {
    for (int i = 0; i < polls_; ++i) {
        if (try_set()) return true;
        std::this_thread::sleep_for(interval_);
    }
    // The holder is presumed gone (it may have died holding the flag): free it
    // and go on as if it were ours.
    wirte_shared_memory(false);
    return false;
}

void VQ_LOCK::release() { wirte_shared_memory(false); }

bool VQ_LOCK::read_shared_memory() const {
    return std::atomic_ref<unsigned char>(*flag_).load() == HELD;
}

void VQ_LOCK::wirte_shared_memory(bool is_lock) {
    std::atomic_ref<unsigned char>(*flag_).store(is_lock ? HELD : FREE);
    if (mapped_ != nullptr) ::msync(mapped_, 1, MS_SYNC);
}

}  // namespace varkel
