#include "vkey/piv/objects.hpp"

namespace varkel::vkey::piv {

bool known_object(std::uint32_t id) {
  return (id >= 0x5FC101 && id <= 0x5FC123) || id == 0x5FFF01 || id == OBJ_DISCOVERY || id == 0x7F61;
}

bool object_needs_pin(std::uint32_t id) { return id == 0x5FC103 || id == 0x5FC108 || id == 0x5FC109 || id == 0x5FC121; }

Bytes factory_chuid(const std::array<std::uint8_t, 8>& serial) {
  // FASC-N of a non-federal issuer: agency 9999, system 9999, credential 999999, series 9,
  // issue 9, person 1112223333, organisational category 1, organisation 1223, association 2
  // (BCD, five bits a digit with odd parity, start, separators, end and LRC).
  static const std::uint8_t FASCN[25] = {0xD4, 0xE7, 0x39, 0xDA, 0x73, 0x9C, 0xED, 0x39, 0xCE, 0x73, 0x9D, 0x83, 0x68,
                                         0x58, 0x21, 0x08, 0x42, 0x10, 0x84, 0x21, 0xC8, 0x42, 0x10, 0xC3, 0xEB};
  // GUID: "VKEYPIV" and a zero, then the key's serial number.
  Bytes guid = {'V', 'K', 'E', 'Y', 'P', 'I', 'V', 0x00};
  guid.insert(guid.end(), serial.begin(), serial.end());
  static const std::uint8_t EXPIRES[8] = {'2', '0', '4', '5', '1', '2', '3', '1'};
  Bytes out;
  append_tlv(out, 0x30, FASCN);
  append_tlv(out, 0x34, guid);
  append_tlv(out, 0x35, EXPIRES);
  append_tlv(out, 0x3E, {});  // issuer asymmetric signature: not signed
  append_tlv(out, 0xFE, {});  // error detection code
  return out;
}

Bytes factory_ccc(const std::array<std::uint8_t, 8>& serial) {
  // Card identifier: GSC-RID, manufacturer FF, card type 02 (Java card), then 14 bytes of card ID.
  Bytes id = {0xA0, 0x00, 0x00, 0x01, 0x16, 0xFF, 0x02, 'V', 'K', 'E', 'Y', 0x00, 0x00};
  id.insert(id.end(), serial.begin(), serial.end());
  Bytes out;
  append_tlv(out, 0xF0, id);
  append_tlv(out, 0xF1, Bytes{0x21});  // capability container version
  append_tlv(out, 0xF2, Bytes{0x21});  // grammar version
  append_tlv(out, 0xF3, {});           // applications CardURL
  append_tlv(out, 0xF4, Bytes{0x00});  // PKCS#15: no
  append_tlv(out, 0xF5, Bytes{0x10});  // registered data model number
  append_tlv(out, 0xF6, {});           // access control rule table
  append_tlv(out, 0xF7, {});           // card APDUs
  append_tlv(out, 0xFA, {});           // redirection tag
  append_tlv(out, 0xFB, {});           // capability tuples
  append_tlv(out, 0xFC, {});           // status tuples
  append_tlv(out, 0xFD, {});           // next CCC
  append_tlv(out, 0xFE, {});           // error detection code
  return out;
}

Bytes factory_discovery() {
  static const std::uint8_t PIV_AID[11] = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
  Bytes out;
  append_tlv(out, 0x4F, PIV_AID);
  append_tlv(out, 0x5F2F, Bytes{0x40, 0x00});  // PIN usage policy: the application PIN only
  return out;
}

}  // namespace varkel::vkey::piv
