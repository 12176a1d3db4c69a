#include "channel/probes.hpp"

#include "base/sw.hpp"
#include "channel/apdu.hpp"
#include "channel/definition.hpp"

namespace varkel::probes {

ByteVec select_apdu(const std::string& aid) { return APDU::bytes(0x00, 0xA4, 0x04, 0x00, from_hex(aid)); }

ByteVec state_apdu(std::uint8_t cla, std::uint8_t p1, std::uint8_t p2, std::optional<std::uint8_t> value) {
  if (value) return APDU::bytes(cla, 0xE1, p1, p2, ByteVec{*value});
  return APDU::bytes(cla, 0xE1, p1, p2);
}

bool state_ok(std::uint32_t sw) { return sw == SW::OK || sw == SW::INVALID_INSTRUCTION; }

std::uint32_t set_state(ApduDevice& channel, const std::string& aid, const ByteVec& command) {
  std::uint32_t sw = SW_NO_ANSWER;
  for (int attempt = 0; attempt < STATE_TRIES; ++attempt) {
    sw = channel.sendApdu(select_apdu(aid)).sw;
    if (sw != SW::OK) continue;
    sw = channel.sendApdu(command).sw;
    if (sw == SW::OK) break;
  }
  return sw;
}

std::vector<std::string> hid_applications(ApduDevice& channel, bool has_keyboard) {
  std::vector<std::string> apps;
  if (has_keyboard && channel.sendApdu(select_apdu(AID_OTP)).sw == SW::OK) apps.emplace_back("OTP");
  if (channel.sendApdu(select_apdu(AID_FIDO2)).sw == SW::OK) {
    const ApduResponse r = channel.sendApdu(state_apdu(0x80, 0x00, 0xCB, std::nullopt));
    if (r.sw == SW::OK && !r.data.empty()) {
      switch (static_cast<FIDO>(r.data[0])) {
        case FIDO::U2F:
          apps.emplace_back("U2F");
          break;
        case FIDO::FIDO2:
          apps.emplace_back("FIDO2");
          break;
        case FIDO::FIDO2U2F:
          apps.emplace_back("FIDO2U2F");
          break;
        default:
          break;
      }
    } else if (r.sw == SW::INVALID_INSTRUCTION) {
      apps.emplace_back("FIDO2U2F");  // a key without the state instruction has both
    }
  }
  return apps;
}

std::vector<std::string> ccid_applications(ApduDevice& channel, bool has_keyboard) {
  std::vector<std::string> apps;
  if (has_keyboard && channel.sendApdu(select_apdu(AID_OTP)).sw == SW::OK) apps.emplace_back("OTP");
  struct Applet {
    std::uint8_t p1;
    const char* name;
    const std::string& aid;
  };
  const Applet applets[] = {{0x01, "PIV", AID_PIV}, {0x02, "OPENPGP", AID_OPENPGP}, {0x03, "NDEF", AID_NDEF}};
  for (const Applet& a : applets) {
    for (int attempt = 0; attempt < STATE_TRIES; ++attempt) {
      if (channel.sendApdu(select_apdu(a.aid)).sw != SW::OK) continue;
      ApduResponse r = channel.sendApdu(state_apdu(0x00, a.p1, 0xCB, std::nullopt));
      if (r.sw != SW::OK) r = channel.sendApdu(state_apdu(0x00, 0x00, 0xCB, std::nullopt));
      if (r.sw == SW::OK) {
        if (!r.data.empty() && r.data[0] == 1) apps.emplace_back(a.name);
        break;
      }
    }
  }
  return apps;
}

}  // namespace varkel::probes
