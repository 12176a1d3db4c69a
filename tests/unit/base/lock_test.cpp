#include "base/lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace varkel {
namespace {

using namespace std::chrono_literals;

// Each test uses its own lock name and removes the shared object afterwards.
class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The pid keeps test programs running side by side apart, the counter the tests within one
    // program: the first test of process 812 gets VQ_TEST_812_1. The unlink clears what an earlier
    // process with the same pid may have left.
    name_ = "VQ_TEST_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    ::shm_unlink(VQ_LOCK::shm_name(name_).c_str());
  }
  void TearDown() override { ::shm_unlink(VQ_LOCK::shm_name(name_).c_str()); }
  std::string dev_shm_path() const { return "/dev/shm" + VQ_LOCK::shm_name(name_); }

  std::string name_;
};

// Takes the lock on a thread of its own and holds it until told to let go.
class Holder {
 public:
  // Returns only once the thread has finished its attempt, so taken() is settled by then. Acquire
  // and release have to run on the same thread, which is why it stays parked in between.
  explicit Holder(VQ_LOCK& lock)
      : thread_([this, &lock] {
          taken_ = lock.acquire();
          std::unique_lock lk(m_);
          ready_ = true;
          cv_.notify_all();
          cv_.wait(lk, [this] { return go_; });
          lock.release();
        }) {
    std::unique_lock lk(m_);
    // The predicate also covers a thread that was ready before this wait began.
    cv_.wait(lk, [this] { return ready_; });
  }
  ~Holder() { let_go(); }
  // May be called again, as the destructor does after an explicit call: the thread is then no
  // longer joinable. The join itself is not guarded by m_, so two threads must not call this at
  // once.
  void let_go() {
    {
      std::lock_guard lk(m_);
      go_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool taken() const { return taken_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool go_ = false;
  // Written before ready_ is set under m_, so whoever has seen ready_ may read it without the
  // mutex.
  bool taken_ = false;
  // Declared last, because the thread starts during construction and uses the members above at
  // once.
  std::thread thread_;
};

// What another process sees of the lock: 0 free, 1 held by `holder`, 2 held by someone else.
int seen_from_another_process(const std::string& name, pid_t holder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    VQ_LOCK other(name);
    // A lock that is held but yields no pid counts as 2, the same as a wrong holder.
    const auto who = other.holder_pid();
    ::_exit(!other.read_shared_memory() ? 0 : who && *who == holder ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches none of the three answers.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LockTest, SharedLockIsPrivateSeenByOtherProcessesAndNamesItsHolder) {
  VQ_LOCK lock(name_);
  ASSERT_TRUE(lock.is_shared());
  // The effective user id is part of the name, so users get separate objects: for user 1000,
  // VQ_TEST_812_1 becomes /VQ_TEST_812_1.1000.
  EXPECT_EQ(VQ_LOCK::shm_name(name_), "/" + name_ + "." + std::to_string(::geteuid()));
  struct stat st {};
  ASSERT_EQ(::stat(dev_shm_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(lock.read_shared_memory());
  EXPECT_EQ(seen_from_another_process(name_, ::getpid()), 0);
  ASSERT_TRUE(lock.acquire());
  EXPECT_TRUE(lock.read_shared_memory());
  EXPECT_EQ(seen_from_another_process(name_, ::getpid()), 1);

  std::thread([&] { lock.release(); }).join();  // not the holding thread: changes nothing
  EXPECT_EQ(seen_from_another_process(name_, ::getpid()), 1);
  lock.release();
  EXPECT_FALSE(lock.read_shared_memory());
  EXPECT_EQ(seen_from_another_process(name_, ::getpid()), 0);
}

TEST_F(LockTest, AWaiterNeverOverrulesALiveHolderAndCanBeCancelled) {
  VQ_LOCK lock(name_, 3, 10ms);  // patience of 30 ms, long exceeded below
  Holder holder(lock);
  ASSERT_TRUE(holder.taken());

  const auto start = std::chrono::steady_clock::now();
  // The way out opens after 300 ms, ten times the patience, so a lock that overruled its holder at
  // 30 ms would return true here.
  EXPECT_FALSE(lock.acquire([&] { return std::chrono::steady_clock::now() - start > 300ms; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // Giving up must leave the holder's lock in place.
  EXPECT_TRUE(lock.read_shared_memory());

  // A waiter without a way out gets the lock the moment the holder lets go.
  std::atomic<bool> released{false};
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    // Set before letting go, so an acquire that got in too early would find it still false.
    released = true;
    holder.let_go();
  });
  EXPECT_TRUE(lock.acquire());
  EXPECT_TRUE(released.load());
  lock.release();
  // Has to finish before holder is destroyed, since both end up in let_go().
  late.join();
}

TEST_F(LockTest, ThreadsNeverHoldItTogether) {
  // A patience of 1000000 x 1 ms, about 1000 s, is not used up in a normal run.
  VQ_LOCK lock(name_, 1000000, 1ms);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!lock.acquire()) ADD_FAILURE() << "acquire without a way out gave up";
        // fetch_add returns the count before the addition: anything but 0 means another thread is
        // between acquire and release. The yield below invites a switch right there.
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
        lock.release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(LockTest, ProcessesNeverHoldItTogether) {
  // Counters in memory shared with the children.
  void* mem = ::mmap(nullptr, sizeof(std::atomic<int>) * 2, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* inside = new (mem) std::atomic<int>(0);
  auto* overlaps = new (static_cast<std::atomic<int>*>(mem) + 1) std::atomic<int>(0);

  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      VQ_LOCK lock(name_, 1000000, 1ms);  // each process opens the name itself
      // The exit status tells the failures apart: 2 for a lock that is not shared, 3 for an
      // acquire that gave up. Overlaps are counted in the shared memory instead.
      int bad = lock.is_shared() ? 0 : 2;
      for (int i = 0; i < 300; ++i) {
        if (!lock.acquire()) bad = 3;
        if (inside->fetch_add(1) != 0) overlaps->fetch_add(1);
        std::this_thread::yield();
        inside->fetch_sub(1);
        lock.release();
      }
      ::_exit(bad);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(overlaps->load(), 0);
  ::munmap(mem, sizeof(std::atomic<int>) * 2);
}

TEST_F(LockTest, ALiveHolderInAnotherProcessKeepsIt) {
  // The child writes one byte after its attempt, so the parent's blocking read keeps it from
  // looking before the lock is taken.
  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  auto* released = static_cast<std::atomic<bool>*>(
      ::mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(released, MAP_FAILED);
  new (released) std::atomic<bool>(false);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    VQ_LOCK lock(name_);
    const bool taken = lock.acquire();
    [[maybe_unused]] auto w = ::write(to_parent[1], "x", 1);
    std::this_thread::sleep_for(600ms);  // far beyond the waiter's polls
    // Stored before the release, so the parent must find it true once its own acquire succeeds.
    released->store(true);
    lock.release();
    ::_exit(taken ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  VQ_LOCK lock(name_, 3, 10ms);
  EXPECT_TRUE(lock.read_shared_memory());
  EXPECT_TRUE(lock.acquire());
  EXPECT_TRUE(released->load()) << "took the lock from a live holder";
  lock.release();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(to_parent[0]);
  ::close(to_parent[1]);
  ::munmap(released, sizeof(std::atomic<bool>));
}

TEST_F(LockTest, ADeadHolderLeavesTheLockFree) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    VQ_LOCK lock(name_);
    ::_exit(lock.acquire() ? 0 : 1);  // ends while holding it
  }
  int status = 0;
  // Waits until the child is really gone; it never calls release, so only its end can free the
  // lock.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  VQ_LOCK lock(name_, 3, 10ms);
  EXPECT_FALSE(lock.read_shared_memory());
  const auto start = std::chrono::steady_clock::now();
  // The callback cancels at the first question, so success shows that a free lock is taken without
  // waiting.
  EXPECT_TRUE(lock.acquire([] { return true; }));  // free: no wait at all
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Someone shrinking the object under us changes nothing: the lock is not a mapping.
TEST_F(LockTest, TruncatedObjectIsHarmless) {
  VQ_LOCK lock(name_);
  ASSERT_TRUE(lock.acquire());
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::shm_open(VQ_LOCK::shm_name(name_).c_str(), O_RDWR, 0);
    ::_exit(fd >= 0 && ::ftruncate(fd, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Held, and by the right pid, even with the object cut to 0 bytes.
  EXPECT_EQ(seen_from_another_process(name_, ::getpid()), 1);
  lock.release();
  EXPECT_FALSE(lock.read_shared_memory());
  EXPECT_TRUE(lock.acquire());
  lock.release();
}

// An object planted under our name by someone else is never used; the lock
// still keeps the threads of the process apart.
TEST_F(LockTest, ForeignSharedObjectIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create an object owned by another user";
  const std::string shm = VQ_LOCK::shm_name(name_);
  int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 1), 0);
  ASSERT_EQ(::pwrite(fd, "1", 1, 0), 1);
  // Done last, once size and content are in place; giving a file away takes root, hence the skip
  // above.
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);

  // The capture spans only the constructor, so the message has to come from there.
  testing::internal::CaptureStderr();
  VQ_LOCK lock(name_, 3, 1ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "varkel: the device lock " + shm +
                                                        " is not used: it belongs to another user; other programs are "
                                                        "not kept away from the key.\n");
  EXPECT_FALSE(lock.is_shared());
  EXPECT_FALSE(lock.read_shared_memory());
  {
    Holder holder(lock);
    ASSERT_TRUE(holder.taken());
    // Without the shared object this still reports the state inside the process: false before
    // Holder, true during it.
    EXPECT_TRUE(lock.read_shared_memory());
    EXPECT_FALSE(lock.acquire([] { return true; }));  // the threads are still kept apart
  }

  char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, 0), 1);
  EXPECT_EQ(byte, '1');  // untouched
  ::close(fd);
}

TEST_F(LockTest, SymbolicLinkAtTheNameIsNotFollowed) {
  test::TempDir dir;
  const std::string target = dir.file("target");
  {
    // The target belongs to this user with mode 0600, so owner and mode give no reason to refuse
    // it; only the link does.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "1", 1), 1);
    ::close(fd);
  }
  ASSERT_EQ(::symlink(target.c_str(), dev_shm_path().c_str()), 0);

  testing::internal::CaptureStderr();
  VQ_LOCK lock(name_, 3, 1ms);
  // Only that something is reported is checked here, not the wording.
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(lock.is_shared());
  EXPECT_TRUE(lock.acquire());
  lock.release();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // Size and content both stay: neither a truncation nor a write went through the link.
  EXPECT_EQ(st.st_size, 1);
  int fd = ::open(target.c_str(), O_RDONLY);
  char byte = 0;
  ASSERT_EQ(::read(fd, &byte, 1), 1);
  ::close(fd);
  EXPECT_EQ(byte, '1');
}

// A Transient lock's object is removed by its last user. A newcomer that opened the name just
// before the last user removed it must not keep the removed object (which nobody else can
// reach): it opens the name again. Here a child is that last user: it holds byte 1 for writing
// while the newcomer opens the object, then removes it and ends.
TEST_F(LockTest, ATransientLockNeverKeepsAnObjectItsLastUserRemoved) {
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const std::string shm = VQ_LOCK::shm_name(name_);
  const pid_t last = ::fork();
  if (last == 0) {
    const int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT, 0600);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1;
    fl.l_len = 1;
    char c = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 'r' : '!';
    if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(1);
    ::shm_unlink(shm.c_str());
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'r');

  std::unique_ptr<VQ_LOCK> lock;
  std::thread newcomer([&] { lock = std::make_unique<VQ_LOCK>(VQ_LOCK::Transient{name_}); });
  // Once the newcomer holds a descriptor of the object, the child removes it.
  const auto opened = [&] {
    const std::filesystem::path fds("/proc/self/fd");
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(e.path(), link_ec) == dev_shm_path()) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !opened(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  newcomer.join();
  int status = 0;
  ::waitpid(last, &status, 0);
  ASSERT_TRUE(lock && lock->is_shared());

  // The newcomer's lock is the one at the name, which other processes see.
  struct stat st {};
  EXPECT_EQ(::stat(dev_shm_path().c_str(), &st), 0) << "the newcomer kept the removed object";
  ASSERT_TRUE(lock->acquire());
  EXPECT_EQ(seen_from_another_process(name_, ::getpid()), 1);
  lock->release();
  // Its last user (this process) removes it in turn.
  lock.reset();
  EXPECT_NE(::stat(dev_shm_path().c_str(), &st), 0) << "left behind by its last user";
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace varkel
