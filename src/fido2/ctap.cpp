/*
 * Gives CTAP status numbers their names and printed forms, builds the CtapError message from them,
 * and supplies the hash, integer and record-reading helpers. err_name is the single lookup behind
 * the ErrorCode texts, and CtapError takes its wording from ErrorCode::text. Numbers are
 * big-endian throughout. Running out of data or a failed hash throws Failure, while arguments the
 * helpers cannot accept throw std::invalid_argument.
 */
#include "fido2/ctap.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <limits>

#include "base/failure.hpp"
#include "base/i18n.hpp"

namespace varkel::fido2 {

const char* err_name(long long value) {
  switch (value) {
// Each entry expands to a case that returns the enumerator's own spelling, so name and number
// cannot drift apart. A member added to ERR must be listed here too, or it prints as unknown.
#define VARKEL_ERR(name)                  \
  case static_cast<long long>(ERR::name): \
    return #name;
    VARKEL_ERR(SUCCESS)
    VARKEL_ERR(INVALID_COMMAND)
    VARKEL_ERR(INVALID_PARAMETER)
    VARKEL_ERR(INVALID_LENGTH)
    VARKEL_ERR(INVALID_SEQ)
    VARKEL_ERR(TIMEOUT)
    VARKEL_ERR(CHANNEL_BUSY)
    VARKEL_ERR(LOCK_REQUIRED)
    VARKEL_ERR(INVALID_CHANNEL)
    VARKEL_ERR(CBOR_UNEXPECTED_TYPE)
    VARKEL_ERR(INVALID_CBOR)
    VARKEL_ERR(MISSING_PARAMETER)
    VARKEL_ERR(LIMIT_EXCEEDED)
    VARKEL_ERR(FP_DATABASE_FULL)
    VARKEL_ERR(LARGE_BLOB_STORAGE_FULL)
    VARKEL_ERR(CREDENTIAL_EXCLUDED)
    VARKEL_ERR(PROCESSING)
    VARKEL_ERR(INVALID_CREDENTIAL)
    VARKEL_ERR(USER_ACTION_PENDING)
    VARKEL_ERR(OPERATION_PENDING)
    VARKEL_ERR(NO_OPERATIONS)
    VARKEL_ERR(UNSUPPORTED_ALGORITHM)
    VARKEL_ERR(OPERATION_DENIED)
    VARKEL_ERR(KEY_STORE_FULL)
    VARKEL_ERR(UNSUPPORTED_OPTION)
    VARKEL_ERR(INVALID_OPTION)
    VARKEL_ERR(KEEPALIVE_CANCEL)
    VARKEL_ERR(NO_CREDENTIALS)
    VARKEL_ERR(USER_ACTION_TIMEOUT)
    VARKEL_ERR(NOT_ALLOWED)
    VARKEL_ERR(PIN_INVALID)
    VARKEL_ERR(PIN_BLOCKED)
    VARKEL_ERR(PIN_AUTH_INVALID)
    VARKEL_ERR(PIN_AUTH_BLOCKED)
    VARKEL_ERR(PIN_NOT_SET)
    VARKEL_ERR(PUAT_REQUIRED)
    VARKEL_ERR(PIN_POLICY_VIOLATION)
    VARKEL_ERR(PIN_TOKEN_EXPIRED)
    VARKEL_ERR(REQUEST_TOO_LARGE)
    VARKEL_ERR(ACTION_TIMEOUT)
    VARKEL_ERR(UP_REQUIRED)
    VARKEL_ERR(UV_BLOCKED)
    VARKEL_ERR(INTEGRITY_FAILURE)
    VARKEL_ERR(INVALID_SUBCOMMAND)
    VARKEL_ERR(UV_INVALID)
    VARKEL_ERR(UNAUTHORIZED_PERMISSION)
    VARKEL_ERR(OTHER)
    VARKEL_ERR(SPEC_LAST)
    VARKEL_ERR(EXTENSION_FIRST)
    VARKEL_ERR(EXTENSION_LAST)
    VARKEL_ERR(VENDOR_FIRST)
    VARKEL_ERR(VENDOR_LAST)
#undef VARKEL_ERR
    default:
      return nullptr;
  }
}

std::string ErrorCode::name() const {
  const char* n = err_name(value_);
  return n ? n : "UNKNOWN_ERR";
}

std::string ErrorCode::text() const {
  char buf[64];
  const char* n = err_name(value_);
  // At least two hex digits: 5 prints as 0x05 and 0x31 as "0x31 - PIN_INVALID". A negative code
  // prints in two's complement, so -1 shows sixteen F digits.
  std::snprintf(buf, sizeof buf, "0x%02llX - %s", value_, n ? n : "UNKNOWN");
  return buf;
}

std::string ErrorCode::repr() const {
  char buf[80];
  const char* n = err_name(value_);
  std::snprintf(buf, sizeof buf, "<ERR.%s: %lld>", n ? n : "UNKNOWN", value_);
  return buf;
}

namespace {
std::string ctap_message(const ErrorCode& code) {
  std::string message(_("CTAP error: %s"));
  const auto at = message.find("%s");
  // A translation that lost its placeholder still shows the code, appended at the end.
  if (at == std::string::npos) return message + " " + code.text();
  return message.replace(at, 2, code.text());
}
}  // namespace

// The base class is built before code_, so the message comes from a temporary ErrorCode rather
// than the member.
CtapError::CtapError(long long code) : std::runtime_error(ctap_message(ErrorCode(code))), code_(code) {}

Bytes sha256(std::span<const std::uint8_t> data) {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    throw Failure(std::string(_("SHA-256 failed")));
  }
  return out;
}

Bytes hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Bytes out(32);
  unsigned int len = 0;
  static const std::uint8_t empty = 0;
  // An empty key is passed as a valid address with length 0, because its span may hold a null
  // pointer.
  if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &len) ||
      len != 32) {
    throw Failure(std::string(_("HMAC-SHA-256 failed")));
  }
  return out;
}

std::uint64_t bytes2int(std::span<const std::uint8_t> value) {
  if (value.empty()) throw std::invalid_argument("bytes2int: empty input");
  std::uint64_t n = 0;
  for (std::uint8_t b : value) {
    // Tested before the shift: once n exceeds 2^56 - 1, moving it left by 8 would drop its top
    // bits. Leading zeros keep n at 0, so they may run to any length.
    if (n > (std::numeric_limits<std::uint64_t>::max() >> 8)) {
      throw std::invalid_argument("bytes2int: value beyond 64 bits");
    }
    n = (n << 8) | b;
  }
  return n;
}

Bytes int2bytes_unsigned(std::uint64_t value, int minlen) {
  Bytes out;
  // The loop body runs before the test so that 0 still yields one byte. 258 gives 01 02, and with
  // minlen 4 it becomes 00 00 01 02.
  do {
    out.insert(out.begin(), static_cast<std::uint8_t>(value & 0xFF));
    value >>= 8;
  } while (value != 0);
  if (minlen > 0 && out.size() < static_cast<std::size_t>(minlen)) {
    out.insert(out.begin(), static_cast<std::size_t>(minlen) - out.size(), 0);
  }
  return out;
}

Bytes ByteBuffer::read(long long size) {
  const std::size_t left = remaining();
  if (size < 0) size = static_cast<long long>(left);
  // Negative sizes were replaced above, so the unsigned comparison is exact. With 2 bytes left,
  // read(4) reports need 4, had 2.
  if (static_cast<unsigned long long>(size) > left) {
    // Skipping to the end means that after a failure any further read of one or more bytes fails
    // as well.
    pos_ = data_.size();
    char buf[96];
    std::snprintf(buf, sizeof buf, "%lld", size);
    std::string message(_("Not enough data to read (need: %d, had: %d)."));
    message.replace(message.find("%d"), 2, buf);
    // The first %d is already gone, so this search finds the second; the needed size must be
    // filled in first.
    message.replace(message.find("%d"), 2, std::to_string(left));
    throw Failure(message);
  }
  Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
            data_.begin() + static_cast<std::ptrdiff_t>(pos_ + static_cast<std::size_t>(size)));
  pos_ += static_cast<std::size_t>(size);
  return out;
}

// A bad width throws before anything is read and leaves the position alone, whereas a short buffer
// fails inside read and moves it to the end. The bytes 12 34 with width 2 give 0x1234, and the
// largest width, 8, exactly fills the result.
std::uint64_t ByteBuffer::unpack(int width) {
  if (width != 1 && width != 2 && width != 4 && width != 8) {
    throw std::invalid_argument("ByteBuffer::unpack: width must be 1, 2, 4 or 8");
  }
  const Bytes field = read(width);
  std::uint64_t n = 0;
  for (std::uint8_t b : field) n = (n << 8) | b;
  return n;
}

}  // namespace varkel::fido2
