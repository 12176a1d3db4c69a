/*
 * Carries out the host side of CTAP2's PIN/UV auth on top of OpenSSL. The helpers at the top do
 * the P-256, AES-256-CBC and HKDF work, the two protocol classes combine them, and ClientPin
 * builds the sub-command messages. An operation that handles a PIN or a token first fetches the
 * authenticator's key-agreement key, gets a shared secret from encapsulate(), protects its fields
 * with that secret and sends the platform's public key along, so that the authenticator can derive
 * the same secret. Version two inherits encapsulate() and changes its result through the virtual
 * kdf(). The retry counters are read without a key agreement.
 */
#include "fido2/ctap2/pin.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "base/ossl.hpp"
#include "base/i18n.hpp"

namespace varkel::fido2 {

namespace {

using namespace ossl;

using cbor::Value;

// Meant for failing OpenSSL calls and for key or block sizes that break this code's own rules;
// ill-formed data in an answer gets MalformedAnswer instead. Being noreturn, it can end a check
// without a return after it.
[[noreturn]] void crypto_failure(const char* what) { throw Failure(std::string(_("Crypto failure: ")) + what); }

// A big-endian coordinate of the peer's key, left-padded to 32 bytes.
Bytes coordinate(const cbor::Value& key, std::int64_t label) {
  const Value* v = key.find(Value(label));
  if (v == nullptr || !v->is_bytes()) throw MalformedAnswer(_("Malformed answer: key agreement lacks a coordinate"));
  const Bytes& b = v->as_bytes();
  // Leading zeros are dropped only while more than 32 bytes remain, so the number keeps its value:
  // 33 bytes starting with 00 shrink to 32, while 33 bytes starting with 01 are refused below, as
  // is an empty string.
  std::size_t skip = 0;
  while (b.size() - skip > 32 && b[skip] == 0) ++skip;
  if (b.size() - skip > 32 || b.empty()) {
    throw MalformedAnswer(_("Malformed answer: key agreement coordinate too long"));
  }
  // Restores the high zeros of a short coordinate: 31 bytes get one zero in front, a full 32 get
  // none. The fixed width matters because the point built from x and y has no lengths to tell them
  // apart.
  Bytes out(32 - (b.size() - skip), 0);
  out.insert(out.end(), b.begin() + static_cast<std::ptrdiff_t>(skip), b.end());
  return out;
}

// Imports the peer's public key as an uncompressed point: the byte 04, then x, then y, 65 bytes
// for two 32-byte coordinates.
Pkey peer_key(const Bytes& x, const Bytes& y) {
  Bytes point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  // The builder refers to the pushed octets until OSSL_PARAM_BLD_to_param() copies them, so point
  // has to stay alive and unchanged up to that call.
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    crypto_failure("parameters");
  }
  Param params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // OpenSSL refuses coordinates that do not lie on the curve during this import, which is why a
  // failure here is put down to the answer.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    throw MalformedAnswer(_("Malformed answer: the authenticator's key-agreement key is not a P-256 point"));
  }
  return Pkey(key);
}

// Reads one public coordinate as exactly 32 big-endian bytes. The padded conversion keeps leading
// zeros, so a small x or y does not come out shorter than the COSE key needs. The BIGNUM is
// allocated by the getter and owned by bn from then on.
Bytes bn_param(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) <= 0) crypto_failure("public key");
  Bn bn(raw);
  Bytes out(32);
  if (BN_bn2binpad(bn.get(), out.data(), 32) != 32) crypto_failure("public key");
  return out;
}

Bytes aes256_cbc(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                 std::span<const std::uint8_t> input) {
  if (key.size() != 32 || iv.size() != 16) crypto_failure("AES key");
  // With padding switched off below, CBC can only take whole 16-byte blocks. When encrypting, a
  // wrong length is a mistake on this side; when decrypting, the data came from the authenticator.
  if (input.size() % 16 != 0) {
    if (encrypt) crypto_failure("AES input not whole blocks");
    throw MalformedAnswer(_("Malformed answer: encrypted data is not whole blocks"));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Padding is turned off after the cipher is set, and must stay off on both sides: PKCS padding
  // would add a block when encrypting, and its check would fail on decrypted data that carries
  // none.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    crypto_failure("AES");
  }
  // The spare block covers the most that OpenSSL may write in an update, and gives the call a real
  // buffer even for empty input. The resize at the end cuts the result back to the bytes written.
  Bytes out(input.size() + 16);
  int len = 0;
  int total = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &len, input.data(), static_cast<int>(input.size())) != 1) {
    crypto_failure("AES");
  }
  total = len;
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + total, &len) != 1) crypto_failure("AES");
  total += len;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

Bytes hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt, const std::string& info) {
  Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) crypto_failure("HKDF");
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) crypto_failure("HKDF");
  char digest[] = "SHA256";
  // The parameters only point at digest, ikm, salt and info, so these must live until the
  // derivation is done. The casts satisfy the non-const signature; the derivation only reads the
  // data. A size of 0 for the digest name makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(32);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) <= 0) crypto_failure("HKDF");
  return out;
}

// LEFT(SHA-256(pin), 16), which stands for the PIN: held in a wiped buffer.
SecretBytes pin_hash(std::string_view pin) {
  SecretBytes full(sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size())));
  return SecretBytes(Bytes(full.bytes().begin(), full.bytes().begin() + 16));
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx: C3 A9 is
// two bytes but one character. The count is right only for valid UTF-8, so _pad_pin() checks that
// first.
std::size_t utf8_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------- protocol one

SecretBytes PinProtocolV1::kdf(std::span<const std::uint8_t> z) const { return SecretBytes(sha256(z)); }

// Makes a fresh P-256 key pair for this one agreement and returns its public half with the derived
// secret. The caller must send that same map in the message that uses the secret, or the
// authenticator derives a different one.
std::pair<cbor::Value, SecretBytes> PinProtocolV1::encapsulate(const cbor::Value& peer_cose_key) const {
  if (!peer_cose_key.is_map()) throw MalformedAnswer(_("Malformed answer: key agreement is not a map"));
  Pkey peer = peer_key(coordinate(peer_cose_key, -2), coordinate(peer_cose_key, -3));

  Pkey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!own) crypto_failure("key generation");
  Value::Map platform;
  // The COSE labels in CTAP2 canonical order: key type EC2, algorithm -25, curve P-256, then x and
  // y. The algorithm entry is the same for both protocols.
  platform.emplace_back(1, 2);
  platform.emplace_back(3, -25);
  platform.emplace_back(-1, 1);
  platform.emplace_back(-2, Value(bn_param(own.get(), OSSL_PKEY_PARAM_EC_PUB_X)));
  platform.emplace_back(-3, Value(bn_param(own.get(), OSSL_PKEY_PARAM_EC_PUB_Y)));

  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0) crypto_failure("ECDH");
  // The last argument asks OpenSSL to validate the peer's key before it is used in the derivation.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) <= 0) {
    throw MalformedAnswer(_("Malformed answer: the authenticator's key-agreement key is not a P-256 point"));
  }
  // The first derive call only reports the size, which is 32 bytes for a P-256 x coordinate; the
  // second fills the buffer. The raw value then moves into a wiped buffer before kdf() turns it
  // into 32 bytes under version one or 64 under version two.
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) <= 0 || len != 32) crypto_failure("ECDH");
  Bytes z(len);
  if (EVP_PKEY_derive(ctx.get(), z.data(), &len) <= 0) crypto_failure("ECDH");
  SecretBytes zs(std::move(z));
  return {Value(std::move(platform)), kdf(zs.span())};
}

Bytes PinProtocolV1::encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext) const {
  return aes256_cbc(true, key, IV, plaintext);
}

Bytes PinProtocolV1::decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> ciphertext) const {
  return aes256_cbc(false, key, IV, ciphertext);
}

// Version one sends only the first 16 of the 32 HMAC bytes.
Bytes PinProtocolV1::authenticate(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) const {
  Bytes mac = hmac_sha256(key, message);
  mac.resize(16);
  return mac;
}

// Takes the token by value, so that a refused one can be moved into a SecretBytes and wiped before
// the exception leaves.
Bytes PinProtocolV1::validate_token(Bytes token) const {
  if (token.size() != 16 && token.size() != 32) {
    SecretBytes wipe(std::move(token));
    throw Failure(_("PIN/UV token must be 16 or 32 bytes"));
  }
  return token;
}

// ---------------------------------------------------------------- protocol two

SecretBytes PinProtocolV2::kdf(std::span<const std::uint8_t> z) const {
  // The order of the halves is fixed: bytes 0 to 31 are the HMAC key that authenticate() takes,
  // bytes 32 to 63 the AES key that encrypt() and decrypt() take.
  SecretBytes hmac(hkdf_sha256(z, HKDF_SALT, HKDF_INFO_HMAC));
  SecretBytes aes(hkdf_sha256(z, HKDF_SALT, HKDF_INFO_AES));
  Bytes out;
  out.reserve(hmac.size() + aes.size());  // one buffer: no half of the secret left in a freed one
  out.insert(out.end(), hmac.bytes().begin(), hmac.bytes().end());
  out.insert(out.end(), aes.bytes().begin(), aes.bytes().end());
  return SecretBytes(std::move(out));
}

// Returns the random IV followed by the ciphertext, so the output is 16 bytes longer than the
// input: a 16-byte PIN hash becomes 32 bytes. decrypt() expects the same layout.
Bytes PinProtocolV2::encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plaintext) const {
  if (key.size() != 64) crypto_failure("protocol two needs a 64-byte shared secret");
  Bytes iv(16);
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) crypto_failure("random");
  Bytes out = aes256_cbc(true, key.subspan(32), iv, plaintext);
  iv.insert(iv.end(), out.begin(), out.end());
  return iv;
}

Bytes PinProtocolV2::decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> ciphertext) const {
  if (key.size() != 64) crypto_failure("protocol two needs a 64-byte shared secret");
  if (ciphertext.size() < 16) throw MalformedAnswer(_("Malformed answer: encrypted data lacks its IV"));
  return aes256_cbc(false, key.subspan(32), ciphertext.first(16), ciphertext.subspan(16));
}

Bytes PinProtocolV2::authenticate(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) const {
  // Serves two kinds of key: of a 64-byte shared secret only the HMAC half is used, while a
  // 32-byte token is used whole.
  return hmac_sha256(key.first(std::min<std::size_t>(key.size(), 32)), message);
}

Bytes PinProtocolV2::validate_token(Bytes token) const {
  if (token.size() != 32) {
    SecretBytes wipe(std::move(token));
    throw Failure(_("PIN/UV token must be 32 bytes"));
  }
  return token;
}

// ---------------------------------------------------------------- ClientPin

bool ClientPin::is_supported(const Info& info) { return info.has_option("clientPin"); }

// Support is checked before a protocol is chosen. A protocol passed in is kept without comparing
// it with the list the key offers; otherwise version two wins over version one when both are
// offered.
ClientPin::ClientPin(Ctap2& ctap, std::shared_ptr<const PinProtocolV1> protocol)
    : ctap_(ctap), protocol_(std::move(protocol)) {
  const Info& info = ctap_.info();
  if (!is_supported(info)) throw Failure(_("Authenticator does not support ClientPin"));
  if (!protocol_) {
    auto offered = [&info](std::uint64_t v) {
      for (auto p : info.pin_uv_protocols) {
        if (p == v) return true;
      }
      return false;
    };
    if (offered(PinProtocolV2::VERSION)) {
      protocol_ = std::make_shared<PinProtocolV2>();
    } else if (offered(PinProtocolV1::VERSION)) {
      protocol_ = std::make_shared<PinProtocolV1>();
    } else {
      throw Failure(_("No compatible PIN/UV protocols supported!"));
    }
  }
  supports_permissions_ = info.option("pinUvAuthToken").value_or(false);
}

SecretBytes ClientPin::_pad_pin(std::string_view pin) {
  if (!cbor::valid_utf8(pin)) throw Failure(_("PIN must be text"));
  if (utf8_chars(pin) < 4) throw Failure(_("PIN must be >= 4 characters"));
  // The size is at least 64 and then rounded up to a whole block: 5 bytes give 64, 70 give 80. As
  // 241 bytes would round up to 256, the longest PIN accepted is 240 bytes.
  std::size_t size = std::max<std::size_t>(pin.size(), 64);
  size += (16 - size % 16) % 16;
  if (size > 255) throw Failure(_("PIN must be <= 255 bytes"));
  Bytes padded;
  padded.reserve(size);
  padded.assign(pin.begin(), pin.end());
  padded.resize(size, 0);
  return SecretBytes(std::move(padded));
}

std::pair<cbor::Value, SecretBytes> ClientPin::_get_shared_secret() {
  const auto answer = ctap_.client_pin({.pin_uv_protocol = protocol_->version(), .sub_cmd = CMD::GET_KEY_AGREEMENT});
  const Value* key = answer && answer->is_map() ? answer->find(Value(RESULT::KEY_AGREEMENT)) : nullptr;
  if (key == nullptr) throw MalformedAnswer(_("Malformed answer: no key agreement"));
  return protocol_->encapsulate(*key);
}

// Decrypts with the secret of the same exchange that asked for the token, then lets the protocol
// check the length.
Bytes ClientPin::token_from(const std::optional<cbor::Value>& answer, const SecretBytes& shared_secret) {
  const Value* enc = answer && answer->is_map() ? answer->find(Value(RESULT::PIN_UV_TOKEN)) : nullptr;
  if (enc == nullptr || !enc->is_bytes()) throw MalformedAnswer(_("Malformed answer: no PIN/UV token"));
  return protocol_->validate_token(protocol_->decrypt(shared_secret.span(), enc->as_bytes()));
}

Bytes ClientPin::get_pin_token(std::string_view pin, std::optional<std::uint64_t> permissions,
                               const std::optional<std::string>& permissions_rpid) {
  auto [key_agreement, shared_secret] = _get_shared_secret();
  const SecretBytes hash = pin_hash(pin);
  const Bytes pin_hash_enc = protocol_->encrypt(shared_secret.span(), hash.span());
  std::optional<cbor::Value> answer;
  // Without permission support, or with permissions absent or 0, the legacy sub-command is sent
  // and both permissions and permissions_rpid are dropped without an error.
  if (supports_permissions_ && permissions.value_or(0) != 0) {
    answer = ctap_.client_pin({.pin_uv_protocol = protocol_->version(),
                               .sub_cmd = CMD::GET_TOKEN_USING_PIN,
                               .key_agreement = key_agreement,
                               .pin_hash_enc = pin_hash_enc,
                               .permissions = permissions,
                               .permissions_rpid = permissions_rpid});
  } else {
    answer = ctap_.client_pin({.pin_uv_protocol = protocol_->version(),
                               .sub_cmd = CMD::GET_TOKEN_USING_PIN_LEGACY,
                               .key_agreement = key_agreement,
                               .pin_hash_enc = pin_hash_enc});
  }
  return token_from(answer, shared_secret);
}

Bytes ClientPin::get_uv_token(std::optional<std::uint64_t> permissions,
                              const std::optional<std::string>& permissions_rpid, const CancelEvent* event,
                              const KeepaliveCallback& on_keepalive) {
  // Checked before the key agreement, so an unsupported key gets no message at all.
  if (!ctap_.info().option("pinUvAuthToken").value_or(false)) {
    throw Failure(_("Authenticator does not support get_uv_token"));
  }
  auto [key_agreement, shared_secret] = _get_shared_secret();
  const auto answer = ctap_.client_pin({.pin_uv_protocol = protocol_->version(),
                                        .sub_cmd = CMD::GET_TOKEN_USING_UV,
                                        .key_agreement = key_agreement,
                                        .permissions = permissions,
                                        .permissions_rpid = permissions_rpid},
                                       event, on_keepalive);
  return token_from(answer, shared_secret);
}

namespace {

ClientPin::Retries retries_from(const std::optional<cbor::Value>& answer, std::int64_t key) {
  const Value* n = answer && answer->is_map() ? answer->find(Value(key)) : nullptr;
  if (n == nullptr || !n->is_int() || n->as_integer().negative) {
    throw MalformedAnswer(_("Malformed answer: no retry counter"));
  }
  std::optional<bool> power_cycle;
  // Finding the counter above has already shown that answer holds a map. A missing power-cycle
  // state stays empty, which is distinct from a reported false.
  if (const Value* p = answer->find(Value(ClientPin::RESULT::POWER_CYCLE_STATE))) {
    if (!p->is_bool()) throw MalformedAnswer(_("Malformed answer: power-cycle state is not a boolean"));
    power_cycle = p->as_bool();
  }
  return {n->as_integer().arg, power_cycle};
}

}  // namespace

ClientPin::Retries ClientPin::get_pin_retries() {
  return retries_from(ctap_.client_pin({.pin_uv_protocol = protocol_->version(), .sub_cmd = CMD::GET_PIN_RETRIES}),
                      RESULT::PIN_RETRIES);
}

ClientPin::Retries ClientPin::get_uv_retries() {
  return retries_from(ctap_.client_pin({.pin_uv_protocol = protocol_->version(), .sub_cmd = CMD::GET_UV_RETRIES}),
                      RESULT::UV_RETRIES);
}

void ClientPin::set_pin(std::string_view pin) {
  // Padding comes first so that an unacceptable PIN fails before anything is sent.
  const SecretBytes padded = _pad_pin(pin);
  auto [key_agreement, shared_secret] = _get_shared_secret();
  const Bytes new_pin_enc = protocol_->encrypt(shared_secret.span(), padded.span());
  const Bytes pin_uv_param = protocol_->authenticate(shared_secret.span(), new_pin_enc);
  ctap_.client_pin({.pin_uv_protocol = protocol_->version(),
                    .sub_cmd = CMD::SET_PIN,
                    .key_agreement = key_agreement,
                    .pin_uv_param = pin_uv_param,
                    .new_pin_enc = new_pin_enc});
}

void ClientPin::change_pin(std::string_view old_pin, std::string_view new_pin) {
  const SecretBytes padded = _pad_pin(new_pin);
  auto [key_agreement, shared_secret] = _get_shared_secret();
  const SecretBytes hash = pin_hash(old_pin);
  const Bytes pin_hash_enc = protocol_->encrypt(shared_secret.span(), hash.span());
  const Bytes new_pin_enc = protocol_->encrypt(shared_secret.span(), padded.span());
  // The MAC covers the encrypted new PIN followed by the encrypted old hash, in that order; the
  // authenticator checks the same concatenation. For a 64-byte padded PIN that is 64 + 16 = 80
  // bytes under version one and 80 + 32 = 112 under version two.
  Bytes message = new_pin_enc;
  message.insert(message.end(), pin_hash_enc.begin(), pin_hash_enc.end());
  const Bytes pin_uv_param = protocol_->authenticate(shared_secret.span(), message);
  ctap_.client_pin({.pin_uv_protocol = protocol_->version(),
                    .sub_cmd = CMD::CHANGE_PIN,
                    .key_agreement = key_agreement,
                    .pin_uv_param = pin_uv_param,
                    .new_pin_enc = new_pin_enc,
                    .pin_hash_enc = pin_hash_enc});
}

}  // namespace varkel::fido2
