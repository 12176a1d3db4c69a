#pragma once
// The two keyboard layouts the key knows by sight: tables of 3-byte entries (character,
// modifier, HID usage ID) that the key uses when it types a value.
#include <cstdint>
#include <vector>

namespace varkel::vkey::otp {

const std::vector<std::uint8_t>& english_layout();  // 96 entries
const std::vector<std::uint8_t>& french_layout();   // 94 entries: no '<' and '>'

}  // namespace varkel::vkey::otp
