#pragma once
// The plain failure that the channel, FIDO and PIV layers raise for input,
// support and protocol errors. Commands turn it into an ERR_CUSTOMER record
// with what() as "INFO", so the message must never carry a secret.

#include <stdexcept>
#include <string>

namespace varkel {

// A failure with a fixed, user-visible message.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
  explicit Failure(const char* message) : std::runtime_error(message) {}
};

}  // namespace varkel
