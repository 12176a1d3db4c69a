// The key's answers to the identification queries and the applet probes, as `monitor deviceinfo`
// and `device list` read them, and the model catalogue lookup of what they learned.
//
// Input: one byte choosing the questions (low three bits: the identity queries serial number,
// version and CPLC in turn; the applications over HID; over the reader; the R21 probe; the
// listing's HID probe; its reader probe; an applet switch; bit 3: the key shows its keyboard),
// then the answers, each a length byte L, SW1, SW2 and L data bytes. When the input runs out
// the key gives no answer (FFFF).
//
// Checked: the decoders give their documented shapes (a serial number of at least six printable
// characters or nothing, a version of four to six hexadecimal digits, a CPLC of twelve); the
// probes report each known application word at most once and stay within their attempts; the
// catalogue gives the first row that fits; the identification record renders on one line.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "base/sw.hpp"
#include "channel/apdu.hpp"
#include "channel/definition.hpp"
#include "channel/device_infos.hpp"
#include "channel/identity.hpp"
#include "channel/probes.hpp"

namespace {

using varkel::ApduResponse;
using varkel::ByteVec;
namespace identity = varkel::identity;
namespace probes = varkel::probes;

void check(bool ok) {
  if (!ok) std::abort();
}

// Answers each command with the next piece of the input: a length byte, SW1, SW2, then that
// many data bytes. Silent once the input runs out.
class InputKey : public varkel::ApduDevice {
 public:
  explicit InputKey(std::span<const std::uint8_t> in) : in_(in) {}
  ApduResponse sendApdu(const std::string& text) override { return sendApdu(varkel::from_hex(text)); }
  ApduResponse sendApdu(const ByteVec& apdu) override {
    check(apdu.size() >= 4);
    ++sent;
    if (in_.size() < 3) return {};
    const std::size_t n = std::min<std::size_t>(in_[0], in_.size() - 3);
    ApduResponse r{ByteVec(in_.begin() + 3, in_.begin() + 3 + static_cast<std::ptrdiff_t>(n)),
                   static_cast<std::uint32_t>(in_[1]) << 8 | in_[2]};
    in_ = in_.subspan(3 + n);
    return r;
  }
  void close() override {}
  int sent = 0;

 private:
  std::span<const std::uint8_t> in_;
};

bool hex_digits(const std::string& s, bool upper_only) {
  return std::all_of(s.begin(), s.end(), [upper_only](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F') ||
           (!upper_only && c >= 'a' && c <= 'f');
  });
}

bool printable(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

void check_serial(const std::string& s) { check(s.empty() || (s.size() >= 6 && printable(s))); }
void check_version(const std::string& v) {
  check(v.empty() || (v.size() >= 4 && v.size() <= 6 && hex_digits(v, false)));
}

// Every word known, none twice.
void check_words(const std::vector<std::string>& words) {
  static const std::set<std::string> known = {"OTP", "NDEF", "PIV", "OPENPGP", "U2F", "FIDO2", "FIDO2U2F"};
  std::set<std::string> seen;
  for (const auto& w : words) check(known.count(w) == 1 && seen.insert(w).second);
}

void decoders(std::span<const std::uint8_t> in) {
  const ByteVec bytes(in.begin(), in.end());
  check_serial(identity::serial_from_answer(bytes));
  check_version(identity::version_from_answer(bytes));
  check_version(identity::version_from_cplc(bytes));
  std::vector<std::string> words;
  std::string word;
  for (std::uint8_t b : in) {
    if (b == ',') {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(b));
    }
  }
  words.push_back(word);
  if (const auto w = identity::fido_versions_word(words)) check(*w == "U2F" || *w == "FIDO2" || *w == "FIDO2U2F");
}

// The first row that fits, by the catalogue's rule; the generic row has no module.
void lookup(const std::string& atr, std::uint16_t pid, std::uint16_t vid, const std::string& cplc) {
  const auto& rows = varkel::DEVICE_INFOS();
  auto fits = [&](const varkel::DeviceInfo& row) {
    return (atr.empty() || row.atr == atr) &&
           (pid == 0 || std::find(row.pids.begin(), row.pids.end(), pid) != row.pids.end()) &&
           (vid == 0 || row.vid == vid) && (cplc.empty() || row.cplc == cplc);
  };
  const varkel::DeviceInfo* found = varkel::find_device_info(atr, pid, vid, cplc);
  const auto first = std::find_if(rows.begin(), rows.end(), fits);
  check(found == (first == rows.end() ? nullptr : &*first));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  const bool keyboard = (data[0] & 0x08) != 0;
  decoders(in);

  InputKey key(in);
  identity::Findings found;
  found.pid = static_cast<std::uint16_t>(size > 2 ? data[1] << 8 | data[2] : 0x0858);
  found.vid = varkel::maker::VENDOR_ID;
  std::string cplc;
  int limit = 0;  // the most commands the questions may send
  // A query whose attempts all go unanswered raises NoAnswer (a key silent once the input runs
  // out does that often); the bound on what it sent holds all the same.
  try {
    switch (data[0] & 0x07) {
      case 0: {
        std::string serial = identity::get_serial_number(key);
        check_serial(serial);
        const std::string before = serial;
        found.cos_version = identity::get_cos_version(key, serial);
        check_version(found.cos_version);
        cplc = identity::get_cplc(key, serial);
        check(cplc.empty() || (cplc.size() == 12 && hex_digits(cplc, true)));
        // Filled in from the CPLC only while shorter than eight characters.
        if (serial != before) check(before.size() < 8 && serial.size() >= 8 && printable(serial));
        found.serial_number = serial;
        limit = identity::RETRY_TIMES * (1 + 3 + 2);
        break;
      }
      case 1:
        found.applications = identity::get_hid_application(key, [](std::chrono::milliseconds) {});
        check_words(found.applications);
        limit = identity::RETRY_TIMES * (1 + 3 + 2);
        break;
      case 2:
        found.applications = identity::get_ccid_application(key);
        check_words(found.applications);
        limit = identity::RETRY_TIMES * (1 + 3 * 3);
        break;
      case 3:
        (void)identity::answers_as_r21(key, keyboard);
        limit = 3;
        break;
      case 4:
        found.applications = probes::hid_applications(key, keyboard);
        check_words(found.applications);
        limit = 3;
        break;
      case 5:
        found.applications = probes::ccid_applications(key, keyboard);
        check_words(found.applications);
        limit = 1 + 3 * probes::STATE_TRIES * 3;
        break;
      default: {
        const std::uint32_t sw =
            probes::set_state(key, varkel::AID_PIV, probes::state_apdu(0x00, 0x01, 0xDB, std::uint8_t{1}));
        check(sw <= 0xFFFF);
        limit = 2 * probes::STATE_TRIES;
        break;
      }
    }
  } catch (const identity::NoAnswer&) {
    // Only the identification's queries raise it, within the bounds of their case below.
    const int choice = data[0] & 0x07;
    check(choice <= 3);
    const int bounds[] = {identity::RETRY_TIMES * (1 + 3 + 2), identity::RETRY_TIMES * (1 + 3 + 2),
                          identity::RETRY_TIMES * (1 + 3 * 3), 3};
    limit = bounds[choice];
  }
  check(key.sent <= limit);

  // The catalogue, with and without what was learned, and with each row's own ATR.
  lookup("", found.pid, found.vid, cplc);
  lookup(varkel::to_hex_compact(in.first(std::min<std::size_t>(in.size(), 13))), found.pid, 0, "");
  const auto& rows = varkel::DEVICE_INFOS();
  lookup(rows[size % rows.size()].atr, found.pid, found.vid, cplc);

  if (keyboard) found.transports = {"OTP", "FIDO"};
  for (const std::string module : {"", "R20", "D20"}) {
    if (const auto record = identity::describe("Dactra FIDO2", module, found)) {
      const std::string text = record->repr();
      check(text.find('\n') == std::string::npos && text.front() == '{' && text.back() == '}');
    } else {
      check(found.transports.empty());
    }
  }
  return 0;
}
