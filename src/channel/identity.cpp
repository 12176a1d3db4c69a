#include "channel/identity.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/sw.hpp"
#include "channel/definition.hpp"
#include "channel/probes.hpp"

namespace varkel::identity {

namespace {

constexpr auto FIDO_PAUSE = std::chrono::milliseconds(100);

ApduResponse send(ApduDevice& channel, const char* apdu_hex) { return usable(channel.sendApdu(from_hex(apdu_hex))); }
ApduResponse select(ApduDevice& channel, const std::string& aid) {
  return usable(channel.sendApdu(probes::select_apdu(aid)));
}
// The maker's applet-state read (INS 0xE1, P2 0xCB).
ApduResponse read_state(ApduDevice& channel, std::uint8_t cla, std::uint8_t p1) {
  return usable(channel.sendApdu(APDU::bytes(cla, 0xE1, p1, 0xCB)));
}
bool lost(const ApduResponse& r) { return r.sw == SW_NO_ANSWER; }

bool switched_on(const ByteVec& state) { return state.empty() || state[0] == 1; }
bool printable(std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// The distinct words in ascending order, joined with "+".
std::string join_sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : "+") + w;
  return out;
}

// NDEF, PIV or OPENPGP: SELECT, then the applet's own state read, then the read of the
// selected applet's state for keys that do not know the first. An attempt in which any of
// them went unanswered is made again.
void probe_applet(ApduDevice& channel, const std::string& aid, std::uint8_t p1, const char* word,
                  std::vector<std::string>& apps) {
  for (int attempt = 0; attempt < RETRY_TIMES; ++attempt) {
    const ApduResponse selected = select(channel, aid);
    if (lost(selected)) continue;
    if (selected.sw != SW::OK) return;
    ApduResponse r = read_state(channel, 0x00, p1);
    if (lost(r)) continue;
    if (r.sw == SW::OK) {
      if (switched_on(r.data)) apps.emplace_back(word);
      return;
    }
    if (r.sw == SW::INVALID_INSTRUCTION) {  // a key without the state instruction has it on
      apps.emplace_back(word);
      return;
    }
    r = read_state(channel, 0x00, 0x00);
    if (lost(r)) continue;
    if (r.sw == SW::OK && switched_on(r.data)) apps.emplace_back(word);
    return;
  }
  throw NoAnswer();
}

void probe_otp(ApduDevice& channel, std::vector<std::string>& apps) {
  for (int attempt = 0; attempt < RETRY_TIMES; ++attempt) {
    const ApduResponse r = select(channel, AID_OTP);
    if (lost(r)) continue;
    if (r.sw == SW::OK) apps.emplace_back("OTP");
    return;
  }
  throw NoAnswer();
}

void probe_fido(ApduDevice& channel, [[maybe_unused]] const Sleeper& pause, std::vector<std::string>& apps) {
  bool unanswered = false;
  for (int attempt = 0; attempt < RETRY_TIMES; ++attempt) {
#ifndef _WIN32
    pause(FIDO_PAUSE);
#endif
    const ApduResponse selected = select(channel, AID_FIDO2);
    unanswered = lost(selected);
    if (unanswered) continue;
    if (selected.sw != SW::OK) return;
    const ApduResponse r = read_state(channel, 0x80, 0x00);
    if (r.sw == SW::OK) {
      if (r.data.empty()) {
        apps.emplace_back("FIDO2U2F");
      } else if (r.data[0] == 1) {
        apps.emplace_back("U2F");
      } else if (r.data[0] == 2) {
        apps.emplace_back("FIDO2");
      } else if (r.data[0] == 3) {
        apps.emplace_back("FIDO2U2F");
      }
      return;
    }
    if (r.sw == SW::INVALID_INSTRUCTION || r.sw == SW::INCORRECT_P1_P2) {  // no state instruction: both
      apps.emplace_back("FIDO2U2F");
      return;
    }
    // Any other answer: SELECT and ask again.
    unanswered = lost(r);
  }
  if (unanswered) throw NoAnswer();
}

}  // namespace

std::string serial_from_answer(const ByteVec& data) {
  std::string s;
  if (data.size() == 8) {
    s = to_hex_compact(data);
  } else {
    for (std::uint8_t b : data)
      if (printable(b)) s.push_back(static_cast<char>(b));
  }
  return s.size() < 6 ? std::string() : s;
}

std::string version_from_answer(const ByteVec& data) {
  if (data.size() < 2) return "";
  const std::uint8_t b0 = data[0];
  if ((b0 >> 4) == 0) {
    if (data.size() < 3) return "";
    return fmt::format("{:x}{:x}{:02X}", b0, data[1] & 0x0F, data[2]);
  }
  return fmt::format("{:x}{:x}{:02X}", b0 >> 4, b0 & 0x0F, data[1]);
}

std::string version_from_cplc(const ByteVec& cplc) {
  if (cplc.size() < 12) return "";
  if (cplc[8] == 1) return fmt::format("{:02X}{:02X}", cplc[8], cplc[9]);
  if (cplc[8] == 0) return fmt::format("{:x}{:x}{:02X}", cplc[9], cplc[10], cplc[11]);
  return "";
}

std::optional<std::string> fido_versions_word(const std::vector<std::string>& versions) {
  bool u2f = false;
  bool fido = false;
  for (const auto& v : versions) {
    if (v.find("U2F") != std::string::npos) u2f = true;
    if (v.find("FIDO") != std::string::npos) fido = true;
  }
  if (u2f && fido) return "FIDO2U2F";
  if (u2f) return "U2F";
  if (fido) return "FIDO2";
  return std::nullopt;
}

ApduResponse usable(ApduResponse r) {
  const std::uint32_t sw1 = r.sw >> 8;
  const bool answer = r.sw == SW::OK || sw1 == 0x62 || sw1 == 0x63 || (sw1 >= 0x64 && sw1 <= 0x6F && r.data.empty());
  if (!answer) return ApduResponse{};
  return r;
}

std::string get_serial_number(ApduDevice& channel) {
  for (int attempt = 0; attempt < RETRY_TIMES; ++attempt) {
    const ApduResponse r = send(channel, APDU_SERIAL);
    if (lost(r)) continue;
    return r.sw == SW::OK ? serial_from_answer(r.data) : std::string();
  }
  throw NoAnswer();
}

std::string get_cos_version(ApduDevice& channel, std::string& serial_number) {
  for (int attempt = 0; attempt < RETRY_TIMES; ++attempt) {
    const ApduResponse v = send(channel, APDU_VERSION);
    if (v.sw == SW::OK && v.data.size() >= 3) return version_from_answer(v.data);
    if (lost(v)) continue;
    // No version instruction: the OS release level of the CPLC stands for it.
    const ApduResponse selected = send(channel, APDU_SELECT_ISD);
    if (lost(selected)) continue;
    if (selected.sw != SW::OK) return "";
    const ApduResponse c = send(channel, APDU_GET_CPLC);
    if (lost(c)) continue;
    if (c.sw != SW::OK || c.data.size() <= 20) return "";
    if (serial_number.size() < 8) serial_number = to_hex_compact(std::span(c.data).subspan(12, 4));
    return version_from_cplc(c.data);
  }
  throw NoAnswer();
}

std::string get_cplc(ApduDevice& channel, std::string& serial_number) {
  for (int attempt = 0; attempt < RETRY_TIMES; ++attempt) {
    const ApduResponse selected = send(channel, APDU_SELECT_ISD);
    if (lost(selected)) continue;
    if (selected.sw != SW::OK) return "";
    const ApduResponse c = send(channel, APDU_GET_CPLC);
    if (lost(c)) continue;
    if (c.sw != SW::OK || c.data.size() <= 10) return "";
    // Some cards keep a printable serial number at the end of the CPLC: its last 12 bytes,
    // or all of a CPLC that is shorter.
    std::string text;
    const auto tail = static_cast<std::ptrdiff_t>(std::min<std::size_t>(c.data.size(), 12));
    for (auto it = c.data.end() - tail; it != c.data.end(); ++it)
      if (printable(*it)) text.push_back(static_cast<char>(*it));
    if (serial_number.size() < 8 && text.size() >= 8) serial_number = upper(text);
    return to_hex_compact(std::span(c.data).first(6));
  }
  throw NoAnswer();
}

std::vector<std::string> get_hid_application(ApduDevice& channel, const Sleeper& pause) {
  std::vector<std::string> apps;
  probe_otp(channel, apps);
  probe_applet(channel, AID_NDEF, 0x03, "NDEF", apps);
  probe_fido(channel, pause, apps);
  return apps;
}

std::vector<std::string> get_ccid_application(ApduDevice& channel) {
  std::vector<std::string> apps;
  probe_otp(channel, apps);
  probe_applet(channel, AID_PIV, 0x01, "PIV", apps);
  probe_applet(channel, AID_NDEF, 0x03, "NDEF", apps);
  probe_applet(channel, AID_OPENPGP, 0x02, "OPENPGP", apps);
  return apps;
}

bool answers_as_r21(ApduDevice& channel, bool reselect_fido) {
  const bool selected = !lost(send(channel, "00A40400"));
  const ApduResponse r = send(channel, APDU_INITIALIZE_UPDATE);
  if (reselect_fido) select(channel, AID_FIDO2);
  // Without an answer the R21 cannot be told from the R20.
  if (!selected || lost(r)) throw NoAnswer();
  return r.sw == SW::OK && r.data.size() >= 4 && to_hex_compact(std::span(r.data).first(4)) == "00000002";
}

std::optional<Record> describe(std::string name, const std::string& module, const Findings& found) {
  const std::string transport = join_sorted(found.transports);
  std::vector<std::string> apps = found.applications;
  // NDEF is never reported for the R20.
  if (module == "R20") apps.erase(std::remove(apps.begin(), apps.end(), "NDEF"), apps.end());
  const std::string application = join_sorted(std::move(apps));
  if (transport.empty() && application.empty()) return std::nullopt;
  if (name == "Dactra FIDO2" && application.find("PIV") != std::string::npos) name += " Plus";
  Record data{
      {"NAME", name},
      {"MODULE", module},
      {"TRANSPORT", transport},
      {"APPLICATION", application},
      {"PID", fmt::format("{:04X}&{:04X}", found.pid, found.vid)},
      {"SERIAL_NUMBER", found.serial_number.size() > 5 ? upper(found.serial_number) : std::string("00000000")},
      {"COS_VERSION", found.cos_version.empty() ? std::string("1.0.00") : found.cos_version},
  };
  Record record = SW::get_info(SW::OK);
  record.set(RES_DATA, std::move(data));
  return record;
}

}  // namespace varkel::identity
