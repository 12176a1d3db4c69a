/*
 * Composes two applet identifiers from the maker's constants and decides which USB devices are
 * accepted. The identifiers are assembled as bytes and turned into text once, during static
 * initialisation, so static initialisers in other source files must not read them.
 */
#include "channel/definition.hpp"

#include <algorithm>

#include "channel/apdu.hpp"

namespace varkel {

namespace {
std::string make_otp_aid() {
  ByteVec aid(maker::RID.begin(), maker::RID.end());
  for (std::uint8_t b : {0x83, 0x26, 0x01, 0x01}) aid.push_back(b);
  return to_hex_compact(aid);
}

std::string make_openpgp_aid() {
  ByteVec aid = {0xD2, 0x76, 0x00, 0x01, 0x24, 0x01, 0x02, 0x00};
  // High byte first: a manufacturer number of 0x1234 would be appended as 12 34.
  aid.push_back(static_cast<std::uint8_t>(maker::OPENPGP_MANUFACTURER >> 8));
  aid.push_back(static_cast<std::uint8_t>(maker::OPENPGP_MANUFACTURER & 0xFF));
  for (std::uint8_t b : {0x00, 0x00, 0x00, 0x01, 0x00, 0x00}) aid.push_back(b);
  return to_hex_compact(aid);
}
}  // namespace

const std::string AID_OTP = make_otp_aid();
const std::string AID_OPENPGP = make_openpgp_aid();

const std::map<std::uint16_t, std::vector<std::uint16_t>> DICT_VID_PID = {
    {maker::VENDOR_ID, {0x0853, 0x0854, 0x0855, 0x0856, 0x0857, 0x0858, 0x0859, 0x085A, 0x085B, 0x085D, 0x08FF,
                        0x0866, 0x0867, 0x0868, 0x0869, 0x0603, 0x086A, 0x086C, 0x086D, 0x086E, 0x086F}},
};

bool is_supported(std::uint16_t vid, std::uint16_t pid) {
  const auto it = DICT_VID_PID.find(vid);
  if (it == DICT_VID_PID.end()) return false;
  return std::find(it->second.begin(), it->second.end(), pid) != it->second.end();
}

}  // namespace varkel
