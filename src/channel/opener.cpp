#include "channel/opener.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "channel/apdu.hpp"
#include "channel/definition.hpp"
#include "channel/probes.hpp"
#include "base/failure.hpp"
#include "base/logger.hpp"
#include "base/sw.hpp"
#include "platform/backends.hpp"
#include "platform/vkey_connect.hpp"

namespace varkel {

namespace {
constexpr int kResolveAttempts = 5;
constexpr auto kResolveWait = std::chrono::milliseconds(300);

struct Cache {
  std::string command;
  std::shared_ptr<Device> device;
};

Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

// A pointer to a shared channel object that does not own it.
std::shared_ptr<Device> borrowed(Device& d) { return std::shared_ptr<Device>(std::shared_ptr<Device>(), &d); }

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}
}  // namespace

// The shared objects live until the process ends and are never destroyed, so
// that no exit-time destructor talks to a backend that is already gone.
VQ_LOCK& m_lock() {
  static VQ_LOCK* lock = [] {
    const auto choice = platform::BackendChoice::from_environment();
    if (choice.vkey_socket.empty()) return new VQ_LOCK();
    if (platform::wire::names_tcp(choice.vkey_socket)) {
      // Named after the address only once varkel would connect to it (loopback, with a token),
      // and as that address is written back, so that one key has one name. The last process
      // to be done with it removes it (retire_shared_objects).
      std::string refused;
      const auto address = platform::wire::accepted_tcp_address(choice.vkey_socket, refused);
      if (!address) return new VQ_LOCK(VQ_LOCK::ProcessOnly{});
      return new VQ_LOCK(VQ_LOCK::Transient{VQ_LOCK::name_for_virtual_key_address(address->text())});
    }
    return new VQ_LOCK(VQ_LOCK::AtPath{VQ_LOCK::path_for_virtual_key(choice.vkey_socket)});
  }();
  return *lock;
}

VQ_CCID& m_ccid_obj() {
  static VQ_CCID* ccid = new VQ_CCID();
  return *ccid;
}

VQ_HID& m_hid_obj() {
  static VQ_HID* hid = new VQ_HID();
  return *hid;
}

void init_shared_objects() {
  m_lock();
  m_ccid_obj();
  m_hid_obj();
}

void retire_shared_objects() { m_lock().retire(); }

std::pair<std::string, std::shared_ptr<Device>> get_global_device() { return {cache().command, cache().device}; }

void set_global_device(const std::string& command, std::shared_ptr<Device> device) {
  cache().command = command;
  cache().device = std::move(device);
}

bool several_keys_on_bus() {
  const std::unique_ptr<platform::UsbContext> usb = platform::backends().usb_context();
  const auto devices = usb ? usb->list_devices() : std::nullopt;
  if (!devices) return false;
  return std::count_if(devices->begin(), devices->end(),
                       [](const platform::UsbDeviceId& d) { return is_supported(d.vendor_id, d.product_id); }) > 1;
}

std::shared_ptr<Device> open(const std::string& interface, const std::string& aid, const FidoOpener& fido) {
  if (interface == TYPE_FIDO) {
    if (!fido) throw Failure("FIDO support is not available.");
    return fido();
  }
  if (interface == TYPE_HID) {
    VQ_HID& hid = m_hid_obj();
    const std::size_t count = hid.find().size();
    if (count == 0) throw Failure(MSG_NO_KEY);
    if (count > 2) throw Failure(MSG_MULTIPLE_KEYS);
    VQ_Logger::d(TYPE_HID, "open device ");
    if (!hid.open()) return nullptr;
    if (hid.sendApdu(probes::select_apdu(aid)).sw != 0x9000) {
      hid.close();
      throw Failure(MSG_SELECT_FAILED);
    }
    return borrowed(hid);
  }
  if (interface == TYPE_CCID) {
    VQ_CCID& ccid = m_ccid_obj();
    const auto readers = ccid.find();
    if (readers.empty()) throw Failure(MSG_NO_KEY);
    if (readers.size() > 1) throw Failure(MSG_MULTIPLE_KEYS);
    VQ_Logger::d(TYPE_CCID, "open device " + readers.begin()->first);
    if (!ccid.open()) return nullptr;
    if (ccid.sendApdu(probes::select_apdu(aid)).sw != 0x9000) {
      ccid.close();
      throw Failure(MSG_SELECT_FAILED);
    }
    return borrowed(ccid);
  }
  throw Failure("Unknown interface " + interface);
}

std::pair<std::shared_ptr<Device>, std::string> _run_cmd_for_single(const std::string& group, const FidoOpener& fido) {
  struct Plan {
    const std::string* first_type;
    const std::string* aid;
    const std::string* fallback_type;  // only when the first open raises
  };
  static const std::string none;
  Plan plan{};
  if (group == "fido") {
    plan = {&TYPE_FIDO, &none, nullptr};
  } else if (group == "otp") {
    plan = {&TYPE_CCID, &AID_OTP, &TYPE_HID};
  } else if (group == "piv") {
    plan = {&TYPE_CCID, &AID_PIV, nullptr};
  } else if (group == "ndef") {
    plan = {&TYPE_CCID, &AID_NDEF, &TYPE_HID};
  } else {
    return {nullptr, "Unknown command group " + group};
  }

  std::string error;
  try {
    try {
      return {open(*plan.first_type, *plan.aid, fido), ""};
    } catch (const std::exception&) {
      if (!plan.fallback_type) throw;
    }
    return {open(*plan.fallback_type, *plan.aid), ""};
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error.find("Select applet failed") != std::string::npos)
    error = fmt::format("This key does not have {} function", upper(group));
  return {nullptr, error};
}

std::shared_ptr<Device> resolve_device(const std::string& group, bool need_clear_dev, const ResolveHooks& hooks) {
  std::shared_ptr<Device> device;
  std::string error;
  for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
    if (cache().command == "fido" && group == "fido" && cache().device) {
      device = cache().device;
      break;
    }
    auto [dev, err] = _run_cmd_for_single(group, hooks.fido);
    if (dev) {
      device = std::move(dev);
      set_global_device(group, device);
      break;
    }
    error = std::move(err);
    hooks.sleeper(kResolveWait);
  }
  if (!device) {
    Record r = SW::get_info(SW::ERR_CUSTOMER);
    r.set(RES_INFO, Value(error));
    r.erase(RES_DATA);
    if (hooks.print) hooks.print(r);
    return nullptr;
  }
  if (need_clear_dev) {
    if (hooks.call_on_close) {
      std::shared_ptr<Device> keep = device;
      hooks.call_on_close([keep] { keep->close(); });
    }
    set_global_device("", nullptr);
  }
  return device;
}

}  // namespace varkel
