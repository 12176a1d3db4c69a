#include "vkey/profile.hpp"

#include <cstdio>

#include "channel/maker.hpp"

namespace varkel::vkey {

namespace aid {
std::vector<std::uint8_t> fido() { return {0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01}; }
std::vector<std::uint8_t> piv() { return {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00}; }
std::vector<std::uint8_t> otp() {
  const auto& r = maker::RID;
  return {r[0], r[1], r[2], r[3], r[4], 0x83, 0x26, 0x01, 0x01};
}
std::vector<std::uint8_t> ndef() { return {0xD2, 0x76, 0x00, 0x00, 0x85, 0x01, 0x01}; }
std::vector<std::uint8_t> openpgp() {
  return {0xD2,
          0x76,
          0x00,
          0x01,
          0x24,
          0x01,
          0x02,
          0x00,
          static_cast<std::uint8_t>(maker::OPENPGP_MANUFACTURER >> 8),
          static_cast<std::uint8_t>(maker::OPENPGP_MANUFACTURER & 0xFF),
          0x00,
          0x00,
          0x00,
          0x01,
          0x00,
          0x00};
}
std::vector<std::uint8_t> isd() { return {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00}; }
}  // namespace aid

std::string serial_text(const std::array<std::uint8_t, 8>& serial) {
  std::string s;
  char buf[3];
  for (auto b : serial) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    s += buf;
  }
  return s;
}

namespace {

// CPLC (42 bytes): IC fabricator, IC type, OS ID, OS release date, OS release level,
// IC fabrication date, IC serial number, batch, module data, personalisation data.
std::vector<std::uint8_t> cplc(std::uint8_t ic_type, std::uint8_t os_id, std::uint8_t level_hi, std::uint8_t level_lo,
                               std::uint32_t ic_serial) {
  std::vector<std::uint8_t> c(42, 0);
  c[0] = 0x47;  // fabricator
  c[1] = 0x90;
  c[2] = 0x50;  // IC type
  c[3] = ic_type;
  c[4] = 0xD0;  // OS ID
  c[5] = os_id;
  c[6] = 0x52;  // OS release date (YDDD)
  c[7] = 0x31;
  c[8] = level_hi;
  c[9] = level_lo;
  c[10] = 0x52;
  c[11] = 0x40;
  c[12] = static_cast<std::uint8_t>(ic_serial >> 24);
  c[13] = static_cast<std::uint8_t>(ic_serial >> 16);
  c[14] = static_cast<std::uint8_t>(ic_serial >> 8);
  c[15] = static_cast<std::uint8_t>(ic_serial);
  // Batch, module and personalisation data stay zero: no printable text for a serial there.
  return c;
}

// ATRs: TS, T0, TD1/TD2 offering T=0 then T=1 (or T=1 alone), historical bytes, TCK.
const std::vector<std::uint8_t> ATR_DACTRA = {0x3B, 0x88, 0x80, 0x01, 0x56, 0x51, 0x44,
                                              0x61, 0x63, 0x74, 0x72, 0x61, 0x2F};  // "VQDactra"
const std::vector<std::uint8_t> ATR_NORVANE = {0x3B, 0x88, 0x80, 0x01, 0x4E, 0x4F, 0x52,
                                               0x56, 0x41, 0x4E, 0x45, 0x31, 0x77};  // "NORVANE1"
const std::vector<std::uint8_t> ATR_TOKEN = {0x3B, 0x8A, 0x01, 0x4E, 0x6F, 0x72, 0x56,
                                             0x61, 0x6E, 0x65, 0x4A, 0x43, 0x54, 0xB9};  // T=1 only, "NorVaneJCT"
const std::vector<std::uint8_t> ATR_ARVO = {0x3B, 0x88, 0x80, 0x01, 0x52, 0x5A, 0x41,
                                            0x72, 0x76, 0x6F, 0x32, 0x30, 0x29};  // "RZArvo20"

std::vector<Profile> all() {
  std::vector<Profile> v;
  {
    Profile p;
    p.name = "fido";
    p.description = "FIDO-only key (0x0853): FIDO HID interface, no configuration instruction";
    p.product_id = 0x0853;
    p.manufacturer = "VQ";
    p.product = "VQ FIDO Security Key";
    p.release = 0x0512;
    p.interfaces = p.enabled_interfaces = iface::FIDO;
    p.config_instruction = false;
    p.version = {0x05, 0x01, 0x02};
    p.serial = {0x31, 0x30, 0x38, 0x35, 0x33, 0x30, 0x30, 0x01};
    p.applets = {"FIDO"};
    p.authenticator = "fido20";
    v.push_back(p);
  }
  {
    Profile p;
    p.name = "nopin";
    p.description = "FIDO-only key (0x0854) whose authenticator has no client PIN";
    p.product_id = 0x0854;
    p.manufacturer = "VQ";
    p.product = "VQ FIDO Key";
    p.release = 0x0401;
    p.interfaces = p.enabled_interfaces = iface::FIDO;
    p.config_instruction = false;
    // Its secure element has a card manager: the CPLC answers over HID, which tells this model
    // from the other FIDO-only keys.
    p.cplc = cplc(0x54, 0x05, 0x01, 0x12, 0x0854F001);
    p.version = {0x04, 0x00, 0x01};
    p.serial = {0x31, 0x30, 0x38, 0x35, 0x34, 0x30, 0x30, 0x01};
    p.applets = {"FIDO"};
    p.authenticator = "nopin";
    v.push_back(p);
  }
  {
    Profile p;
    p.name = "full";
    p.description = "Dactra key (0x0858): FIDO, keyboard and CCID with every applet";
    p.product_id = 0x0858;
    p.manufacturer = "VQ";
    p.product = "VQ Dactra FIDO2";
    p.release = 0x0571;
    p.interfaces = p.enabled_interfaces = iface::KEYBOARD | iface::FIDO | iface::CCID;
    p.reader_name = "VQ Dactra CCID";
    p.atr = ATR_DACTRA;
    p.cplc = cplc(0x58, 0x01, 0x01, 0x57, 0x0858A001);
    p.version = {0x05, 0x07, 0x12};
    p.serial = {0x00, 0x00, 0x08, 0x58, 0x20, 0x26, 0x00, 0x01};
    p.applets = {"FIDO", "PIV", "OTP", "NDEF", "OPENPGP"};
    v.push_back(p);
  }
  {
    Profile p;
    p.name = "native";
    p.description = "NORVANE key (0x0866): FIDO interface, a second interface named \"HID\", CCID";
    p.product_id = 0x0866;
    p.manufacturer = "NORVANE Technologies";
    p.product = "NORVANE Security Key";
    p.release = 0x0620;
    p.interfaces = p.enabled_interfaces = iface::FIDO | iface::CCID;
    p.extra_hid_interface = true;
    p.reader_name = "NORVANE CCID Token";
    p.atr = ATR_NORVANE;
    p.cplc = cplc(0x66, 0x02, 0x00, 0x06, 0x0866B001);
    p.version = {0x06, 0x02, 0x00};
    p.serial = {0x00, 0x00, 0x08, 0x66, 0x20, 0x26, 0x00, 0x01};
    p.applets = {"FIDO", "PIV", "OTP", "NDEF", "OPENPGP"};
    v.push_back(p);
  }
  {
    Profile p;
    p.name = "ccid";
    p.description = "JavaCard token (0x0855): CCID only, no identity instruction";
    p.product_id = 0x0855;
    p.manufacturer = "RZ";
    p.product = "NorVane Token";
    p.release = 0x0100;
    p.interfaces = p.enabled_interfaces = iface::CCID;
    p.reader_name = "NorVane Ltd JavaCard Token";
    p.atr = ATR_TOKEN;
    p.t0 = false;
    p.cplc = cplc(0x55, 0x03, 0x01, 0x03, 0x0855C001);
    p.identity_instruction = false;
    p.serial = {0x00, 0x00, 0x08, 0x55, 0x20, 0x26, 0x00, 0x01};
    p.applets = {"PIV", "OPENPGP", "NDEF"};
    p.authenticator.clear();
    v.push_back(p);
  }
  {
    Profile p;
    p.name = "bio";
    p.description = "Dactra fingerprint key (0x086D): FIDO with a fingerprint sensor, CCID";
    p.product_id = 0x086D;
    p.manufacturer = "VQ";
    p.product = "VQ Dactra FIDO2 Bio";
    p.release = 0x0615;
    p.interfaces = p.enabled_interfaces = iface::FIDO | iface::CCID;
    p.reader_name = "VQ Dactra Bio CCID";
    p.atr = ATR_DACTRA;
    p.cplc = cplc(0x6D, 0x04, 0x01, 0x60, 0x086DE001);
    p.version = {0x06, 0x01, 0x05};
    p.serial = {0x00, 0x00, 0x08, 0x6D, 0x20, 0x26, 0x00, 0x01};
    p.applets = {"FIDO", "PIV", "OTP", "NDEF", "OPENPGP"};
    p.authenticator = "fido21-bio";
    v.push_back(p);
  }
  for (int model : {20, 21}) {
    Profile p;
    p.name = model == 20 ? "r20" : "r21";
    p.description = model == 20 ? "Arvo R20 (0x0856): FIDO, keyboard, CCID"
                                : "Arvo R21 (0x0856): as R20, secure-channel answer 00000002, answers in 61xx pieces";
    p.product_id = 0x0856;
    p.manufacturer = "Kestra-VX";
    p.product = "Arvo FIDO-NFC";
    p.release = 0x0430;
    p.interfaces = p.enabled_interfaces = iface::KEYBOARD | iface::FIDO | iface::CCID;
    p.reader_name = "RZ Arvo CCID";
    p.atr = ATR_ARVO;
    p.cplc = cplc(0x20, 0x20, 0x00, 0x04, model == 20 ? 0x0856D020 : 0x0856D021);
    p.version = {0x04, 0x03, 0x00};
    p.serial = {0x00, 0x00, 0x08, 0x56, 0x20, static_cast<std::uint8_t>(model == 20 ? 0x20 : 0x21), 0x00, 0x01};
    p.applets = {"FIDO", "PIV", "OTP", "NDEF", "OPENPGP"};
    p.secure_channel = model;
    if (model == 21) {
      p.answer_chunk = 16;
      p.le_correction = true;
    }
    v.push_back(p);
  }
  return v;
}

}  // namespace

std::optional<Profile> Profile::named(std::string_view name) {
  for (auto& p : all())
    if (p.name == name) return p;
  return std::nullopt;
}

std::vector<std::string> Profile::names() {
  std::vector<std::string> n;
  for (auto& p : all()) n.push_back(p.name);
  return n;
}

}  // namespace varkel::vkey
