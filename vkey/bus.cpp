#include "vkey/bus.hpp"

#include <cstdio>
#include <sstream>

#include "channel/maker.hpp"

namespace varkel::vkey {

namespace {
constexpr std::uint16_t MOUSE_VID = 0x046D, MOUSE_PID = 0xC077;
constexpr std::uint16_t HUB_VID = 0x1D6B, HUB_PID = 0x0002;

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X", v & 0xFF);
  return b;
}
std::string hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}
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
  mouse.path = "vkey:mouse:0";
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

std::string Bus::control(const std::string& line, bool& ok) {
  ok = false;
  auto w = words(line);
  if (w.empty()) return "empty command";
  const std::string& verb = w[0];
  auto arg = [&](std::size_t i) { return i < w.size() ? w[i] : std::string(); };
  auto need_key = [&](const std::string& id) {
    auto k = key(id);
    if (!k) throw std::invalid_argument(id.empty() ? "no key is plugged" : "no key " + id);
    return k;
  };
  try {
    if (verb == "ping") {
      ok = true;
      return "pong";
    }
    if (verb == "plug") {
      if (w.size() != 2) return "usage: plug PROFILE";
      std::string id = plug(w[1]);
      ok = true;
      return id;
    }
    if (verb == "unplug") {
      if (!unplug(arg(1))) return "no such key";
      ok = true;
      return "unplugged";
    }
    if (verb == "list") {
      std::ostringstream out;
      for (auto& k : keys()) {
        auto c = k->card().config();
        out << "key " << k->id() << " profile=" << k->profile().name << " pid=" << hex4(k->profile().product_id)
            << " serial=" << k->serial() << " attached=" << (k->attached() ? "yes" : "no")
            << " interfaces=" << hex2(k->interfaces()) << " fido=" << int(c.fido_state) << " piv=" << c.piv_on
            << " openpgp=" << c.openpgp_on << " ndef=" << c.ndef_on << " fault=" << fault_text(k->fault())
            << " cancels=" << k->cancels_received();
        if (k->has_reader()) out << " reader=\"" << k->reader_name() << "\"";
        out << "\n";
      }
      for (auto& n : Profile::names()) out << "profile " << n << " " << Profile::named(n)->description << "\n";
      ok = true;
      return out.str();
    }
    if (verb == "apdus") {
      // "apdus [KEY]": one header line per command APDU received; "apdus clear [KEY]" empties the record.
      if (arg(1) == "clear") {
        if (w.size() > 3) return "usage: apdus [clear] [KEY]";
        auto k = need_key(arg(2));
        k->clear_record();
        ok = true;
        return "record of " + k->id() + " cleared";
      }
      if (w.size() > 2) return "usage: apdus [clear] [KEY]";
      std::string out;
      for (auto& l : need_key(arg(1))->received_apdus()) out += l + "\n";
      ok = true;
      return out;
    }
    if (verb == "touch") {
      fido::TouchMode m;
      if (arg(1) == "now") m = fido::TouchMode::Now;
      else if (arg(1) == "late") m = fido::TouchMode::Late;
      else if (arg(1) == "never") m = fido::TouchMode::Never;
      else return "usage: touch now|late|never [KEY]";
      auto k = need_key(arg(2));
      if (!k->authenticator()) return "key " + k->id() + " has no authenticator";
      k->set_touch(m);
      ok = true;
      return "touch " + arg(1);
    }
    if (verb == "fault") {
      auto f = fault_from_text(arg(1));
      if (!f) return "usage: fault silent|slow|unplug-mid-exchange|truncated|garbage|len0|len1|off [KEY] [MS]";
      std::string id = arg(2);
      int ms = 0;
      if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) {
        ms = std::stoi(id);
        id.clear();
      } else if (!arg(3).empty()) {
        ms = std::stoi(arg(3));
      }
      if (ms < 0 || ms > 600000) return "MS out of range";
      auto k = need_key(id);
      k->set_fault(*f, ms);
      ok = true;
      return "fault " + fault_text(*f) + " on " + k->id();
    }
    if (verb == "finger" || verb == "finger-default") {
      // Samples: "good" or a status byte (the enrollment feedback codes), comma-separated;
      // finger-default also takes "none" (no finger comes: captures time out).
      auto status = [](const std::string& t) -> std::optional<std::uint8_t> {
        if (t == "good") return 0;
        std::size_t used = 0;
        unsigned long v = std::stoul(t, &used, 0);
        if (used != t.size() || v > 0xFF) throw std::invalid_argument("bad sample status: " + t);
        return static_cast<std::uint8_t>(v);
      };
      if (arg(1).empty()) return "usage: finger good|STATUS[,...] [KEY] / finger-default good|none|STATUS [KEY]";
      auto k = need_key(arg(2));
      auto* a = k->authenticator();
      if (!a || !a->profile().fingerprint) return "key " + k->id() + " has no fingerprint sensor";
      if (verb == "finger-default") {
        a->set_finger_default(arg(1) == "none" ? std::nullopt : status(arg(1)));
      } else {
        std::vector<std::uint8_t> samples;
        std::stringstream list(arg(1));
        for (std::string t; std::getline(list, t, ',');) samples.push_back(*status(t));
        a->queue_finger_samples(std::move(samples));
      }
      ok = true;
      return verb + " " + arg(1) + " on " + k->id();
    }
    if (verb == "transport") {
      if (w.size() != 3) return "usage: transport KEY MASK";
      auto k = need_key(w[1]);
      unsigned long mask = std::stoul(w[2], nullptr, 16);
      std::uint8_t m = static_cast<std::uint8_t>(mask & k->profile().interfaces & 0x70);
      // 0 is allowed here (not through the key's own command): the key then shows on the
      // USB bus with no interface a channel can use, like a key whose drivers did not bind.
      if (mask > 0xFF || (m == 0 && mask != 0)) return "mask names no interface this key has";
      k->switch_interfaces(m);
      changed();
      ok = true;
      return "interfaces " + hex2(m);
    }
    if (verb == "power-cycle" || verb == "attach") {
      auto k = need_key(arg(1));
      if (verb == "power-cycle") k->power_cycle();
      else k->attach();
      changed();
      ok = true;
      return k->id() + " attached";
    }
    if (verb == "detach") {
      auto k = need_key(arg(1));
      k->detach();
      changed();
      ok = true;
      return k->id() + " detached";
    }
    return "unknown verb: " + verb;
  } catch (const std::exception& e) {
    ok = false;
    return e.what();
  }
}

}  // namespace varkel::vkey
