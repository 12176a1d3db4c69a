#pragma once
// Constants shared by the channels and the command groups: applet AIDs,
// channel type names and the supported USB vendor and product IDs.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "channel/maker.hpp"

namespace varkel {

// Application identifiers, as upper-case hex text without blanks.
inline const std::string AID_FIDO2 = "A0000006472F0001";
inline const std::string AID_U2F = AID_FIDO2;
inline const std::string AID_PIV = "A000000308";
inline const std::string AID_NDEF = "D2760000850101";
extern const std::string AID_OTP;      // maker RID + 83 26 01 01
extern const std::string AID_OPENPGP;  // D27600012401 0200 <manufacturer> 00000001 0000

// Channel type names (opener argument and debug log titles).
inline const std::string TYPE_HID = "HID";
inline const std::string TYPE_CCID = "CCID";
inline const std::string TYPE_FIDO = "FIDO";

// Supported devices: vendor ID -> accepted product IDs, in this order.
extern const std::map<std::uint16_t, std::vector<std::uint16_t>> DICT_VID_PID;

// True when vid is a key of DICT_VID_PID and pid is in its list.
bool is_supported(std::uint16_t vid, std::uint16_t pid);

}  // namespace varkel
