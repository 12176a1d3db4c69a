#include "vkey/bus.hpp"

#include "channel/maker.hpp"

namespace varkel::vkey {

namespace {
constexpr std::uint16_t MOUSE_VID = 0x046D, MOUSE_PID = 0xC077;
constexpr std::uint16_t HUB_VID = 0x1D6B, HUB_PID = 0x0002;
}  // namespace

Bus::Bus(KeyOptions options) : options_(std::move(options)) {}

void Bus::on_change(std::function<void()> f) {
  std::lock_guard lk(m_);
  on_change_ = std::move(f);
}

void Bus::changed() {
  std::function<void()> f;
  {
    std::lock_guard lk(m_);
    f = on_change_;
  }
  if (f) f();
}

std::string Bus::plug(const std::string& profile) {
  auto p = Profile::named(profile);
  if (!p) throw std::invalid_argument("unknown profile: " + profile);
  std::shared_ptr<Key> k;
  {
    std::lock_guard lk(m_);
    int n = next_++;
    // The slot number (reader suffix, serial offset) is the lowest one not in use.
    int slot = 0;
    auto used = [&](int n) {
      for (auto& o : keys_)
        if (o->ordinal() == n) return true;
      return false;
    };
    while (used(slot)) ++slot;
    k = std::make_shared<Key>("k" + std::to_string(n), std::move(*p), slot, options_);
    keys_.push_back(k);
  }
  k->attach();
  changed();
  return k->id();
}

bool Bus::unplug(const std::string& id) {
  std::shared_ptr<Key> k;
  {
    std::lock_guard lk(m_);
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
      if (id.empty() || (*it)->id() == id) {
        k = *it;
        keys_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (!k) return false;
  k->detach();
  changed();
  return true;
}

std::shared_ptr<Key> Bus::key(const std::string& id) const {
  std::lock_guard lk(m_);
  if (id.empty()) return keys_.empty() ? nullptr : keys_.back();
  for (auto& k : keys_)
    if (k->id() == id) return k;
  return nullptr;
}

std::vector<std::shared_ptr<Key>> Bus::keys() const {
  std::lock_guard lk(m_);
  return keys_;
}

std::vector<platform::HidDeviceInfo> Bus::hid_enumerate() const {
  std::vector<platform::HidDeviceInfo> v;
  platform::HidDeviceInfo mouse;
  mouse.path = MOUSE_PATH;
  mouse.vendor_id = MOUSE_VID;
  mouse.product_id = MOUSE_PID;
  mouse.manufacturer_string = "Logitech";
  mouse.product_string = "USB Optical Mouse";
  mouse.release_number = 0x7200;
  mouse.usage_page = 0x0001;
  mouse.usage = 0x0002;
  mouse.interface_number = 0;
  v.push_back(mouse);
  for (auto& k : keys()) {
    for (auto& h : k->hid_interfaces()) {
      platform::HidDeviceInfo d;
      d.path = h.path;
      d.vendor_id = maker::VENDOR_ID;
      d.product_id = k->profile().product_id;
      d.serial_number = k->serial();
      d.release_number = k->profile().release;
      d.manufacturer_string = k->profile().manufacturer;
      d.product_string = h.product;
      d.usage_page = h.usage_page;
      d.usage = h.usage;
      d.interface_number = h.number;
      v.push_back(d);
    }
  }
  return v;
}

std::optional<HidTarget> Bus::hid_lookup(const std::string& path) const {
  for (auto& k : keys()) {
    auto gen = k->generation();
    for (auto& h : k->hid_interfaces())
      if (h.path == path) return HidTarget{k, h, gen};
  }
  return std::nullopt;
}

std::vector<platform::UsbDeviceId> Bus::usb_list() const {
  std::vector<platform::UsbDeviceId> v{{HUB_VID, HUB_PID}};
  for (auto& k : keys())
    if (k->attached()) v.push_back({maker::VENDOR_ID, k->profile().product_id});
  return v;
}

std::shared_ptr<Key> Bus::usb_lookup(std::uint16_t vid, std::uint16_t pid) const {
  if (vid != maker::VENDOR_ID) return nullptr;
  for (auto& k : keys())
    if (k->attached() && k->profile().product_id == pid) return k;
  return nullptr;
}

std::vector<std::string> Bus::readers() const {
  std::vector<std::string> v;
  for (auto& k : keys())
    if (k->has_reader()) v.push_back(k->reader_name());
  return v;
}

std::shared_ptr<Key> Bus::reader_lookup(const std::string& name) const {
  for (auto& k : keys())
    if (k->has_reader() && k->reader_name() == name) return k;
  return nullptr;
}

}  // namespace varkel::vkey
