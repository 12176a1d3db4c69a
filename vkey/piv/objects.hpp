#pragma once
// The PIV data objects: which identifiers the applet stores, which of them only a verified PIN
// may read, and the factory objects PIV hosts look for.
#include <array>
#include <cstdint>

#include "vkey/piv/tlv.hpp"

namespace varkel::vkey::piv {

inline constexpr std::uint32_t OBJ_DISCOVERY = 0x7E;

// 5FC101 to 5FC123, 5FFF01 (the attestation certificate), 7E (discovery), 7F61 (biometric
// information templates group template).
bool known_object(std::uint32_t id);
// The fingerprints, the facial image, the printed information and the iris images.
bool object_needs_pin(std::uint32_t id);

// Contents (inside 53, or 7E for the discovery object).
Bytes factory_chuid(const std::array<std::uint8_t, 8>& serial);  // 5FC102
Bytes factory_ccc(const std::array<std::uint8_t, 8>& serial);    // 5FC107
Bytes factory_discovery();                                       // 7E

}  // namespace varkel::vkey::piv
