#include "channel/device.hpp"

#include <span>

#include <fmt/format.h>

#include "channel/apdu.hpp"
#include "base/console.hpp"

namespace varkel {

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds d) { console::interruptible_sleep(d); };
}

std::string log_request(const std::vector<std::uint8_t>& apdu) {
  const std::size_t head = apdu.size() < 4 ? apdu.size() : 4;
  std::string out = "------>: " + to_hex_compact(std::span(apdu).first(head));
  out += " (+" + std::to_string(apdu.size() - head) + " bytes)";
  return out;
}

namespace {
thread_local int t_secret_scopes = 0;
}  // namespace

SecretExchange::SecretExchange() { ++t_secret_scopes; }
SecretExchange::~SecretExchange() { --t_secret_scopes; }
bool SecretExchange::active() { return t_secret_scopes > 0; }

std::string log_answer(const ApduResponse& r) {
  const std::string data = SecretExchange::active() && !r.data.empty()
                               ? "<secret " + std::to_string(r.data.size()) + " bytes>"
                               : to_hex_compact(r.data);
  return "<------: " + data + " " + fmt::format("{:04X}", r.sw);
}

}  // namespace varkel
