#pragma once
// The OTP application's operations over a device with the applet selected: each checks what it
// is given (raising Failure with the user's message before anything is sent), exchanges its
// APDUs and returns the line's record.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/value.hpp"
#include "channel/device.hpp"
#include "otp/otp.hpp"

namespace varkel::otp {

// ---- What the user asked for, checked in the order the user sees the messages. ----

// The secret texts are views of the caller's (wiped) values: no copy of them is made here.
struct PutOptions {
  std::int64_t slot = 0;
  std::string_view key;  // hex, blanks allowed
  std::string hash;
  std::string type;
  std::optional<std::int64_t> digits;
  std::string name;
  std::optional<std::int64_t> onkeydown;
};
// Slot, key, hash, type, digits, name, then onkeydown.
PutRequest check_put(const PutOptions& o);

struct NameRequest {
  std::uint8_t slot = 0;
  std::string name;
};
// Slot and name; for delete the name loses its blanks first.
NameRequest check_delete(std::int64_t slot, const std::string& name);
NameRequest check_set_default(std::int64_t slot, const std::string& name);

struct CalcOptions {
  std::int64_t slot = 0;
  std::string type;
  std::string name;
  std::optional<std::string_view> challenge;  // challenge-response only
  std::optional<std::int64_t> period;    // TOTP only; 30 when absent
};
struct CalcRequest {
  std::uint8_t slot = 0;
  std::uint8_t type = OTP_TYPE_HOTP;
  std::string name;
  ByteVec challenge;         // challenge-response; wiped with the request
  std::int64_t period = 30;  // TOTP
  CalcRequest() = default;
  CalcRequest(const CalcRequest&) = default;
  CalcRequest(CalcRequest&&) = default;
  CalcRequest& operator=(const CalcRequest&) = default;
  CalcRequest& operator=(CalcRequest&&) = default;
  ~CalcRequest();
};
// Slot, type, name, then the challenge (challenge-response) or the period (TOTP).
CalcRequest check_calc(const CalcOptions& o);

// ---- Operations. ----

Record put(ApduDevice& dev, const PutRequest& r);
Record remove(ApduDevice& dev, const NameRequest& r);
Record reset(ApduDevice& dev);
Record swap(ApduDevice& dev);
Record set_default(ApduDevice& dev, const NameRequest& r);
Record get_default(ApduDevice& dev, std::uint8_t slot);
// Every slot's credentials; the active one of slot 0 stands for the slot's others.
Record list(ApduDevice& dev);
// Unix time in seconds, read when the TOTP challenge is made.
using Clock = std::function<std::int64_t()>;
std::int64_t unix_now();
Record calculate(ApduDevice& dev, const CalcRequest& r, const Clock& now = unix_now);
Record set_language(ApduDevice& dev, const ByteVec& layout);
Record get_language(ApduDevice& dev);

}  // namespace varkel::otp
