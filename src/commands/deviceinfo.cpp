#include "commands/deviceinfo.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <stdexcept>

#include "base/console.hpp"
#include "base/logger.hpp"
#include "base/sw.hpp"
#include "channel/device_infos.hpp"
#include "channel/identity.hpp"
#include "channel/opener.hpp"
#include "commands/fido_controller.hpp"
#include "commands/monitor.hpp"

namespace varkel {

namespace {

constexpr const char* LOG_TAG = "Monitor";
// How long an identification query waits over HID for the first sign of an answer: a key
// answers these at once, and a silent one must not hold the lock for minutes.
constexpr auto HID_ANSWER_WAIT = std::chrono::milliseconds(1000);

// The channels reached more than one key: their answers must not be mixed into one record.
class SeveralKeys : public std::runtime_error {
 public:
  SeveralKeys() : std::runtime_error("several keys") {}
};

// The HID channel's quick answer wait, for one identification.
class QuickHidAnswers {
 public:
  QuickHidAnswers() { m_hid_obj().set_answer_wait(HID_ANSWER_WAIT); }
  ~QuickHidAnswers() { m_hid_obj().set_answer_wait(std::nullopt); }
  QuickHidAnswers(const QuickHidAnswers&) = delete;
  QuickHidAnswers& operator=(const QuickHidAnswers&) = delete;
};

void append(std::vector<std::string>& to, const std::vector<std::string>& words) {
  to.insert(to.end(), words.begin(), words.end());
}

bool contains(const std::vector<std::string>& words, const char* word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Up to 0.3 s, drawn anew each time (outside Windows, between closing the HID channel and
// opening it again).
[[maybe_unused]] std::chrono::milliseconds reopen_pause() {
  thread_local std::mt19937 rng(std::random_device{}());
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(rng));
}

// The FIDO versions the one attached key reports over CTAP2, as an application word. Nothing
// when there is not exactly one key or it does not answer.
std::optional<std::string> fido_versions_probe() {
  try {
    auto devices = m_fido_obj().find();
    if (devices.size() != 1) return std::nullopt;
    Fido2Controller controller(std::move(devices.front()));
    return identity::fido_versions_word(controller.info().versions);
  } catch (const std::exception& e) {
    VQ_Logger::d(LOG_TAG, std::string("FIDO versions: ") + e.what());
    return std::nullopt;
  }
}

// INITIALIZE UPDATE over HID, else over the reader: true when the key answers as an R21.
bool r21_probe() {
  VQ_HID& hid = m_hid_obj();
  if (hid.open()) {
    ClosingScope closing(hid);
    return identity::answers_as_r21(hid, true);
  }
  VQ_CCID& ccid = m_ccid_obj();
  if (ccid.open()) {
    ClosingScope closing(ccid);
    return identity::answers_as_r21(ccid, false);
  }
  return false;
}

// Everything of the identification after the lock is taken: the record, or nothing.
std::optional<Record> identify(monitor_win_thread& m) {
  m.transport_list.clear();
  m.application_list.clear();
  m.serial_over_hid.reset();
  if (several_keys_on_bus()) throw SeveralKeys();
  const QuickHidAnswers quick;
  const bool native = is_native_pid(m.pid);
  m.get_basic_info_hid();
  m.get_basic_info_ccid();
  if (native) {
    if (auto word = fido_versions_probe()) m.application_list.push_back(*word);
    if (contains(m.transport_list, "OTP")) m.application_list.emplace_back("OTP");
    if (has_wbf(m.pid)) m.transport_list.emplace_back("WBF");
  }

  const DeviceInfo* row = find_device_info(m.atr, m.pid, m.vid, m.cplc);
  if (row == nullptr) return std::nullopt;
  std::string name = row->name;
  std::string module = row->module;
  if (module == "R20" && r21_probe()) {
    module = "R21";
    name = "Arvo FIDO-NFC Plus";
  }
  const identity::Findings found{m.pid, m.vid, m.serial_number, m.cos_version, m.transport_list, m.application_list};
  std::optional<Record> record = identity::describe(name, module, found);
  if (!record) {  // a model, but nothing reachable: forget the devices
    m_hid_obj().release();
    m_ccid_obj().release();
  }
  return record;
}

}  // namespace

void monitor_win_thread::get_basic_info_hid() {
  VQ_HID& hid = m_hid_obj();
  const std::size_t interfaces = hid.find().size();
  if (interfaces > 2) throw SeveralKeys();
  if (interfaces < 1) return;
  const auto [hid_serial, hid_version] = hid.get_hid_info();
  if (serial_number.empty() && !hid_serial.empty()) serial_number = hid_serial;
  if (cos_version.empty() && !hid_version.empty()) cos_version = hid_version;
  append(transport_list, hid.get_hid_transport());
#ifndef _WIN32
  sleeper(reopen_pause());
  hid.close();
#endif
  VQ_Logger::d(LOG_TAG, "Begin open device with HID, sendAPDU");
  if (hid.open()) {
    ClosingScope closing(hid);
    const std::string serial = identity::get_serial_number(hid);
    serial_over_hid = serial;
    if (!serial.empty() && serial != serial_number) serial_number = serial;
    if (cos_version.empty()) cos_version = identity::get_cos_version(hid, serial_number);
    if (cplc.empty()) cplc = identity::get_cplc(hid, serial_number);
    append(application_list, identity::get_hid_application(hid, sleeper));
  }
  VQ_Logger::d(LOG_TAG, "End open device with HID, sendAPDU");
}

void monitor_win_thread::get_basic_info_ccid() {
  VQ_CCID& ccid = m_ccid_obj();
  const std::size_t readers = ccid.find().size();
  if (readers > 1) throw SeveralKeys();
  if (readers != 1) return;
  append(transport_list, ccid.get_ccid_transport());
  VQ_Logger::d(LOG_TAG, "Begin open device with CCID, sendAPDU");
  if (ccid.open()) {
    ClosingScope closing(ccid);
    atr = ccid.get_atr();
    // Asked whatever serial number is known: one key answers it alike on both channels.
    const std::string serial = identity::get_serial_number(ccid);
    if (serial_over_hid && *serial_over_hid != serial) throw SeveralKeys();
    if (serial_number.size() < 8) serial_number = serial;
    if (cos_version.empty()) cos_version = identity::get_cos_version(ccid, serial_number);
    if (cplc.empty()) cplc = identity::get_cplc(ccid, serial_number);
    append(application_list, identity::get_ccid_application(ccid));
  }
  VQ_Logger::d(LOG_TAG, "End open device with CCID, sendAPDU");
}

void monitor_win_thread::get_device_basic_info() {
  // Monitor lines run without the shell's lock: the identification takes it for its whole run,
  // so the polling loop neither lists the bus nor changes pid and vid meanwhile.
  // Ctrl-C ends a wait behind another process's line, as for any other line.
  if (!m_lock().acquire([] { return console::interrupt_requested(); })) {
    console::check_interrupt();
    return;
  }
  struct Release {
    ~Release() { m_lock().release(); }
  } release;
  // What a failed identification gathered may be another key's or half of it: it is not kept,
  // and the next one looks for the keys afresh.
  try {
    if (std::optional<Record> record = identify(*this)) print_record(*record);
  } catch (const identity::NoAnswer& e) {
    VQ_Logger::d(LOG_TAG, std::string("deviceinfo: ") + e.what());
    forget_identification();
    print_record(SW::get_info(SW_NO_ANSWER));
  } catch (const SeveralKeys& e) {
    VQ_Logger::d(LOG_TAG, std::string("deviceinfo: ") + e.what());
    forget_identification();
    print_record(SW::get_info(SW::ERR_DEVICE_MULTIPLE));
  } catch (const std::exception& e) {
    VQ_Logger::d(LOG_TAG, std::string("deviceinfo: ") + e.what());
  }
}

CommandSpec deviceinfo_command() {
  return {"deviceinfo", "Get detail  deviceinfo.", {}, [](Invocation&) {
            my_monitor_win_thread()->get_device_basic_info();
          }};
}

}  // namespace varkel
