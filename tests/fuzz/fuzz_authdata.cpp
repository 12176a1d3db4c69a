// Authenticator-data parser: never crashes on what a key may send, fails only with the
// program's Failure, and whatever it accepts rebuilds from its parsed fields.
#include <cstdint>
#include <cstdlib>

#include "fido2/ctap2/base.hpp"
#include "base/failure.hpp"

using namespace varkel::fido2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  try {
    const AuthenticatorData ad = AuthenticatorData::parse(input);
    if (ad.raw().size() != size || !std::equal(ad.raw().begin(), ad.raw().end(), data)) std::abort();
    if (ad.credential_data.has_value() != ad.is_attested()) std::abort();
    if (ad.extensions.has_value() != ad.has_extension_data()) std::abort();
    if (ad.rp_id_hash.size() != 32) std::abort();
    const Bytes cd = ad.credential_data ? ad.credential_data->raw() : Bytes{};
    const AuthenticatorData again = AuthenticatorData::create(ad.rp_id_hash, ad.flags, ad.counter, cd, ad.extensions);
    if (again.counter != ad.counter || again.flags != ad.flags) std::abort();
    if (ad.credential_data && again.credential_data->credential_id != ad.credential_data->credential_id) std::abort();
  } catch (const varkel::Failure&) {
  }
  try {
    AttestedCredentialData::parse(input);
  } catch (const varkel::Failure&) {
  }
  return 0;
}
