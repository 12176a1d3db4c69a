#pragma once
// Questions put to an opened key about itself: which applets it carries and whether they are
// switched on. Shared by `device list` and the identification of the attached key.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channel/apdu.hpp"
#include "channel/device.hpp"

namespace varkel::probes {

// The FIDO applet state byte.
enum class FIDO : std::uint8_t { OFF = 0, U2F = 1, FIDO2 = 2, FIDO2U2F = 3 };

// Attempts of an applet-state question or change (SELECT, then the state command).
inline constexpr int STATE_TRIES = 3;

// SELECT by AID (hex text).
ByteVec select_apdu(const std::string& aid);
// The maker's applet-state instruction 0xE1: a read (no value) or a write of `value`.
ByteVec state_apdu(std::uint8_t cla, std::uint8_t p1, std::uint8_t p2, std::optional<std::uint8_t> value);
// Applet state commands also count 0x6D00 (the applet lacks the instruction) as done.
bool state_ok(std::uint32_t sw);

// Up to three rounds of SELECT aid and, when selected, the state command; stops at the first
// 0x9000 of the state command. Returns the status word of the last command sent.
std::uint32_t set_state(ApduDevice& channel, const std::string& aid, const ByteVec& command);

// The applications found over an opened HID FIDO interface / an opened CCID connection.
// has_keyboard: the key shows its keyboard (OTP) interface, so the OTP applet is asked for.
std::vector<std::string> hid_applications(ApduDevice& channel, bool has_keyboard);
std::vector<std::string> ccid_applications(ApduDevice& channel, bool has_keyboard);

}  // namespace varkel::probes
