#pragma once
// The `device` command group: raw APDUs, the USB interface switch, the applet switches and the
// listing of both. Its commands find and open the shared channel objects themselves.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channel/probes.hpp"
#include "commands/command.hpp"

namespace varkel::devicecmd {

// USB interface masks of the interface switch (bit 0x80 is WBF).
enum class TRANSPORT : std::uint8_t {
  OTP = 0x10,
  FIDO = 0x20,
  CCID = 0x40,
  OTPFIDO = 0x30,
  OTPCCID = 0x50,
  FIDOCCID = 0x60,
  OTPFIDOCCID = 0x70,
  WBFFIDO = 0xA0,
  WBFCCID = 0xC0,
  WBFFIDOCCID = 0xE0,
};

enum class APPSTATE : std::uint8_t { OFF = 0, ON = 1 };

// Application bits of `set_application -s`.
inline constexpr std::int64_t APP_FIDO2 = 0x01;
inline constexpr std::int64_t APP_U2F = 0x02;
inline constexpr std::int64_t APP_PIV = 0x04;
inline constexpr std::int64_t APP_PGP = 0x08;
inline constexpr std::int64_t APP_NDEF = 0x10;
inline constexpr std::int64_t APP_OTP = 0x20;

// The interface mask for the text of `set_transport -s`: "10" to "70" exactly as written,
// "A0", "C0", "E0" in any letter case; anything else gives OTPFIDOCCID.
TRANSPORT transport_mask(const std::string& text);

// The FIDO state byte that the application bits ask for.
probes::FIDO fido_state(std::int64_t support);

}  // namespace varkel::devicecmd

namespace varkel {

GroupSpec device_group();

}  // namespace varkel
