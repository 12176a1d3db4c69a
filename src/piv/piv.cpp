#include "piv/piv.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "base/sw.hpp"
#include "channel/tlv.hpp"

namespace varkel::piv {

namespace {

// Bounds on the remaining-bytes rounds of one command: a key that keeps announcing more data
// ends the exchange instead of keeping us forever.
constexpr int kMaxRemainingRounds = 256;
constexpr std::size_t kMaxAnswerBytes = 0x10000;
constexpr std::size_t kChainPart = 255;
constexpr std::uint8_t kDataKeyRef = 0x9B;  // the management key's slot

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

template <class E>
std::optional<E> named(const std::vector<std::string>& names, const std::string& name) {
  const std::string up = upper(name);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == up) return static_cast<E>(i);
  return std::nullopt;
}

// The header of a TLV element in the codec's own encoding, for values that are secret and so
// must not pass through a Tlv (whose buffer is not wiped).
void append_secret_tlv(SecretBytes& out, std::uint8_t tag, std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t> header{tag};
  const std::size_t len = value.size();
  if (len < 0x80) {
    header.push_back(static_cast<std::uint8_t>(len));
  } else if (len < 0xFF) {
    header.insert(header.end(), {0x81, static_cast<std::uint8_t>(len)});
  } else {
    header.insert(header.end(), {0x82, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  }
  out.append(header);
  out.append(value);
}

// The policy elements of a generation template or an import: nothing for DEFAULT.
Bytes policy_elements(PIN_POLICY pin_policy, BIO_POLICY bio_policy) {
  Bytes out;
  if (pin_policy != PIN_POLICY::DEFAULT) {
    const std::uint8_t v = static_cast<std::uint8_t>(pin_policy);
    const Bytes e = Tlv(TAG::PIN_POLICY, std::span(&v, 1)).bytes();
    out.insert(out.end(), e.begin(), e.end());
  }
  if (bio_policy != BIO_POLICY::DEFAULT) {
    const std::uint8_t v = static_cast<std::uint8_t>(bio_policy);
    const Bytes e = Tlv(TAG::BIO_POLICY, std::span(&v, 1)).bytes();
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

Bytes object_id_bytes(std::uint32_t object_id) {
  Bytes id;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto b = static_cast<std::uint8_t>(object_id >> shift);
    if (b != 0 || !id.empty() || shift == 0) id.push_back(b);
  }
  return Tlv(TAG::OBJ_ID, id).bytes();
}

// The length an element's header declares (the codec takes a value cut short as far as it
// goes; answers that must be whole are checked with this).
std::size_t declared_length(std::span<const std::uint8_t> data) {
  std::size_t pos = (data[0] & 0x1F) == 0x1F ? 2 : 1;
  const std::uint8_t n = data[pos++];
  if (n <= 0x80) return n;
  std::size_t length = 0;
  for (std::size_t i = 0; i < n - 0x80u; ++i) {
    if (length > (SIZE_MAX >> 8)) return SIZE_MAX;
    length = (length << 8) | data[pos + i];
  }
  return length;
}

// The elements of data, each of which must be whole.
std::vector<Tlv> whole_elements(std::span<const std::uint8_t> data) {
  std::vector<Tlv> out;
  Bytes rest(data.begin(), data.end());
  while (!rest.empty()) {
    auto [tlv, after] = Tlv::parse_from(rest);  // raises for a header cut short
    if (declared_length(rest) != tlv.length()) throw Failure("The key's answer is cut short.");
    out.push_back(std::move(tlv));
    rest = std::move(after);
  }
  return out;
}

// The value of the first element, which must carry the tag (the codec's message otherwise)
// and be whole.
Bytes whole_value(unsigned tag, std::span<const std::uint8_t> data) {
  const Bytes value = Tlv::unpack(tag, data);
  if (declared_length(data) != value.size()) throw Failure("The key's answer is cut short.");
  return value;
}

// 3DES-ECB without padding of whole 8-byte blocks.
Bytes tdes_ecb(std::span<const std::uint8_t> key, std::span<const std::uint8_t> in, bool encrypt) {
  Bytes out(in.size() + 8);
  const ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + len, &final_len) != 1)
    throw Failure("3DES is not available.");
  out.resize(static_cast<std::size_t>(len + final_len));
  return out;
}

Bytes sha256(std::span<const std::uint8_t> message) {
  Bytes hash(32);
  unsigned int len = 0;
  if (EVP_Digest(message.data(), message.size(), hash.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw Failure("SHA-256 is not available.");
  return hash;
}

// The input length a signature on the algorithm takes: exact for RSA, at most for EC.
struct InputLength {
  std::size_t length;
  bool exact;
};
std::optional<InputLength> input_length(ALGO algorithm) {
  switch (algorithm) {
    case ALGO::RSA1024:
      return InputLength{128, true};
    case ALGO::RSA2048:
      return InputLength{256, true};
    case ALGO::RSA3072:
      return InputLength{384, true};
    case ALGO::RSA4096:
      return InputLength{512, true};
    case ALGO::ECCP256:
      return InputLength{32, false};
    case ALGO::ECCP384:
      return InputLength{48, false};
    default:
      return std::nullopt;
  }
}

void check_input_length(ALGO algorithm, std::size_t size) {
  const auto want = input_length(algorithm);
  if (!want || (want->exact ? size != want->length : size > want->length))
    throw BadFormat(fmt::format("Input has invalid length for algorithm {}", static_cast<int>(algorithm)), "");
}

bool is_rsa(ALGO a) { return a == ALGO::RSA1024 || a == ALGO::RSA2048 || a == ALGO::RSA3072 || a == ALGO::RSA4096; }

// The NID of an EC key's curve, or NID_undef.
int curve_nid(const EVP_PKEY* key) {
  char name[64] = {0};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof(name), &len) != 1) return NID_undef;
  int nid = OBJ_txt2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return nid;
}

// A BIGNUM parameter of a key that holds a secret, or null.
ossl::SecretBn secret_param(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return ossl::SecretBn(bn);
}

// A secret number as big-endian bytes left-padded to size; a number that does not fit is a key
// of a size the key does not take.
SecretBytes padded(const BIGNUM* bn, std::size_t size) {
  Bytes out(size, 0);
  const int rc = BN_bn2binpad(bn, out.data(), static_cast<int>(size));
  SecretBytes held(std::move(out));
  if (rc < 0) throw Failure("Certificate key length is not supported!");
  return held;
}

// OpenSSL's reasons for refusing a key are dropped with the failure, so none is left queued to
// turn up in a later message.
ossl::Pkey key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  struct ClearErrors {
    ~ClearErrors() { ERR_clear_error(); }
  } clear_errors;
  const ossl::Param params(OSSL_PARAM_BLD_to_param(bld));
  const ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || key == nullptr)
    throw Failure("The key's public key is not valid.");
  ossl::Pkey owned(key);
  const ossl::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) throw Failure("The key's public key is not valid.");
  return owned;
}

}  // namespace

// ---- Vocabulary ----

const std::vector<std::string>& algorithm_names() {
  static const std::vector<std::string> names = {"TDES",    "RSA1024", "RSA2048", "RSA3072",
                                                 "RSA4096", "ECCP256", "ECCP384"};
  return names;
}

std::optional<ALGO> algorithm_named(const std::string& name) {
  static const ALGO values[] = {ALGO::TDES,    ALGO::RSA1024, ALGO::RSA2048, ALGO::RSA3072,
                                ALGO::RSA4096, ALGO::ECCP256, ALGO::ECCP384};
  const std::string up = upper(name);
  const auto& names = algorithm_names();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == up) return values[i];
  return std::nullopt;
}

bool is_slot(unsigned value) {
  switch (value) {
    case SLOT::AUTHENTICATION:
    case SLOT::CARD_MANAGEMENT:
    case SLOT::SIGNATURE:
    case SLOT::KEY_MANAGEMENT:
    case SLOT::CARD_AUTH:
    case SLOT::ATTESTATION:
      return true;
    default:
      return value >= SLOT::RETIRED1 && value <= SLOT::RETIRED20;
  }
}

std::optional<std::uint8_t> parse_slot(const std::string& text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const int d =
        std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    value = value << 4 | static_cast<unsigned>(d);
  }
  if (!is_slot(value)) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::uint32_t object_from_slot(std::uint8_t slot) {
  switch (slot) {
    case SLOT::AUTHENTICATION:
      return OBJ::AUTHENTICATION;
    case SLOT::SIGNATURE:
      return OBJ::SIGNATURE;
    case SLOT::KEY_MANAGEMENT:
      return OBJ::KEY_MANAGEMENT;
    case SLOT::CARD_AUTH:
      return OBJ::CARD_AUTH;
    case SLOT::ATTESTATION:
      return OBJ::ATTESTATION;
    default:
      if (slot >= SLOT::RETIRED1 && slot <= SLOT::RETIRED20) return OBJ::RETIRED1 + (slot - SLOT::RETIRED1);
      throw Failure(fmt::format("Slot {:02x} has no certificate object.", slot));
  }
}

const std::vector<std::string>& pin_policy_names() {
  static const std::vector<std::string> names = {"DEFAULT", "NEVER", "ONCE", "ALWAYS"};
  return names;
}

const std::vector<std::string>& bio_policy_names() {
  static const std::vector<std::string> names = {"DEFAULT", "NEVER", "ALWAYS", "CACHED"};
  return names;
}

std::optional<PIN_POLICY> pin_policy_named(const std::string& name) {
  return named<PIN_POLICY>(pin_policy_names(), name);
}

std::optional<BIO_POLICY> bio_policy_named(const std::string& name) {
  return named<BIO_POLICY>(bio_policy_names(), name);
}

InvalidCertificate::InvalidCertificate(std::uint8_t slot)
    : Failure(fmt::format("Failed to parse certificate in slot {:x}", slot)), slot_(slot) {}

SecretBytes pack_pin(const std::string& pin) {
  // The PIN itself never becomes the bad value: only its size is reported.
  if (pin.size() > 8) throw BadFormat(fmt::format("PIN/PUK too large (max 8 bytes, was {})", pin.size()), "");
  Bytes packed(8, 0xFF);
  std::copy(pin.begin(), pin.end(), packed.begin());
  return SecretBytes(std::move(packed));
}

bool valid_pin_length(const std::string& pin) {
  std::size_t chars = 0;
  for (char c : pin)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  return chars >= 6 && chars <= 8;
}

ALGO algorithm_of(const EVP_PKEY* public_key) {
  if (public_key == nullptr) throw Failure("Unsupported key type: none");
  const int id = EVP_PKEY_get_base_id(public_key);
  if (id == EVP_PKEY_RSA) {
    const int bits = EVP_PKEY_get_bits(public_key);
    switch (bits) {
      case 1024:
        return ALGO::RSA1024;
      case 2048:
        return ALGO::RSA2048;
      case 3072:
        return ALGO::RSA3072;
      case 4096:
        return ALGO::RSA4096;
      default:
        throw Failure(fmt::format("Unsupported key type: RSA key of {} bits", bits));
    }
  }
  if (id == EVP_PKEY_EC) {
    const int nid = curve_nid(public_key);
    if (nid == NID_X9_62_prime256v1) return ALGO::ECCP256;
    if (nid == NID_secp384r1) return ALGO::ECCP384;
    const char* curve = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    throw Failure(fmt::format("Unsupported key type: EC key on {}", curve ? curve : "an unnamed curve"));
  }
  const char* type = EVP_PKEY_get0_type_name(public_key);
  throw Failure(fmt::format("Unsupported key type: {}", type ? type : "unknown"));
}

KeyData get_key_data(const EVP_PKEY* private_key) {
  if (private_key == nullptr) throw Failure("Certificate key type is not supported!");
  const int id = EVP_PKEY_get_base_id(private_key);
  KeyData out{ALGO::TDES, SecretBytes()};
  if (id == EVP_PKEY_RSA) {
    std::size_t part = 0;
    switch (EVP_PKEY_get_bits(private_key)) {
      case 1024:
        out.algorithm = ALGO::RSA1024;
        part = 64;
        break;
      case 2048:
        out.algorithm = ALGO::RSA2048;
        part = 128;
        break;
      case 3072:
        out.algorithm = ALGO::RSA3072;
        part = 192;
        break;
      case 4096:
        out.algorithm = ALGO::RSA4096;
        part = 256;
        break;
      default:
        throw Failure("Certificate key length is not supported!");
    }
    static constexpr const char* kParts[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                             OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                             OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    std::uint8_t tag = 0x01;
    for (const char* name : kParts) {
      const ossl::SecretBn bn = secret_param(private_key, name);
      if (!bn) throw Failure("The private key lacks its CRT parts.");
      append_secret_tlv(out.data, tag++, padded(bn.get(), part).span());
    }
    return out;
  }
  if (id == EVP_PKEY_EC) {
    std::size_t part = 0;
    const int nid = curve_nid(private_key);
    if (nid == NID_X9_62_prime256v1) {
      out.algorithm = ALGO::ECCP256;
      part = 32;
    } else if (nid == NID_secp384r1) {
      out.algorithm = ALGO::ECCP384;
      part = 48;
    } else {
      throw Failure("Certificate key length is not supported!");
    }
    const ossl::SecretBn bn = secret_param(private_key, OSSL_PKEY_PARAM_PRIV_KEY);
    if (!bn) throw Failure("The private key lacks its private value.");
    append_secret_tlv(out.data, 0x06, padded(bn.get(), part).span());
    return out;
  }
  throw Failure("Certificate key type is not supported!");
}

// ---- Exchanges ----

ApduResponse Piv::send_cmd(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t> data) {
  try {
    std::size_t pos = 0;
    // Every command is built in a buffer that is wiped: its data may be a PIN or a key.
    while (data.size() - pos > kChainPart) {
      SecretBytes part(Bytes{0x10, ins, p1, p2, static_cast<std::uint8_t>(kChainPart)});
      part.append(data.subspan(pos, kChainPart));
      device_.sendApdu(part.bytes());
      pos += kChainPart;
    }
    SecretBytes last(Bytes{0x00, ins, p1, p2, static_cast<std::uint8_t>(data.size() - pos)});
    last.append(data.subspan(pos));
    ApduResponse r = device_.sendApdu(last.bytes());
    for (int round = 0; (r.sw >> 8) == SW::MORE_DATA; ++round) {
      if (round >= kMaxRemainingRounds) return {{}, SW::COMMAND_ABORTED};
      const ApduResponse more = device_.sendApdu(Bytes{0x00, INS::SEND_REMAINING, 0x00, 0x00, 0x00});
      if (r.data.size() + more.data.size() > kMaxAnswerBytes) return {{}, SW::COMMAND_ABORTED};
      r.data.insert(r.data.end(), more.data.begin(), more.data.end());
      r.sw = more.sw;
    }
    return r;
  } catch (const AnswerLost&) {
    throw;  // the key may have carried the command out: the line says so
  } catch (const std::exception&) {
    return {{}, SW::COMMAND_ABORTED};
  }
}

bool Piv::verify_pin(const std::optional<std::string>& pin) {
  if (!pin) throw Failure("PIN is required.");
  const SecretBytes packed = pack_pin(*pin);
  return send_cmd(INS::VERIFY, 0x00, PIN, packed.span()).sw == SW::OK;
}

bool Piv::ensure_authenticated(const std::optional<std::string>& pin, std::span<const std::uint8_t> management_key) {
  if (!verify_pin(pin)) return false;

  const std::uint8_t tdes = static_cast<std::uint8_t>(ALGO::TDES);
  const Bytes request = Tlv(TAG::DYN_AUTH, Tlv(0x80).bytes()).bytes();
  const ApduResponse first = send_cmd(INS::AUTHENTICATE, tdes, kDataKeyRef, request);
  // The witness is bytes 4 to 11 of 7C 0A 80 08 <8 bytes>, however much of it came.
  const std::span<const std::uint8_t> answer1(first.data);
  const auto witness = answer1.size() > 4 ? answer1.subspan(4, std::min<std::size_t>(8, answer1.size() - 4))
                                          : std::span<const std::uint8_t>();

  if (management_key.size() != 24)
    throw BadFormat(fmt::format("Management key must be exactly 24 bytes long, was: {}", management_key.size()), "");
  if (!witness.empty() && witness.size() != 8) throw BadFormat("fail", "");
  const Bytes decrypted = witness.empty() ? Bytes() : tdes_ecb(management_key, witness, false);

  Bytes challenge(8);
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1)
    throw Failure("No random bytes for the challenge.");

  Bytes inner = Tlv(0x80, decrypted).bytes();
  const Bytes c = Tlv(0x81, challenge).bytes();
  inner.insert(inner.end(), c.begin(), c.end());
  const ApduResponse second = send_cmd(INS::AUTHENTICATE, tdes, kDataKeyRef, Tlv(TAG::DYN_AUTH, inner).bytes());

  const Bytes expected = tdes_ecb(management_key, challenge, true);
  if (second.data.size() < 12 || CRYPTO_memcmp(expected.data(), second.data.data() + 4, 8) != 0)
    throw Failure("Authenticate management key failed");
  return true;
}

Bytes Piv::get_data(std::uint32_t object_id) {
  const ApduResponse r = send_cmd(INS::GET_DATA, 0x3F, 0xFF, object_id_bytes(object_id));
  if (r.sw != SW::OK || r.data.empty()) throw Failure("Failed to export certificate data!");
  return get_data(r);
}

Bytes Piv::get_data(const ApduResponse& answer) {
  const Tlv t(answer.data);
  if (t.tag() != TAG::OBJ_DATA && t.tag() != OBJ::DISCOVERY) throw Failure("Wrong tag in response data!");
  return t.value();
}

void Piv::put_data(std::uint32_t object_id, std::span<const std::uint8_t> data) {
  Bytes command = object_id_bytes(object_id);
  const Bytes value = Tlv(TAG::OBJ_DATA, data).bytes();
  command.insert(command.end(), value.begin(), value.end());
  if (send_cmd(INS::PUT_DATA, 0x3F, 0xFF, command).sw != SW::OK) throw Failure("Failed to import certificate data!");
}

ossl::Pkey Piv::generate_key(std::uint8_t slot, ALGO algorithm, PIN_POLICY pin_policy, BIO_POLICY bio_policy) {
  const std::uint8_t alg = static_cast<std::uint8_t>(algorithm);
  Bytes content = Tlv(TAG::ALGO, std::span(&alg, 1)).bytes();
  const Bytes policies = policy_elements(pin_policy, bio_policy);
  content.insert(content.end(), policies.begin(), policies.end());
  const ApduResponse r = send_cmd(INS::GENERATE_ASYMMETRIC, 0x00, slot, Tlv(0xAC, content).bytes());
  if (r.sw != SW::OK || r.data.empty()) throw Failure("Failed to generate key pair!");
  return public_key_from_answer(algorithm, r.data);
}

ALGO Piv::put_private_key(std::uint8_t slot, const EVP_PKEY* private_key, PIN_POLICY pin_policy,
                          BIO_POLICY bio_policy) {
  KeyData key = get_key_data(private_key);
  key.data.append(policy_elements(pin_policy, bio_policy));
  if (send_cmd(INS::IMPORT_KEY, static_cast<std::uint8_t>(key.algorithm), slot, key.data.span()).sw != SW::OK)
    throw Failure("Failed to import certificate private key!");
  return key.algorithm;
}

Bytes Piv::sign(std::uint8_t slot, const std::optional<std::string>& pin, ALGO algorithm,
                std::span<const std::uint8_t> message) {
  const Bytes hash = sha256(message);
  Bytes input;
  if (is_rsa(algorithm)) {
    static constexpr std::uint8_t kDigestInfo[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    const std::size_t size = input_length(algorithm)->length;
    const std::size_t tail = 1 + sizeof(kDigestInfo) + hash.size();
    input.assign({0x00, 0x01});
    input.insert(input.end(), size - 2 - tail, 0xFF);
    input.push_back(0x00);
    input.insert(input.end(), std::begin(kDigestInfo), std::end(kDigestInfo));
    input.insert(input.end(), hash.begin(), hash.end());
  } else {
    input = hash;
  }
  check_input_length(algorithm, input.size());
  // The outcome shows in the key's answer to the signature itself.
  verify_pin(pin);
  return sign_raw(slot, algorithm, input);
}

Bytes Piv::sign_raw(std::uint8_t slot, ALGO algorithm, std::span<const std::uint8_t> input) {
  check_input_length(algorithm, input.size());
  Bytes inner = Tlv(0x82).bytes();
  const Bytes challenge = Tlv(0x81, input).bytes();
  inner.insert(inner.end(), challenge.begin(), challenge.end());
  const ApduResponse r =
      send_cmd(INS::AUTHENTICATE, static_cast<std::uint8_t>(algorithm), slot, Tlv(TAG::DYN_AUTH, inner).bytes());
  const Bytes content = whole_value(TAG::DYN_AUTH, r.data);
  return whole_value(0x82, content);
}

ossl::Pkey public_key_from_answer(ALGO algorithm, std::span<const std::uint8_t> answer) {
  const Bytes content = whole_value(0x7F49, answer);
  std::map<unsigned, Bytes> items;
  for (const Tlv& t : whole_elements(content)) items[t.tag()] = t.value();

  if (is_rsa(algorithm)) {
    const auto n = items.find(0x81);
    const auto e = items.find(0x82);
    if (n == items.end() || e == items.end() || n->second.empty() || e->second.empty())
      throw Failure("The key's answer holds no RSA public key.");
    const ossl::Bn bn_n(BN_bin2bn(n->second.data(), static_cast<int>(n->second.size()), nullptr));
    const ossl::Bn bn_e(BN_bin2bn(e->second.data(), static_cast<int>(e->second.size()), nullptr));
    const ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bn_n || !bn_e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
      throw Failure("The key's public key is not valid.");
    return key_from_params("RSA", bld.get());
  }
  if (algorithm == ALGO::ECCP256 || algorithm == ALGO::ECCP384) {
    const auto point = items.find(0x86);
    if (point == items.end()) throw Failure("The key's answer holds no EC public key.");
    const std::size_t coordinate = algorithm == ALGO::ECCP256 ? 32 : 48;
    if (point->second.size() != 1 + 2 * coordinate || point->second[0] != 0x04)
      throw Failure("The key's EC point is malformed.");
    const ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    const char* group = algorithm == ALGO::ECCP256 ? SN_X9_62_prime256v1 : SN_secp384r1;
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point->second.data(),
                                         point->second.size()) != 1)
      throw Failure("The key's public key is not valid.");
    return key_from_params("EC", bld.get());
  }
  return nullptr;
}

}  // namespace varkel::piv
