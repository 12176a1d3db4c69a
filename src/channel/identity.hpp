#pragma once
// The queries that identify an opened key ("monitor deviceinfo"): serial number, firmware
// version, CPLC, the applications it has switched on, and the secure-channel answer that tells
// the Arvo R21 from the R20. Each query makes up to RETRY_TIMES attempts and tries again only
// when an attempt got no answer at all (0xFFFF): a key that answers, even with an error, is not
// asked twice.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "channel/apdu.hpp"
#include "channel/device.hpp"

namespace varkel::identity {

inline constexpr int RETRY_TIMES = 3;

// The maker's identity instruction (INS 0xE3): P1 03 the serial number, P1 00 the version.
inline constexpr const char* APDU_SERIAL = "80E3030000";
inline constexpr const char* APDU_VERSION = "80E3000003";
// SELECT of the card manager (no AID) and GET DATA of the CPLC.
inline constexpr const char* APDU_SELECT_ISD = "00A4040000";
inline constexpr const char* APDU_GET_CPLC = "00CA9F7F00";
// GlobalPlatform INITIALIZE UPDATE, key version 0, key identifier 0, host challenge 11..88.
inline constexpr const char* APDU_INITIALIZE_UPDATE = "80500000081122334455667788";

// Raised by a query whose last attempt got no usable answer.
class NoAnswer : public std::runtime_error {
 public:
  NoAnswer() : std::runtime_error("the key gave no usable answer") {}
};

// An answer as the queries take it: one that no key gives counts as none (0xFFFF). A key
// answers 9000, a warning (62xx, 63xx), or an error (64xx to 6Fxx) without data.
ApduResponse usable(ApduResponse r);

// Decoders, one answer each.
// Serial number from the INS E3 answer: 8 bytes as 16 hex digits, otherwise the printable
// characters; shorter than 6 characters gives "".
std::string serial_from_answer(const ByteVec& data);
// Version from the INS E3 answer (at least 3 bytes), e.g. 01 02 03 -> "1203", 12 34 56 -> "1234".
std::string version_from_answer(const ByteVec& data);
// Version from the CPLC's OS release level (byte 8 = 1: bytes 8-9 as hex; byte 8 = 0: bytes
// 9-10 without leading zeros and byte 11); any other byte 8 gives "".
std::string version_from_cplc(const ByteVec& cplc);
// The application word of the FIDO versions a CTAP2 key reports ("U2F", "FIDO2", "FIDO2U2F").
std::optional<std::string> fido_versions_word(const std::vector<std::string>& versions);

// Queries. Those that take `serial_number` may fill it in from the CPLC when it holds fewer than
// 8 characters.
std::string get_serial_number(ApduDevice& channel);
std::string get_cos_version(ApduDevice& channel, std::string& serial_number);
std::string get_cplc(ApduDevice& channel, std::string& serial_number);
// The applications over the HID FIDO interface (OTP, NDEF, FIDO) and over the reader (OTP, PIV,
// NDEF, OPENPGP). Outside Windows each FIDO attempt begins with a pause of 0.1 s through
// `pause` (tests and benchmarks pass one that does not wait).
std::vector<std::string> get_hid_application(ApduDevice& channel, const Sleeper& pause = real_sleeper());
std::vector<std::string> get_ccid_application(ApduDevice& channel);
// Selects the card manager and sends INITIALIZE UPDATE; true when the answer names the R21 (its
// key diversification data begins 00 00 00 02). With reselect_fido the FIDO applet is selected
// afterwards (the answer to that SELECT does not matter), as over HID.
bool answers_as_r21(ApduDevice& channel, bool reselect_fido);

// What the identification learned of one key.
struct Findings {
  std::uint16_t pid = 0;
  std::uint16_t vid = 0;
  std::string serial_number;
  std::string cos_version;
  std::vector<std::string> transports;
  std::vector<std::string> applications;
};

// The identification's record for a key of model `name` / `module`: {'SW': '9000', 'DATA':
// {'NAME', 'MODULE', 'TRANSPORT', 'APPLICATION', 'PID', 'SERIAL_NUMBER', 'COS_VERSION'}}, or
// nothing when neither a transport nor an application was found.
std::optional<Record> describe(std::string name, const std::string& module, const Findings& found);

}  // namespace varkel::identity
