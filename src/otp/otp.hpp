#pragma once
// The maker's OTP application: its constants and keyboard layouts, the checks of what a user
// asks for, the command APDUs, and the readers of the key's answers. Nothing here talks to a
// key; application.hpp does, over an ApduDevice.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.hpp"
#include "channel/apdu.hpp"

namespace varkel::otp {

// Slots, in the order a listing walks them: number and name.
inline constexpr std::uint8_t SLOT_1 = 0x00;
inline constexpr std::uint8_t SLOT_2 = 0x01;
inline constexpr std::uint8_t SLOT_DEFAULT = 0xF0;
extern const std::vector<std::pair<std::uint8_t, std::string>> DICT_SLOT;

// Credential types (high nibble of the type byte).
inline constexpr std::uint8_t OTP_TYPE_HOTP = 0x10;
inline constexpr std::uint8_t OTP_TYPE_TOTP = 0x20;
inline constexpr std::uint8_t OTP_TYPE_STATIC_PASSWORD = 0x30;
inline constexpr std::uint8_t OTP_TYPE_CHALLENGE_RESPONSE = 0x40;
extern const std::vector<std::pair<std::uint8_t, std::string>> DICT_TYPE;

// Hash algorithms (low nibble of the type byte in a listing).
inline constexpr std::uint8_t OTP_HASH_SHA1 = 1;
inline constexpr std::uint8_t OTP_HASH_SHA256 = 2;
extern const std::vector<std::pair<std::uint8_t, std::string>> DICT_HASH;

// Digit counts; the first is the default.
extern const std::vector<int> OTP_DIGITS;

// Keys of one credential entry of a listing.
inline constexpr std::string_view OTP_STR_SLOT = "slot";
inline constexpr std::string_view OTP_STR_TYPE = "type";
inline constexpr std::string_view OTP_STR_HASH = "hash";
inline constexpr std::string_view OTP_STR_NAME = "name";

// Data tags of the application.
namespace TAG {
inline constexpr std::uint8_t OTP_NAME = 0x51;
inline constexpr std::uint8_t OTP_NAME_LIST = 0x52;
inline constexpr std::uint8_t OTP_KEY = 0x53;
inline constexpr std::uint8_t OTP_CHALLENGE = 0x54;
inline constexpr std::uint8_t OTP_RESPONSE = 0x55;
inline constexpr std::uint8_t OTP_PROPERTY = 0x58;
inline constexpr std::uint8_t OTP_VERSION = 0x59;
inline constexpr std::uint8_t OTP_IMF = 0x5A;
inline constexpr std::uint8_t OTP_ALGORITHM = 0x5B;
inline constexpr std::uint8_t OTP_KEYDOWN = 0x5C;
inline constexpr std::uint8_t OTP_T_RESPONSE = 0x76;
inline constexpr std::uint8_t OTP_NO_RESPONSE = 0x77;
}  // namespace TAG

// Instructions of the application (CLA is always 0x00).
namespace INS {
inline constexpr std::uint8_t OTP_SET_CODE = 0x02;
inline constexpr std::uint8_t OTP_RESET = 0x07;
inline constexpr std::uint8_t OTP_DELETE = 0x08;
inline constexpr std::uint8_t OTP_PUT = 0x09;
inline constexpr std::uint8_t OTP_LIST = 0x17;
inline constexpr std::uint8_t OTP_VALIDATE = 0x19;
inline constexpr std::uint8_t OTP_CALCULATE_ALL = 0x1A;
inline constexpr std::uint8_t OTP_SEND_REMAINING = 0x1B;
inline constexpr std::uint8_t OTP_CALCULATE = 0xA2;
inline constexpr std::uint8_t OTP_LANGUAGE = 0xA7;
inline constexpr std::uint8_t OTP_VQ_SEND_REMAINING = 0xC0;
inline constexpr std::uint8_t OTP_APPLICATION = 0xE1;
inline constexpr std::uint8_t OTP_SET_DEFAULT = 0xE5;
inline constexpr std::uint8_t OTP_GET_DEFAULT = 0xE6;
inline constexpr std::uint8_t OTP_SWAP_SLOT = 0xE7;
}  // namespace INS

// Keyboard layouts the key types with: 3-byte entries (character, modifier, HID usage).
// English: 96 entries, 288 bytes; French: 94 entries (no < and >), 282 bytes.
const ByteVec& english_layout();
const ByteVec& french_layout();

// The longest key (secret or password) a put can carry: the key element's length byte is one
// less than its content, and longer keys would need the longer length forms.
inline constexpr std::size_t MAX_KEY_BYTES = 124;
// Names are 4 to 64 characters.
inline constexpr std::size_t MIN_NAME_CHARS = 4;
inline constexpr std::size_t MAX_NAME_CHARS = 64;

// ---- Checks. Each raises Failure with the message the user sees. ----

// The text without blanks (spaces, tabs, line ends).
std::string strip_blanks(std::string_view text);
// Slot 0, 1 or 240: "slot must be in [0, 1, 240]."
std::uint8_t check_slot(std::int64_t slot);
// Hex text, blanks already removed: "key error."; a key longer than MAX_KEY_BYTES has its own message.
// Nothing of a refused key is left behind.
ByteVec check_key(std::string_view hex);
// "SHA1"/"SHA256" in any case -> 1/2.
std::uint8_t check_hash(std::string_view name);
// One of the four type names in any case -> its code.
std::uint8_t check_type(std::string_view name);
// Absent or 0 -> 6; otherwise 6 or 8.
std::uint8_t check_digits(std::optional<std::int64_t> digits);
// 4 to 64 characters: "name error."
void check_name(std::string_view name);
// Hex text, blanks already removed, not empty: "challenge error."
ByteVec check_challenge(std::string_view hex);
// "EN"/"FR" in any case -> the layout: "country error."
const ByteVec& check_country(std::string_view country);
// 0 to 255.
std::uint8_t check_onkeydown(std::int64_t value);

// Characters of a UTF-8 text (a byte that is not a continuation byte starts one).
std::size_t count_chars(std::string_view text);
// Whether the bytes are well-formed UTF-8.
bool valid_utf8(std::span<const std::uint8_t> bytes);

// ---- Command APDUs. ----

ByteVec name_element(std::string_view name);

struct PutRequest {
  std::uint8_t slot = 0;
  ByteVec key;  // the secret: wiped with the request
  std::uint8_t hash = OTP_HASH_SHA1;
  std::uint8_t type = OTP_TYPE_HOTP;
  std::uint8_t digits = 6;
  std::string name;
  std::optional<std::uint8_t> onkeydown;
  PutRequest() = default;
  PutRequest(const PutRequest&) = default;
  PutRequest(PutRequest&&) = default;
  PutRequest& operator=(const PutRequest&) = default;
  PutRequest& operator=(PutRequest&&) = default;
  ~PutRequest();
};
// The put command; its data is the key element (tag 53 with the maker's length byte: content
// k + 3 bytes, length byte k + 2), the name and the touch setting. It holds the secret: it is
// built in one buffer of its final size, for the caller to wipe.
ByteVec put_apdu(const PutRequest& r);
ByteVec delete_apdu(std::uint8_t slot, std::string_view name);
ByteVec set_default_apdu(std::uint8_t slot, std::string_view name);
ByteVec get_default_apdu(std::uint8_t slot);
ByteVec list_apdu(std::uint8_t slot);
// The list command of older keys, which refuse the answer length byte: 00 17 00 00.
ByteVec list_apdu_old();
ByteVec reset_apdu();
ByteVec reset_apdu_old();
ByteVec swap_apdu();
// The challenge may be a secret: built like put_apdu.
ByteVec calculate_apdu(std::uint8_t p1, std::uint8_t slot, std::span<const std::uint8_t> challenge,
                       std::string_view name);
ByteVec set_language_apdu(const ByteVec& layout);
ByteVec get_language_apdu();
ByteVec select_apdu();

// ---- Answers. ----

struct Credential {
  std::uint8_t slot = 0;
  std::uint8_t type = 0;  // high nibble of the first value byte
  std::uint8_t hash = 0;  // low nibble
  std::string name;
  // {'slot': n, 'type': name or None, 'hash': name or None, 'name': text}
  Record entry() const;
};

// The credentials of one slot's list answer (3 bytes or fewer: none). nullopt when the answer
// is not a whole list of TLV elements, an element is empty, or a name is not UTF-8.
std::optional<std::vector<Credential>> parse_list(std::uint8_t slot, std::span<const std::uint8_t> answer);
// The active credential's name of a get_default answer: the bytes from index 3 on, when there
// are any.
std::optional<std::string> parse_default(std::span<const std::uint8_t> answer);
// The code of a HOTP/TOTP calculation answer (digit count at index 2, truncated value at 3..6),
// as decimal text with leading zeros. Raises Failure for an answer shorter than 7 bytes or a
// digit count outside 1..8.
std::string parse_code(std::span<const std::uint8_t> answer);
// The language a get_language answer names: "FR" when its first byte is 2, else "EN".
std::string parse_language(std::span<const std::uint8_t> answer);

// The name of a code in a table, or nullopt.
std::optional<std::string> name_of(const std::vector<std::pair<std::uint8_t, std::string>>& table, std::uint8_t code);

}  // namespace varkel::otp
