#include "base/secret.hpp"

namespace varkel {

void wipe(void* data, std::size_t size) {
  auto* p = static_cast<volatile std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

void wipe(std::string& text) {
  // data() is writable up to capacity() (the terminating zero's slot included).
  wipe(text.data(), text.capacity());
  text.clear();
}

}  // namespace varkel
