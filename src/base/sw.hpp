/*
 * Names the status words the program works with and declares the functions that turn one into the
 * start of a result record. The codes share one 32-bit number space, so values from different
 * sources can pass through the same parameter and be told apart by number alone. get_info and
 * with_info return a Record that already holds the SW entry, and callers can add further entries
 * to it.
 */
#pragma once
// Status words and the head of every result record.
//
// A status word is a CTAP status (0x00-0xFF), an ISO 7816-4 SW1SW2 (0x9000 is
// success), one of the program's own codes 0x80900000-0x80900003, or 0xFFFF
// (no answer from a channel).

#include <cstdint>
#include <optional>
#include <string>

#include "base/value.hpp"

namespace varkel {

// Has only static members and serves as a scope for the names. The constants are plain integers
// and not an enum, so a raw status can be compared or passed without a cast, and a number without
// a name is accepted as well. A new constant gets a message only when a row is added to the table
// in sw.cpp; until then get_info reports it as "Unknown error."
struct SW {
  // One of the two values that get_info treats as success, the other being OK.
  static constexpr std::uint32_t CTAP1_ERR_SUCCESS = 0x00;
  static constexpr std::uint32_t CTAP1_ERR_INVALID_COMMAND = 0x01;
  static constexpr std::uint32_t CTAP1_ERR_INVALID_PARAMETER = 0x02;
  static constexpr std::uint32_t CTAP1_ERR_INVALID_LENGTH = 0x03;
  static constexpr std::uint32_t CTAP1_ERR_INVALID_SEQ = 0x04;
  static constexpr std::uint32_t CTAP1_ERR_TIMEOUT = 0x05;
  static constexpr std::uint32_t CTAP1_ERR_CHANNEL_BUSY = 0x06;
  // The numbers jump from 0x06 to 0x0A; a status of 0x07 to 0x09 has no name here and no message.
  static constexpr std::uint32_t CTAP1_ERR_LOCK_REQUIRED = 0x0A;
  static constexpr std::uint32_t CTAP1_ERR_INVALID_CHANNEL = 0x0B;
  static constexpr std::uint32_t CTAP2_ERR_CBOR_PARSING = 0x10;
  static constexpr std::uint32_t CTAP2_ERR_CBOR_UNEXPECTED_TYPE = 0x11;
  static constexpr std::uint32_t CTAP2_ERR_INVALID_CBOR = 0x12;
  static constexpr std::uint32_t CTAP2_ERR_INVALID_CBOR_TYPE = 0x13;
  static constexpr std::uint32_t CTAP2_ERR_MISSING_PARAMETER = 0x14;
  static constexpr std::uint32_t CTAP2_ERR_LIMIT_EXCEEDED = 0x15;
  static constexpr std::uint32_t CTAP2_ERR_UNSUPPORTED_EXTENSION = 0x16;
  // Shares its message with CTAP2_ERR_LIMIT_EXCEEDED, so in a record only the SW entry tells them
  // apart: "17" against "15".
  static constexpr std::uint32_t CTAP2_ERR_TOO_MANY_ELEMENTS = 0x17;
  // Has the same message as CTAP2_ERR_UNSUPPORTED_EXTENSION; the SW entry is "18" here and "16"
  // there.
  static constexpr std::uint32_t CTAP2_ERR_EXTENSION_NOT_SUPPORTED = 0x18;
  static constexpr std::uint32_t CTAP2_ERR_CREDENTIAL_EXCLUDED = 0x19;
  static constexpr std::uint32_t CTAP2_ERR_PROCESSING = 0x21;
  static constexpr std::uint32_t CTAP2_ERR_INVALID_CREDENTIAL = 0x22;
  static constexpr std::uint32_t CTAP2_ERR_USER_ACTION_PENDING = 0x23;
  static constexpr std::uint32_t CTAP2_ERR_OPERATION_PENDING = 0x24;
  static constexpr std::uint32_t CTAP2_ERR_NO_OPERATIONS = 0x25;
  static constexpr std::uint32_t CTAP2_ERR_UNSUPPORTED_ALGORITHM = 0x26;
  static constexpr std::uint32_t CTAP2_ERR_OPERATION_DENIED = 0x27;
  static constexpr std::uint32_t CTAP2_ERR_KEY_STORE_FULL = 0x28;
  static constexpr std::uint32_t CTAP2_ERR_NOT_BUSY = 0x29;
  static constexpr std::uint32_t CTAP2_ERR_NO_OPERATION_PENDING = 0x2A;
  static constexpr std::uint32_t CTAP2_ERR_UNSUPPORTED_OPTION = 0x2B;
  // Has the same message as CTAP2_ERR_UNSUPPORTED_OPTION; the SW entry is "2C" here and "2B"
  // there.
  static constexpr std::uint32_t CTAP2_ERR_INVALID_OPTION = 0x2C;
  static constexpr std::uint32_t CTAP2_ERR_KEEPALIVE_CANCEL = 0x2D;
  static constexpr std::uint32_t CTAP2_ERR_NO_CREDENTIALS = 0x2E;
  static constexpr std::uint32_t CTAP2_ERR_USER_ACTION_TIMEOUT = 0x2F;
  static constexpr std::uint32_t CTAP2_ERR_NOT_ALLOWED = 0x30;
  static constexpr std::uint32_t CTAP2_ERR_PIN_INVALID = 0x31;
  static constexpr std::uint32_t CTAP2_ERR_PIN_BLOCKED = 0x32;
  static constexpr std::uint32_t CTAP2_ERR_PIN_AUTH_INVALID = 0x33;
  static constexpr std::uint32_t CTAP2_ERR_PIN_AUTH_BLOCKED = 0x34;
  static constexpr std::uint32_t CTAP2_ERR_PIN_NOT_SET = 0x35;
  static constexpr std::uint32_t CTAP2_ERR_PIN_REQUIRED = 0x36;
  static constexpr std::uint32_t CTAP2_ERR_PIN_POLICY_VIOLATION = 0x37;
  static constexpr std::uint32_t CTAP2_ERR_PIN_TOKEN_EXPIRED = 0x38;
  static constexpr std::uint32_t CTAP2_ERR_REQUEST_TOO_LARGE = 0x39;
  static constexpr std::uint32_t CTAP2_ERR_ACTION_TIMEOUT = 0x3A;
  static constexpr std::uint32_t CTAP2_ERR_UP_REQUIRED = 0x3B;
  // A single byte, while ISO 7816-4 puts 0x61 in the high byte of a two-byte status. A full word
  // such as 0x6110 is therefore not equal to it; only 0x6110 >> 8 is.
  static constexpr std::uint32_t MORE_DATA = 0x61;
  static constexpr std::uint32_t CTAP1_ERR_OTHER = 0x7F;
  static constexpr std::uint32_t CTAP2_ERR_SPEC_LAST = 0xDF;
  // The first and last extension codes mark the ends of a range, but message matches only the two
  // ends. A value between them, such as 0xE5, gets "Unknown error."
  static constexpr std::uint32_t CTAP2_ERR_EXTENSION_FIRST = 0xE0;
  static constexpr std::uint32_t CTAP2_ERR_EXTENSION_LAST = 0xEF;
  // The vendor range works the same way: 0xF0 and 0xFF have messages, 0xF5 does not.
  static constexpr std::uint32_t CTAP2_ERR_VENDOR_FIRST = 0xF0;
  static constexpr std::uint32_t CTAP2_ERR_VENDOR_LAST = 0xFF;
  // From here to OK the values are two bytes, SW1 in the high byte and SW2 in the low one.
  static constexpr std::uint32_t NO_INFORMATION = 0x6200;
  static constexpr std::uint32_t NO_INPUT_DATA = 0x6285;
  // The last hexadecimal digit of 0x63Cx is the number of tries left, so 0x63C2 & 0xF is 2. Only 0
  // to 2 are named.
  static constexpr std::uint32_t VERIFY_FAIL_NO_RETRY = 0x63C0;
  static constexpr std::uint32_t VERIFY_FAIL_ONE_RETRY = 0x63C1;
  static constexpr std::uint32_t VERIFY_FAIL_TWO_RETRY = 0x63C2;
  static constexpr std::uint32_t MEMORY_ERROR = 0x6581;
  static constexpr std::uint32_t WRONG_LENGTH = 0x6700;
  static constexpr std::uint32_t SECURITY_CONDITION_NOT_SATISFIED = 0x6982;
  static constexpr std::uint32_t AUTH_METHOD_BLOCKED = 0x6983;
  static constexpr std::uint32_t DATA_INVALID = 0x6984;
  static constexpr std::uint32_t CONDITIONS_NOT_SATISFIED = 0x6985;
  static constexpr std::uint32_t COMMAND_NOT_ALLOWED = 0x6986;
  static constexpr std::uint32_t INCORRECT_PARAMETERS = 0x6A80;
  static constexpr std::uint32_t NOT_FOUND = 0x6A82;
  static constexpr std::uint32_t NO_SPACE = 0x6A84;
  static constexpr std::uint32_t INCORRECT_P1_P2 = 0x6A86;
  static constexpr std::uint32_t REFERENCED_DATA = 0x6A88;
  static constexpr std::uint32_t INVALID_INSTRUCTION = 0x6D00;
  static constexpr std::uint32_t INVALID_CLASS = 0x6E00;
  static constexpr std::uint32_t COMMAND_ABORTED = 0x6F00;
  // The fingerprint family counts in its last digit in the same way, from 0 (locked) up to 4 tries
  // left at 0x73C4.
  static constexpr std::uint32_t VERIFY_FINGER_FAIL_NO_RETRY = 0x73C0;
  static constexpr std::uint32_t VERIFY_FINGER_FAIL_ONE_RETRY = 0x73C1;
  static constexpr std::uint32_t VERIFY_FINGER_FAIL_TWO_RETRY = 0x73C2;
  static constexpr std::uint32_t VERIFY_FINGER_FAIL_THREE_RETRY = 0x73C3;
  static constexpr std::uint32_t VERIFY_FINGER_FAIL_FORE_RETRY = 0x73C4;
  static constexpr std::uint32_t OK = 0x9000;
  // The program's own codes start above 0xFFFF, so they cannot collide with a CTAP byte or a
  // two-byte card status. They need the unsigned 32-bit type, as 0x80900000 does not fit a signed
  // one.
  static constexpr std::uint32_t ERR_CUSTOMER = 0x80900000;
  static constexpr std::uint32_t ERR_DEVICE_NONE = 0x80900001;
  static constexpr std::uint32_t ERR_DEVICE_SUCCESS = 0x80900002;
  static constexpr std::uint32_t ERR_DEVICE_MULTIPLE = 0x80900003;

  // Record head for a status word: {'SW': hex} for 0x9000 and 0, otherwise
  // {'SW': hex, 'INFO': message}, the message being "Unknown error." for a
  // status word without one. Messages pass through the translation hook.
  static Record get_info(std::uint32_t sw);
  // Record head with a message of the caller's choosing: {'SW': hex, 'INFO': info}.
  static Record with_info(std::uint32_t sw, Value info);
  // The message of a status word, untranslated; nullopt when it has none.
  static std::optional<std::string> message(std::uint32_t sw);
};

// A status word as upper-case hexadecimal without leading zeros: 0x9000 -> "9000", 0 -> "0".
std::string sw_hex(std::uint32_t sw);

}  // namespace varkel
