#pragma once
// The virtual USB bus: the plugged keys, what the system would list, and the
// control verbs that plug, unplug and steer them.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hid.hpp"
#include "platform/usb.hpp"
#include "vkey/key.hpp"

namespace varkel::vkey {

struct HidTarget {
  std::shared_ptr<Key> key;
  HidInterface iface;
  std::uint64_t generation = 0;
};

struct ControlCall;

// A control verb as a usage text spells it ("plug PROFILE") and what it does.
struct VerbUsage {
  std::string spelled;
  std::string help;
};

class Bus {
 public:
  // The mouse the bus lists besides the keys; nobody may open it.
  static constexpr const char* MOUSE_PATH = "vkey:mouse:0";

  explicit Bus(KeyOptions options = {});

  // Plugs a new key of the named profile; returns its id ("k1", "k2", ...). Throws on an unknown profile.
  std::string plug(const std::string& profile);
  // Removes a key for good; the last plugged one when id is empty. False when there is none.
  bool unplug(const std::string& id);
  std::shared_ptr<Key> key(const std::string& id) const;  // empty id: the last plugged
  std::vector<std::shared_ptr<Key>> keys() const;

  // What the system shows: keys that are attached, plus a mouse and a hub that are not keys.
  std::vector<platform::HidDeviceInfo> hid_enumerate() const;
  std::optional<HidTarget> hid_lookup(const std::string& path) const;
  std::vector<platform::UsbDeviceId> usb_list() const;
  std::shared_ptr<Key> usb_lookup(std::uint16_t vid, std::uint16_t pid) const;
  std::vector<std::string> readers() const;
  std::shared_ptr<Key> reader_lookup(const std::string& name) const;

  // One control line ("plug full", "fault silent k1", ...). Sets ok; returns the answer text.
  // The verbs are a table (verbs.cpp).
  std::string control(const std::string& line, bool& ok);
  // Every verb control() takes, with its arguments as a usage text spells them
  // ("plug PROFILE", "list", ...) and what it does, in the order of the usage text.
  static std::vector<VerbUsage> verbs();

  // Called after every change of the bus (plug, unplug, attach, detach, switch).
  void on_change(std::function<void()> f);

 private:
  friend struct ControlCall;  // a control verb at work (verbs.cpp)
  void changed();
  KeyOptions options_;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<Key>> keys_;
  int next_ = 1;
  std::function<void()> on_change_;
};

}  // namespace varkel::vkey
