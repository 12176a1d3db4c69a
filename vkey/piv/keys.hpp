#pragma once
// The PIV applet's cryptography, all through OpenSSL: the algorithms by their PIV numbers, key
// generation (RSA through the key cache), private key import, the public key template, the
// private key operations of GENERAL AUTHENTICATE, and 3DES for the management key.
#include <cstdint>
#include <optional>
#include <string>

#include "base/ossl.hpp"
#include "base/secret.hpp"
#include "vkey/piv/tlv.hpp"

namespace varkel::vkey::piv {

namespace alg {
inline constexpr std::uint8_t TDES = 0x03;
inline constexpr std::uint8_t RSA1024 = 0x06;
inline constexpr std::uint8_t RSA2048 = 0x07;
inline constexpr std::uint8_t ECCP256 = 0x11;
inline constexpr std::uint8_t ECCP384 = 0x14;
inline constexpr std::uint8_t RSA3072 = 0x21;
inline constexpr std::uint8_t RSA4096 = 0x22;
}  // namespace alg

int rsa_bits(std::uint8_t algorithm);          // 0 for anything but RSA
const char* ec_curve(std::uint8_t algorithm);  // OpenSSL group name, nullptr for anything but EC
inline bool asymmetric(std::uint8_t algorithm) { return rsa_bits(algorithm) != 0 || ec_curve(algorithm) != nullptr; }
std::string algorithm_name(std::uint8_t algorithm);  // "RSA2048", "ECCP256", ...

// A fresh key pair; RSA keys come from the key cache when one is configured.
ossl::Pkey generate_key(std::uint8_t algorithm);

// 7F49 { 81 modulus, 82 exponent } or 7F49 { 86 uncompressed point }.
Bytes public_key_template(EVP_PKEY* key);

// The private key from its parts (RSA: p, q, d mod p-1, d mod q-1, q^-1 mod p, exponent 65537;
// EC: the private value); nothing when the parts do not make a consistent key of that size.
ossl::Pkey import_rsa(std::uint8_t algorithm, View p, View q, View dp, View dq, View qinv);
ossl::Pkey import_ec(std::uint8_t algorithm, View d);

// The raw RSA private key operation on an input exactly as long as the modulus (below it).
std::optional<Bytes> rsa_private(EVP_PKEY* key, View input);
// ECDSA over `digest` as the hash (truncated to the order's length as the standard says); DER.
std::optional<Bytes> ecdsa_sign(EVP_PKEY* key, View digest);
// ECDH with an uncompressed point on the key's curve: the shared x-coordinate.
std::optional<Bytes> ecdh(EVP_PKEY* key, View point);

// 3DES-ECB of one 8-byte block under a 24-byte key.
std::optional<Bytes> tdes(const SecretBytes& key, View block, bool encrypt);

// The directory RSA keys are generated into and taken from (empty: no cache). Generating an
// n-bit key takes the next key of that size this process has not used yet from the directory,
// or makes one and saves it there (mode 0600) when there is none. Without a call, the variable
// VARKEL_VKEY_PIV_KEY_CACHE is read at the first generation.
void set_key_cache(std::string dir);

}  // namespace varkel::vkey::piv
