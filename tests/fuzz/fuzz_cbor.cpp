// CBOR decoder: never crashes, and whatever it accepts re-encodes to a canonical
// form that decodes to the same value.
#include <cstdint>
#include <cstdlib>

#include "fido2/cbor.hpp"
#include "base/failure.hpp"

using namespace varkel::fido2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  try {
    const cbor::Decoded d = cbor::decode_from(input);
    if (d.rest.size() >= size) std::abort();  // a value takes at least one byte
    const cbor::Bytes once = cbor::encode(d.value);
    if (!(cbor::decode(once) == d.value)) std::abort();
    if (!cbor::is_canonical(once)) std::abort();
    if (cbor::is_canonical(input) != (once.size() == size && std::equal(once.begin(), once.end(), data))) std::abort();
  } catch (const varkel::Failure&) {
  }
  return 0;
}
