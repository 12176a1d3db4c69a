#pragma once
// Models of the maker's keys that the virtual key can present.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varkel::vkey {

// USB interface bits, as in the key's interface-switch command (INS 0xE1, P1 0xFF).
namespace iface {
inline constexpr std::uint8_t KEYBOARD = 0x10;  // "OTP" transport
inline constexpr std::uint8_t FIDO = 0x20;
inline constexpr std::uint8_t CCID = 0x40;
inline constexpr std::uint8_t WBF = 0x80;
}  // namespace iface

// The PIV applet's factory state: what a new key holds and what its reset brings back.
struct PivFactory {
  std::string pin = "123456";    // sent padded with 0xFF to 8 bytes
  std::string puk = "12345678";  // likewise
  std::array<std::uint8_t, 24> management_key{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                              0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                              0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};  // 3DES
  std::uint8_t pin_retries = 3;
  std::uint8_t puk_retries = 3;
};

struct Profile {
  std::string name;  // control name: "fido", "full", ...
  std::string description;
  std::uint16_t product_id = 0;
  std::string manufacturer;             // HID manufacturer string
  std::string product;                  // HID product string
  std::uint16_t release = 0;            // bcdDevice, reported as the HID release number
  std::uint8_t interfaces = 0;          // what the hardware has (iface bits)
  std::uint8_t enabled_interfaces = 0;  // what it presents when new
  bool extra_hid_interface = false;     // a second vendor HID interface whose product text is "HID"
  std::string reader_name;              // PC/SC reader name without the slot suffix
  std::vector<std::uint8_t> atr;
  bool t0 = true, t1 = true;              // protocols offered by the ATR
  std::vector<std::uint8_t> cplc;         // 42 bytes raw, empty when the card has none
  bool identity_instruction = true;       // INS 0xE3 (version, serial)
  std::array<std::uint8_t, 3> version{};  // INS 0xE3 P1 00 answer
  std::array<std::uint8_t, 8> serial{};   // INS 0xE3 P1 03 answer; the last byte grows per plugged key
  bool config_instruction = true;         // INS 0xE1 (interfaces and applet states)
  std::set<std::string> applets;          // "FIDO", "PIV", "OTP", "NDEF", "OPENPGP"
  int secure_channel = 0;                 // 0: no INITIALIZE UPDATE; 20 or 21: model R20 / R21 answer
  std::size_t answer_chunk = 0;           // >0: answers longer than this come in 61xx pieces
  bool le_correction = false;             // a case-2 command with a wrong short Le gets 6Cxx
  std::string authenticator = "fido21";   // authenticator profile name, empty: no CTAP2
  PivFactory piv;                         // the PIV applet's PIN, PUK, management key and retries

  static std::optional<Profile> named(std::string_view name);
  static std::vector<std::string> names();
  bool has_applet(std::string_view a) const { return applets.count(std::string(a)) != 0; }
};

// Application identifiers the card layer selects by.
namespace aid {
std::vector<std::uint8_t> fido();
std::vector<std::uint8_t> piv();  // full PIV AID incl. version (A0 00 00 03 08 00 00 10 00 01 00)
std::vector<std::uint8_t> otp();
std::vector<std::uint8_t> ndef();
std::vector<std::uint8_t> openpgp();
std::vector<std::uint8_t> isd();  // GlobalPlatform issuer security domain
}  // namespace aid

// USB serial text of a serial number: 16 upper-case hexadecimal digits.
std::string serial_text(const std::array<std::uint8_t, 8>& serial);

}  // namespace varkel::vkey
