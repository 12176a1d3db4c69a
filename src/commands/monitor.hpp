#pragma once
// The plug monitor: a background thread that counts the attached supported keys every 0.5 s
// and prints an event record whenever the count changes. On every change it makes the shared
// channel objects and the device cache forget what they knew, so a key pulled out and put back
// is found afresh.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.hpp"

namespace varkel {

class monitor_win_thread : public std::enable_shared_from_this<monitor_win_thread> {
 public:
  // Starts the polling thread; the object stays alive until the thread ends.
  void start();
  // Asks the loop to end at its next check; returns at once.
  void stop();
  // The polling loop (the thread's body).
  void run();
  // Forgets the key's USB IDs and what the identification gathered (forget_identification).
  void init_value();
  // Forgets what an identification gathered and makes both channel objects forget their
  // devices; the USB IDs the plug monitor saw stay.
  void forget_identification();
  bool stopping() const { return is_stop.load(); }

  // Identifies the attached key ("monitor deviceinfo", commands/deviceinfo.cpp): takes the device
  // lock, probes the key over HID and CCID, looks it up in the model catalogue and prints its
  // record. A query left unanswered gives the no-answer record, several keys the several-keys
  // record; nothing is printed when no model fits or nothing was reachable.
  void get_device_basic_info();
  // What one channel tells of the key, added to the identification values.
  void get_basic_info_hid();
  void get_basic_info_ccid();
  // How the identification pauses (before reopening HID, before each FIDO attempt); real
  // pauses unless replaced (tests, benchmarks).
  Sleeper sleeper = real_sleeper();

  // Identification values, written under the device lock.
  std::uint16_t pid = 0;
  std::uint16_t vid = 0;
  std::string atr;
  std::string serial_number;
  std::string cos_version;
  std::string cplc;
  std::vector<std::string> transport_list;
  std::vector<std::string> application_list;
  // What the serial number query answered over HID in the running identification: the reader
  // must answer it alike, or the two channels reached two keys.
  std::optional<std::string> serial_over_hid;

 private:
  // Waits for the poll period, or less when stop() is called.
  void pause();

  std::atomic<bool> is_stop{false};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
};

// The current monitor object (an idle one exists from the start).
std::shared_ptr<monitor_win_thread> my_monitor_win_thread();

// Stops a running monitor and waits a short while for its thread; called when the shell ends.
// False when a monitor thread was still running when the wait ended.
bool stop_monitor_at_exit();

// The `monitor` group; its commands open nothing through the line's context object.
GroupSpec monitor_group();

}  // namespace varkel
