#include "channel/device.hpp"

#include <span>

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

}  // namespace varkel
