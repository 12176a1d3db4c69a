// GENERAL AUTHENTICATE (the management key's witness and challenge forms; the slots' private key
// operations), GENERATE ASYMMETRIC KEY PAIR and the maker's IMPORT KEY.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "vkey/piv/applet.hpp"
#include "vkey/piv/keys.hpp"

namespace varkel::vkey::piv {

namespace {

constexpr std::uint8_t SLOT_MANAGEMENT = 0x9B;
constexpr std::uint8_t WITNESS = 0x80, CHALLENGE = 0x81, RESPONSE = 0x82, EXPONENTIATION = 0x85;

Response status(std::uint16_t s) { return Response::status(s); }

// 7C { tag value }
Response answer(std::uint8_t tag, View value) { return Response::ok(tlv(0x7C, tlv(tag, value))); }

Bytes random8() {
  Bytes b(8);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return b;
}

bool same(View x, View y) { return x.size() == y.size() && CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0; }

// A policy element (AA or BC) of one byte 0 to 3; absent: 0.
std::optional<std::uint8_t> policy(const std::vector<Element>& in, std::uint32_t tag) {
  auto v = find_tag(in, tag);
  if (!v) return std::uint8_t{0};
  if (v->size() != 1 || (*v)[0] > 3) return std::nullopt;
  return (*v)[0];
}

}  // namespace

Response PivApplet::authenticate(const Apdu& a) {
  auto outer = parse_tlv(a.data);
  if (!outer || outer->size() != 1 || (*outer)[0].tag != 0x7C) return status(sw::WRONG_DATA);
  auto in = parse_tlv((*outer)[0].value);
  if (!in) return status(sw::WRONG_DATA);
  if (a.p2 == SLOT_MANAGEMENT) return management_authenticate(a, *in);
  if (key_slot(a.p2)) return key_authenticate(a, *in);
  return status(sw::INCORRECT_P1P2);
}

// The management key (3DES), in the three forms of the standard:
//   mutual:   { 80 00 } -> { 80 E(W) };  { 80 W, 81 C } -> { 82 E(C) }, authenticated
//   external: { 81 00 } -> { 81 C };     { 82 E(C) } -> 9000, authenticated
//   internal: { 81 C, 82 00 } -> { 82 E(C) }
// A witness or a response that does not match is 6982 and leaves the key unauthenticated.
Response PivApplet::management_authenticate(const Apdu& a, const std::vector<Element>& in) {
  if (a.p1 != alg::TDES) return status(sw::WRONG_DATA);
  const auto w = find_tag(in, WITNESS), c = find_tag(in, CHALLENGE), r = find_tag(in, RESPONSE);
  const auto encrypt = [&](View block) { return tdes(management_key_, block, true); };

  if (w && w->empty() && !c && !r) {  // mutual, step 1
    management_ = false;
    challenge_.reset();
    Bytes plain = random8();
    auto sealed = encrypt(plain);
    if (!sealed) return status(sw::WRONG_DATA);
    witness_ = std::move(plain);
    return answer(WITNESS, *sealed);
  }
  if (w && c && (!r || r->empty())) {  // mutual, step 2
    if (!witness_) return status(sw::CONDITIONS_NOT_SATISFIED);
    const bool ok = same(*w, *witness_);
    witness_.reset();
    if (!ok) {
      management_ = false;
      return status(sw::SECURITY_NOT_SATISFIED);
    }
    auto sealed = c->size() == 8 ? encrypt(*c) : std::nullopt;
    if (!sealed) return status(sw::WRONG_DATA);
    management_ = true;
    return answer(RESPONSE, *sealed);
  }
  if (c && c->empty() && !w && !r) {  // external, step 1
    management_ = false;
    witness_.reset();
    challenge_ = random8();
    return answer(CHALLENGE, *challenge_);
  }
  if (r && !r->empty() && !w && !c) {  // external, step 2
    if (!challenge_) return status(sw::CONDITIONS_NOT_SATISFIED);
    auto expected = encrypt(*challenge_);
    challenge_.reset();
    if (!expected || !same(*r, *expected)) {
      management_ = false;
      return status(sw::SECURITY_NOT_SATISFIED);
    }
    management_ = true;
    return Response::ok();
  }
  if (c && c->size() == 8 && r && r->empty() && !w) {  // internal
    auto sealed = encrypt(*c);
    if (!sealed) return status(sw::WRONG_DATA);
    return answer(RESPONSE, *sealed);
  }
  return status(sw::WRONG_DATA);
}

// A slot's private key: { 82 00, 81 input } signs (ECDSA) or runs the raw RSA operation;
// { 82 00, 85 point } is ECDH. The slot's PIN policy decides whether the PIN must be verified
// (once in the session, or just before this use).
Response PivApplet::key_authenticate(const Apdu& a, const std::vector<Element>& in) {
  auto it = keys_.find(a.p2);
  if (it == keys_.end()) return status(sw::FILE_NOT_FOUND);
  SlotKey& k = it->second;
  if (k.algorithm != a.p1) return status(sw::WRONG_DATA);
  const auto r = find_tag(in, RESPONSE), c = find_tag(in, CHALLENGE), e = find_tag(in, EXPONENTIATION);
  const bool rsa = rsa_bits(k.algorithm) != 0;
  const bool sign = c && !e, agree = e && !c && !rsa;
  if (!r || !r->empty() || (!sign && !agree)) return status(sw::WRONG_DATA);

  const std::uint8_t pp = k.pin_policy != pin_policy::DEFAULT ? k.pin_policy : default_pin_policy(a.p2);
  if (pp == pin_policy::ONCE && !pin_verified_) return status(sw::SECURITY_NOT_SATISFIED);
  if (pp == pin_policy::ALWAYS) {
    if (!pin_verified_ || !pin_fresh_) return status(sw::SECURITY_NOT_SATISFIED);
    pin_fresh_ = false;
  }
  std::optional<Bytes> out = agree ? ecdh(k.key.get(), *e)
                             : rsa ? rsa_private(k.key.get(), *c)
                                   : ecdsa_sign(k.key.get(), *c);
  if (!out) return status(sw::WRONG_DATA);
  Response resp = answer(RESPONSE, *out);
  OPENSSL_cleanse(out->data(), out->size());
  return resp;
}

// GENERATE ASYMMETRIC KEY PAIR 00 slot { AC { 80 algorithm [AA pin policy] [BC bio policy] } }
// -> the public key template.
Response PivApplet::generate(const Apdu& a) {
  if (a.p1 != 0x00 || !key_slot(a.p2)) return status(sw::INCORRECT_P1P2);
  if (!management_) return status(sw::SECURITY_NOT_SATISFIED);
  auto outer = parse_tlv(a.data);
  if (!outer || outer->size() != 1 || (*outer)[0].tag != 0xAC) return status(sw::WRONG_DATA);
  auto in = parse_tlv((*outer)[0].value);
  if (!in) return status(sw::WRONG_DATA);
  auto algorithm = find_tag(*in, 0x80);
  const auto pp = policy(*in, 0xAA), bp = policy(*in, 0xBC);
  if (!algorithm || algorithm->size() != 1 || !asymmetric((*algorithm)[0]) || !pp || !bp) return status(sw::WRONG_DATA);
  SlotKey k;
  k.algorithm = (*algorithm)[0];
  k.key = generate_key(k.algorithm);
  k.pin_policy = *pp;
  if (!k.key) return status(0x6F00);
  Bytes pub = public_key_template(k.key.get());
  if (pub.empty()) return status(0x6F00);
  keys_[a.p2] = std::move(k);
  if (*bp)
    bio_policies_[a.p2] = *bp;
  else
    bio_policies_.erase(a.p2);
  return Response::ok(std::move(pub));
}

// The maker's IMPORT KEY algorithm slot { RSA: 01 p, 02 q, 03 dP, 04 dQ, 05 qInv | EC: 06 d }
// [AA pin policy] [BC bio policy].
Response PivApplet::import_key(const Apdu& a) {
  if (!key_slot(a.p2)) return status(sw::INCORRECT_P1P2);
  if (!asymmetric(a.p1)) return status(sw::WRONG_DATA);
  if (!management_) return status(sw::SECURITY_NOT_SATISFIED);
  auto in = parse_tlv(a.data);
  if (!in) return status(sw::WRONG_DATA);
  const auto pp = policy(*in, 0xAA), bp = policy(*in, 0xBC);
  if (!pp || !bp) return status(sw::WRONG_DATA);
  SlotKey k;
  k.algorithm = a.p1;
  k.pin_policy = *pp;
  if (rsa_bits(a.p1)) {
    auto p = find_tag(*in, 0x01), q = find_tag(*in, 0x02), dp = find_tag(*in, 0x03), dq = find_tag(*in, 0x04),
         qi = find_tag(*in, 0x05);
    if (!p || !q || !dp || !dq || !qi) return status(sw::WRONG_DATA);
    k.key = import_rsa(a.p1, *p, *q, *dp, *dq, *qi);
  } else {
    auto d = find_tag(*in, 0x06);
    if (!d) return status(sw::WRONG_DATA);
    k.key = import_ec(a.p1, *d);
  }
  if (!k.key) return status(sw::WRONG_DATA);
  keys_[a.p2] = std::move(k);
  if (*bp)
    bio_policies_[a.p2] = *bp;
  else
    bio_policies_.erase(a.p2);
  return Response::ok();
}

}  // namespace varkel::vkey::piv
