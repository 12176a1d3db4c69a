#pragma once
// The FIDO client's shared vocabulary: the CTAP device interface, keep-alive
// status values, CtapError with its code table, and byte helpers.
#include <atomic>
#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varkel::fido2 {

using Bytes = std::vector<std::uint8_t>;

// Keep-alive status values.
enum class STATUS : std::uint8_t { PROCESSING = 1, UPNEEDED = 2 };

// CTAPHID error codes and CTAP2 status codes in one table.
enum class ERR : std::uint8_t {
  SUCCESS = 0x00,
  INVALID_COMMAND = 0x01,
  INVALID_PARAMETER = 0x02,
  INVALID_LENGTH = 0x03,
  INVALID_SEQ = 0x04,
  TIMEOUT = 0x05,
  CHANNEL_BUSY = 0x06,
  LOCK_REQUIRED = 0x0A,
  INVALID_CHANNEL = 0x0B,
  CBOR_UNEXPECTED_TYPE = 0x11,
  INVALID_CBOR = 0x12,
  MISSING_PARAMETER = 0x14,
  LIMIT_EXCEEDED = 0x15,
  FP_DATABASE_FULL = 0x17,
  LARGE_BLOB_STORAGE_FULL = 0x18,
  CREDENTIAL_EXCLUDED = 0x19,
  PROCESSING = 0x21,
  INVALID_CREDENTIAL = 0x22,
  USER_ACTION_PENDING = 0x23,
  OPERATION_PENDING = 0x24,
  NO_OPERATIONS = 0x25,
  UNSUPPORTED_ALGORITHM = 0x26,
  OPERATION_DENIED = 0x27,
  KEY_STORE_FULL = 0x28,
  UNSUPPORTED_OPTION = 0x2B,
  INVALID_OPTION = 0x2C,
  KEEPALIVE_CANCEL = 0x2D,
  NO_CREDENTIALS = 0x2E,
  USER_ACTION_TIMEOUT = 0x2F,
  NOT_ALLOWED = 0x30,
  PIN_INVALID = 0x31,
  PIN_BLOCKED = 0x32,
  PIN_AUTH_INVALID = 0x33,
  PIN_AUTH_BLOCKED = 0x34,
  PIN_NOT_SET = 0x35,
  PUAT_REQUIRED = 0x36,
  PIN_POLICY_VIOLATION = 0x37,
  PIN_TOKEN_EXPIRED = 0x38,
  REQUEST_TOO_LARGE = 0x39,
  ACTION_TIMEOUT = 0x3A,
  UP_REQUIRED = 0x3B,
  UV_BLOCKED = 0x3C,
  INTEGRITY_FAILURE = 0x3D,
  INVALID_SUBCOMMAND = 0x3E,
  UV_INVALID = 0x3F,
  UNAUTHORIZED_PERMISSION = 0x40,
  OTHER = 0x7F,
  SPEC_LAST = 0xDF,
  EXTENSION_FIRST = 0xE0,
  EXTENSION_LAST = 0xEF,
  VENDOR_FIRST = 0xF0,
  VENDOR_LAST = 0xFF,
};

// The name of a table member, or nullptr for a number that is no member.
const char* err_name(long long value);

// The code of a CtapError: a member of ERR, or the UNKNOWN_ERR wrapper of any other
// number. Compares and converts as its integer value.
class ErrorCode {
 public:
  explicit ErrorCode(long long value) : value_(value) {}
  ErrorCode(ERR member) : value_(static_cast<long long>(member)) {}  // NOLINT: implicit

  long long value() const { return value_; }
  bool is_member() const { return err_name(value_) != nullptr; }
  // Member name, or "UNKNOWN_ERR".
  std::string name() const;
  // "0x%02X - NAME", or "0x%02X - UNKNOWN".
  std::string text() const;
  // Debugging form: "<ERR.NAME: %d>", or "<ERR.UNKNOWN: %d>".
  std::string repr() const;

  operator long long() const { return value_; }  // NOLINT: behaves as its number
  bool operator==(ERR member) const { return value_ == static_cast<long long>(member); }
  bool operator==(const ErrorCode& other) const { return value_ == other.value_; }

 private:
  long long value_;
};

// The key's CTAP status as an error: "CTAP error: 0x31 - PIN_INVALID".
// Deliberately not a varkel::Failure, so callers can tell it apart.
class CtapError : public std::runtime_error {
 public:
  explicit CtapError(long long code);
  CtapError(ERR code) : CtapError(static_cast<long long>(code)) {}  // NOLINT: implicit
  const ErrorCode& code() const { return code_; }

 private:
  ErrorCode code_;
};

// Called with each new keep-alive status (1 PROCESSING, 2 UPNEEDED, other values as they come).
using KeepaliveCallback = std::function<void(std::uint8_t status)>;
// Cancellation flag another thread may set while a call waits.
using CancelEvent = std::atomic<bool>;

// A transport that sends CTAP commands to one authenticator.
class CtapDevice {
 public:
  virtual ~CtapDevice() = default;
  // Sends one command with its payload and returns the answer's payload.
  virtual Bytes call(std::uint8_t cmd, std::span<const std::uint8_t> data = {}, const CancelEvent* event = nullptr,
                     const KeepaliveCallback& on_keepalive = {}) = 0;
  // Releases what the device holds. Implementations also close on destruction.
  virtual void close() {}
};

// Byte helpers.
Bytes sha256(std::span<const std::uint8_t> data);
Bytes hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// Big-endian bytes to an unsigned number (leading zeros allowed); empty input or a
// value beyond 64 bits fails.
std::uint64_t bytes2int(std::span<const std::uint8_t> value);
// Fewest big-endian bytes (at least one), padded at the front to minlen; never cut.
Bytes int2bytes_unsigned(std::uint64_t value, int minlen = -1);
template <std::integral T>
Bytes int2bytes(T value, int minlen = -1) {
  if constexpr (std::is_signed_v<T>) {
    if (value < 0) throw std::invalid_argument("int2bytes: negative value");
  }
  return int2bytes_unsigned(static_cast<std::uint64_t>(value), minlen);
}

// Forward reader over a byte string for binary records.
class ByteBuffer {
 public:
  explicit ByteBuffer(std::span<const std::uint8_t> data) : data_(data.begin(), data.end()) {}
  // The next `size` bytes; a negative size reads everything left. Reading past the end
  // fails with "Not enough data to read (need: N, had: M)." and leaves the position at the end.
  Bytes read(long long size = -1);
  // One big-endian unsigned field of 1, 2, 4 or 8 bytes.
  std::uint64_t unpack(int width);
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

}  // namespace varkel::fido2
