#pragma once
// The maker's identifiers. They are settings of the program, kept in this one place.
#include <array>
#include <cstdint>

namespace varkel::maker {

// USB vendor ID of supported keys.
inline constexpr std::uint16_t VENDOR_ID = 0x3D1A;

// Five-byte registered application provider identifier, the start of the OTP applet's AID.
inline constexpr std::array<std::uint8_t, 5> RID = {0xA0, 0x00, 0x00, 0x0A, 0x27};

// Two-byte OpenPGP manufacturer identifier, part of the OpenPGP applet's AID.
inline constexpr std::uint16_t OPENPGP_MANUFACTURER = 0x1E57;

}  // namespace varkel::maker
