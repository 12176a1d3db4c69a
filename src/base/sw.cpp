/*
 * Turns a numeric status word into the opening entries of a result record: the number as
 * hexadecimal text and, except for the two success values, a sentence for people to read. get_info
 * finds that sentence through message, which searches one constant table, while with_info skips
 * the table and stores what the caller supplies. Both write the number through sw_hex, so the SW
 * entry has the same form whichever way the record was started. The functions keep no state of
 * their own between calls.
 */
#include "base/sw.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "base/i18n.hpp"

namespace varkel {

namespace {

// One row of the message table. The text is a view of a string literal, which lives as long as the
// program, so the table can be constexpr and needs no allocation.
struct Message {
  // A plain number, so that a row can also be given for a value that has no name in SW.
  std::uint32_t sw;
  // get_info hands exactly this wording to the translation hook, so editing a sentence also
  // changes what the hook is asked for.
  std::string_view text;
};

// Members without an entry (MORE_DATA, NO_INPUT_DATA, COMMAND_ABORTED,
// ERR_CUSTOMER) fall to "Unknown error."; two status words that are not
// members (0x6310, 0x6400) have messages of their own.
constexpr Message MESSAGES[] = {
    {SW::CTAP1_ERR_INVALID_COMMAND, "The command is not a valid SW.CTAP command."},
    {SW::CTAP1_ERR_INVALID_PARAMETER, "The command included an invalid parameter."},
    {SW::CTAP1_ERR_INVALID_LENGTH, "Invalid message or item length."},
    {SW::CTAP1_ERR_INVALID_SEQ, "Invalid message sequencing."},
    {SW::CTAP1_ERR_TIMEOUT, "Message timed out."},
    {SW::CTAP1_ERR_CHANNEL_BUSY, "Channel busy."},
    {SW::CTAP1_ERR_LOCK_REQUIRED, "Command requires channel lock."},
    {SW::CTAP1_ERR_INVALID_CHANNEL, "Command not allowed on this cid."},
    {SW::CTAP2_ERR_CBOR_PARSING, "Error while parsing CBOR."},
    {SW::CTAP2_ERR_CBOR_UNEXPECTED_TYPE, "Invalid/unexpected CBOR error."},
    {SW::CTAP2_ERR_INVALID_CBOR, "Error when parsing CBOR."},
    {SW::CTAP2_ERR_INVALID_CBOR_TYPE, "Invalid or unexpected CBOR type."},
    {SW::CTAP2_ERR_MISSING_PARAMETER, "Missing non-optional parameter."},
    {SW::CTAP2_ERR_LIMIT_EXCEEDED, "Limit for number of items exceeded."},
    {SW::CTAP2_ERR_UNSUPPORTED_EXTENSION, "Unsupported extension."},
    {SW::CTAP2_ERR_TOO_MANY_ELEMENTS, "Limit for number of items exceeded."},
    {SW::CTAP2_ERR_EXTENSION_NOT_SUPPORTED, "Unsupported extension."},
    {SW::CTAP2_ERR_CREDENTIAL_EXCLUDED, "Valid credential found in the exclude list."},
    {SW::CTAP2_ERR_PROCESSING, "Processing (Lengthy operation is in progress)."},
    {SW::CTAP2_ERR_INVALID_CREDENTIAL, "Credential not valid for the authenticator."},
    {SW::CTAP2_ERR_USER_ACTION_PENDING, "Authentication is waiting for user interaction."},
    {SW::CTAP2_ERR_OPERATION_PENDING, "Processing, lengthy operation is in progress."},
    {SW::CTAP2_ERR_NO_OPERATIONS, "No request is pending."},
    {SW::CTAP2_ERR_UNSUPPORTED_ALGORITHM, "Authenticator does not support requested algorithm."},
    {SW::CTAP2_ERR_OPERATION_DENIED, "Not authorized for requested operation."},
    {SW::CTAP2_ERR_KEY_STORE_FULL, "Internal key storage is full."},
    {SW::CTAP2_ERR_NOT_BUSY, "Authenticator cannot cancel as it is not busy."},
    {SW::CTAP2_ERR_NO_OPERATION_PENDING, "No outstanding operations."},
    {SW::CTAP2_ERR_UNSUPPORTED_OPTION, "Unsupported option."},
    {SW::CTAP2_ERR_INVALID_OPTION, "Unsupported option."},
    {SW::CTAP2_ERR_KEEPALIVE_CANCEL, "Pending keep alive was cancelled."},
    {SW::CTAP2_ERR_NO_CREDENTIALS, "No valid credentials provided."},
    {SW::CTAP2_ERR_USER_ACTION_TIMEOUT, "Timeout waiting for user interaction."},
    {SW::CTAP2_ERR_NOT_ALLOWED, "Continuation command, such as, authenticatorGetNextAssertion not allowed."},
    {SW::CTAP2_ERR_PIN_INVALID, "PIN Invalid."},
    {SW::CTAP2_ERR_PIN_BLOCKED, "PIN Blocked."},
    {SW::CTAP2_ERR_PIN_AUTH_INVALID, "PIN authentication,pinAuth, verification failed."},
    {SW::CTAP2_ERR_PIN_AUTH_BLOCKED, "PIN authentication,pinAuth, blocked. Requires power recycle to reset."},
    {SW::CTAP2_ERR_PIN_NOT_SET, "No PIN has been set."},
    {SW::CTAP2_ERR_PIN_REQUIRED, "PIN is required for the selected operation."},
    {SW::CTAP2_ERR_PIN_POLICY_VIOLATION, "PIN policy violation. Currently only enforces minimum length."},
    {SW::CTAP2_ERR_PIN_TOKEN_EXPIRED, "pinToken expired on authenticator."},
    {SW::CTAP2_ERR_REQUEST_TOO_LARGE, "Authenticator cannot handle this request due to memory constraints."},
    {SW::CTAP2_ERR_ACTION_TIMEOUT, "The current operation has timed out."},
    {SW::CTAP2_ERR_UP_REQUIRED, "User presence is required for the requested operation."},
    {SW::CTAP1_ERR_OTHER, "Other unspecified error."},
    {SW::CTAP2_ERR_SPEC_LAST, "SW.CTAP 2 spec last error."},
    {SW::CTAP2_ERR_EXTENSION_FIRST, "Extension specific error."},
    {SW::CTAP2_ERR_EXTENSION_LAST, "Extension specific error."},
    {SW::CTAP2_ERR_VENDOR_FIRST, "Vendor specific error."},
    {SW::CTAP2_ERR_VENDOR_LAST, "Vendor specific error."},
    {SW::NO_INFORMATION, "Application has been logically deleted."},
    {SW::VERIFY_FAIL_NO_RETRY, "PIN is blocked."},
    {SW::VERIFY_FAIL_ONE_RETRY, "Verify failed. Wrong current PIN,1 tries left."},
    {SW::VERIFY_FAIL_TWO_RETRY, "Verify failed. Wrong current PIN,2 tries left."},
    {SW::MEMORY_ERROR, "Memory error."},
    {SW::WRONG_LENGTH, "Wrong length in Lc."},
    {SW::SECURITY_CONDITION_NOT_SATISFIED, "Security status not satisfied."},
    {SW::AUTH_METHOD_BLOCKED, "Authentication method locking."},
    {SW::DATA_INVALID, "The data is invalid."},
    {SW::CONDITIONS_NOT_SATISFIED, "The service conditions are not satisfied."},
    {SW::COMMAND_NOT_ALLOWED, "No EF file selected."},
    {SW::INCORRECT_PARAMETERS, "Incorrect values in command data."},
    {SW::NOT_FOUND, "Application not found."},
    {SW::NO_SPACE, "Not enough memory space."},
    {SW::INCORRECT_P1_P2, "Incorrect P1 P2."},
    {SW::REFERENCED_DATA, "Referenced data not found."},
    {SW::INVALID_INSTRUCTION, "Invalid instruction."},
    {SW::INVALID_CLASS, "Invalid class."},
    {SW::VERIFY_FINGER_FAIL_NO_RETRY, "Fingerprint locked."},
    {SW::VERIFY_FINGER_FAIL_ONE_RETRY, "Invalid fingerprint, 1 times remaining."},
    {SW::VERIFY_FINGER_FAIL_TWO_RETRY, "Invalid fingerprint, 2 times remaining."},
    {SW::VERIFY_FINGER_FAIL_THREE_RETRY, "Invalid fingerprint, 3 times remaining."},
    {SW::VERIFY_FINGER_FAIL_FORE_RETRY, "Invalid fingerprint, 4 times remaining."},
    {SW::ERR_DEVICE_NONE, "No DaZaz found on external reader."},
    {SW::ERR_DEVICE_SUCCESS, ""},
    {SW::ERR_DEVICE_MULTIPLE, "Multiple VqKeys on external readers detected."},
    {0x6310, "More data available."},
    {0x6400, "No specific diagnosis."},
};

}  // namespace

// Writes no 0x prefix and no padding, so the length varies from one to eight digits: 0x0A gives
// "A" and 0x80900001 gives "80900001". Code that compares SW entries has to expect this form.
std::string sw_hex(std::uint32_t sw) { return fmt::format("{:X}", sw); }

// Searches the table from the top for an exact match, so the first of two rows with the same
// number would win. There is no matching by range or by high byte: 0x6A82 finds its row, but 0xE5
// finds none although the rows for 0xE0 and 0xEF lie on either side of it.
std::optional<std::string> SW::message(std::uint32_t sw) {
  for (const auto& m : MESSAGES) {
    // The view is copied into a string, so the caller owns the result.
    if (m.sw == sw) return std::string(m.text);
  }
  // Reached for 0x63C3, for example: the rows for this family stop at 0x63C2.
  return std::nullopt;
}

// SW is set before INFO, and Record keeps insertion order, so the number comes first in the
// printed text. With an unchanged translation, 0x6A82 gives {'SW': '6A82', 'INFO': 'Application
// not found.'}.
Record SW::get_info(std::uint32_t sw) {
  Record head;
  head.set(RES_SW, sw_hex(sw));
  // Neither success value has a row in the table, so without this early return both would be
  // reported as "Unknown error."
  if (sw == OK || sw == CTAP1_ERR_SUCCESS) return head;
  const std::optional<std::string> text = message(sw);
  // Both branches become a string_view, so a found text is viewed and not copied again. The view
  // points into the local optional above, which therefore has to stay alive until the hook has
  // returned.
  head.set(RES_INFO, _(text ? *text : std::string_view("Unknown error.")));
  return head;
}

// Does not look at the status word: a success value such as 0x9000 gets an INFO entry here too,
// unlike in get_info. The info can be a value of any kind and is stored as given, so a text that
// should be translated must be translated by the caller.
Record SW::with_info(std::uint32_t sw, Value info) {
  Record head;
  head.set(RES_SW, sw_hex(sw));
  head.set(RES_INFO, std::move(info));
  return head;
}

}  // namespace varkel
