#include "commands/monitor.hpp"

#include <chrono>
#include <thread>

#include "channel/definition.hpp"
#include "channel/opener.hpp"
#include "platform/backends.hpp"
#include "base/console.hpp"
#include "base/logger.hpp"
#include "base/sw.hpp"
#include "commands/deviceinfo.hpp"

namespace varkel {
namespace {

constexpr auto POLL_PERIOD = std::chrono::milliseconds(500);

std::mutex g_monitors_mutex;
std::condition_variable g_monitors_done;
int g_running = 0;  // monitor threads that have not ended yet
std::shared_ptr<monitor_win_thread> g_current = std::make_shared<monitor_win_thread>();

// Holds the device lock for one scope; the wait for it ends early when `cancelled` says so.
class LockScope {
 public:
  explicit LockScope(const std::function<bool()>& cancelled = {}) : held_(m_lock().acquire(cancelled)) {}
  ~LockScope() { release(); }
  bool held() const { return held_; }
  void release() {
    if (held_) m_lock().release();
    held_ = false;
  }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

 private:
  bool held_;
};

void print_event(std::uint32_t sw) { print_record(SW::get_info(sw)); }

}  // namespace

std::shared_ptr<monitor_win_thread> my_monitor_win_thread() {
  std::lock_guard<std::mutex> guard(g_monitors_mutex);
  return g_current;
}

void monitor_win_thread::start() {
  {
    std::lock_guard<std::mutex> guard(g_monitors_mutex);
    ++g_running;
  }
  std::thread([self = shared_from_this()] {
    console::block_interrupt_in_this_thread();
    try {
      self->run();
    } catch (const std::exception& e) {
      VQ_Logger::d("monitor", e.what());
    }
    std::lock_guard<std::mutex> guard(g_monitors_mutex);
    --g_running;
    g_monitors_done.notify_all();
  }).detach();
}

void monitor_win_thread::stop() {
  is_stop.store(true);
  std::lock_guard<std::mutex> guard(wake_mutex_);
  wake_.notify_all();
}

void monitor_win_thread::pause() {
  std::unique_lock<std::mutex> guard(wake_mutex_);
  wake_.wait_for(guard, POLL_PERIOD, [this] { return is_stop.load(); });
}

void monitor_win_thread::init_value() {
  pid = 0;
  vid = 0;
  forget_identification();
}

void monitor_win_thread::forget_identification() {
  atr.clear();
  serial_number.clear();
  cos_version.clear();
  cplc.clear();
  transport_list.clear();
  application_list.clear();
  m_ccid_obj().release();
  m_hid_obj().release();
}

void monitor_win_thread::run() {
  // is_stop is not reset here: a stop that comes before the thread runs must still count.
  {
    LockScope lock;
    m_hid_obj().release();
    m_ccid_obj().release();
    set_global_device("", nullptr);
  }
  std::size_t last_count = 0;
  std::unique_ptr<platform::UsbContext> usb = platform::backends().usb_context();
  while (!is_stop.load()) {
    // A line may hold the lock for long; a stop request ends the wait.
    LockScope lock([this] { return is_stop.load(); });
    if (!lock.held()) break;
    auto devices = usb ? usb->list_devices() : std::nullopt;
    if (!devices) {  // a failed listing counts as no change
      lock.release();
      pause();
      continue;
    }
    std::size_t count = 0;
    for (const auto& d : *devices) {
      if (!is_supported(d.vendor_id, d.product_id)) continue;
      ++count;
      pid = d.product_id;
      vid = d.vendor_id;
    }
    if (count != last_count) {
      set_global_device("", nullptr);
      last_count = count;
      if (count == 0) {
        m_hid_obj().release();
        m_ccid_obj().release();
        init_value();
        print_event(SW::ERR_DEVICE_NONE);
      } else if (count == 1) {
        const bool hid_found = !m_hid_obj().find().empty();
        const bool ccid_found = !m_ccid_obj().find().empty();
        if (!hid_found && !ccid_found) continue;  // seen on USB only: no event, no pause
        print_event(SW::ERR_DEVICE_SUCCESS);
      } else {
        print_event(SW::ERR_DEVICE_MULTIPLE);
      }
    }
    lock.release();
    pause();
  }
  LockScope lock;
  init_value();
}

bool stop_monitor_at_exit() {
  std::unique_lock<std::mutex> guard(g_monitors_mutex);
  g_current->stop();
  // A thread in the middle of a key lookup may take a few seconds; do not wait for it forever.
  return g_monitors_done.wait_for(guard, std::chrono::seconds(3), [] { return g_running == 0; });
}

GroupSpec monitor_group() {
  GroupSpec g;
  g.name = "monitor";
  g.help = "Start or end monitor thread.";
  std::vector<CommandSpec>& commands = g.commands;
  commands.push_back({"start", "Start monitor thread.", {}, [](Invocation&) {
                        auto fresh = std::make_shared<monitor_win_thread>();
                        {
                          std::lock_guard<std::mutex> guard(g_monitors_mutex);
                          g_current->stop();
                          g_current = fresh;
                        }
                        fresh->start();
                      }});
  commands.push_back({"stop", "End monitor thread.", {}, [](Invocation&) { my_monitor_win_thread()->stop(); }});
  commands.push_back(deviceinfo_command());
  return g;
}

}  // namespace varkel
