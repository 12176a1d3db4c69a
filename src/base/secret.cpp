#include "base/secret.hpp"

namespace varkel {

void wipe(void* data, std::size_t size) {
  auto* p = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace varkel
