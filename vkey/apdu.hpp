#pragma once
// Command and response APDUs as the virtual key's card layer sees them.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varkel::vkey {

namespace sw {
inline constexpr std::uint16_t OK = 0x9000;
inline constexpr std::uint16_t WRONG_LENGTH = 0x6700;
inline constexpr std::uint16_t SECURITY_NOT_SATISFIED = 0x6982;
inline constexpr std::uint16_t CONDITIONS_NOT_SATISFIED = 0x6985;
inline constexpr std::uint16_t WRONG_DATA = 0x6A80;
inline constexpr std::uint16_t FILE_NOT_FOUND = 0x6A82;
inline constexpr std::uint16_t INCORRECT_P1P2 = 0x6A86;
inline constexpr std::uint16_t REF_NOT_FOUND = 0x6A88;
inline constexpr std::uint16_t WRONG_P1P2 = 0x6B00;
inline constexpr std::uint16_t INS_NOT_SUPPORTED = 0x6D00;
inline constexpr std::uint16_t CLA_NOT_SUPPORTED = 0x6E00;
}  // namespace sw

struct Apdu {
  std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  std::vector<std::uint8_t> data;
  std::optional<std::uint32_t> le;  // Ne: 256 for a short Le of 00, 65536 for an extended 0000
  bool extended = false;
  bool has_data_field = false;  // an Lc was present (even 0 in extended form)
};

// ISO 7816-4 cases 1 to 4, short and extended; std::nullopt for a malformed command.
std::optional<Apdu> parse_apdu(std::span<const std::uint8_t> bytes);

struct Response {
  std::vector<std::uint8_t> data;
  std::uint16_t sw = sw::OK;

  static Response status(std::uint16_t s) { return Response{{}, s}; }
  static Response ok(std::vector<std::uint8_t> d = {}) { return Response{std::move(d), sw::OK}; }
  std::vector<std::uint8_t> bytes() const;  // data + SW1 SW2
};

}  // namespace varkel::vkey
