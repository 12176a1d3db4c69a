// The PIV applet: dispatch and command chaining, the PIN and the PUK, the reset, the data objects
// and the maker's instructions. GENERAL AUTHENTICATE, key generation and import are in keys_cmds.cpp.
// Refusals: a CLA other than 00 or 10 6E00, an unknown INS 6D00, a bad P1/P2 6A86, an unknown key
// reference 6A88, a data field of the wrong length 6700, malformed data 6A80, a missing object 6A82,
// a PIN or management key not presented 6982, a reset while the PIN or the PUK can still be used 6985.
#include "vkey/piv/applet.hpp"

#include <openssl/crypto.h>

#include "vkey/applets/builtin.hpp"
#include "vkey/piv/keys.hpp"
#include "vkey/piv/objects.hpp"

namespace varkel::vkey {

std::unique_ptr<Applet> make_piv_applet(KeyEnv& env) { return std::make_unique<piv::PivApplet>(env); }

namespace piv {

namespace {

constexpr std::uint16_t VERIFY_FAIL = 0x63C0;  // | tries left
constexpr std::uint8_t REF_PIN = 0x80, REF_PUK = 0x81;

Response status(std::uint16_t s) { return Response::status(s); }

SecretBytes padded(const std::string& text) {
  Bytes b(text.begin(), text.end());
  b.resize(8, 0xFF);
  return SecretBytes(std::move(b));
}

// A PIN or PUK as the card keeps it: 6 to 8 bytes, then 0xFF up to 8.
bool well_formed(View v) {
  std::size_t n = 0;
  while (n < v.size() && v[n] != 0xFF) ++n;
  for (std::size_t i = n; i < v.size(); ++i)
    if (v[i] != 0xFF) return false;
  return v.size() == 8 && n >= 6;
}

}  // namespace

PivApplet::PivApplet(KeyEnv& env) : env_(env) { factory(); }

bool PivApplet::key_slot(std::uint8_t s) {
  return s == 0x9A || s == 0x9C || s == 0x9D || s == 0x9E || (s >= 0x82 && s <= 0x95) || s == 0xF9;
}

std::uint32_t PivApplet::certificate_object(std::uint8_t s) {
  switch (s) {
    case 0x9A:
      return 0x5FC105;
    case 0x9C:
      return 0x5FC10A;
    case 0x9D:
      return 0x5FC10B;
    case 0x9E:
      return 0x5FC101;
    case 0xF9:
      return 0x5FFF01;
    default:
      return s >= 0x82 && s <= 0x95 ? 0x5FC10Du + (s - 0x82u) : 0;
  }
}

std::uint8_t PivApplet::default_pin_policy(std::uint8_t s) {
  if (s == 0x9E) return pin_policy::NEVER;
  if (s == 0x9C) return pin_policy::ALWAYS;
  return pin_policy::ONCE;
}

void PivApplet::factory() {
  const PivFactory& f = env_.profile.piv;
  pin_ = padded(f.pin);
  puk_ = padded(f.puk);
  management_key_ = SecretBytes(Bytes(f.management_key.begin(), f.management_key.end()));
  pin_tries_ = pin_max_ = f.pin_retries;
  puk_tries_ = puk_max_ = f.puk_retries;
  keys_.clear();
  bio_policies_.clear();
  objects_.clear();
  objects_[0x5FC102] = factory_chuid(env_.serial);
  objects_[0x5FC107] = factory_ccc(env_.serial);
  objects_[OBJ_DISCOVERY] = factory_discovery();
  cache_time_ = 0;
}

void PivApplet::forget_session() {
  pin_verified_ = pin_fresh_ = management_ = false;
  witness_.reset();
  challenge_.reset();
  chain_.reset();
}

void PivApplet::power_cycle() { forget_session(); }

void PivApplet::set_retries(std::uint8_t pin, std::uint8_t puk) {
  pin_tries_ = std::min(pin, MAX_TRIES);
  puk_tries_ = std::min(puk, MAX_TRIES);
  if (pin_tries_ > 0) pin_max_ = pin_tries_;
  if (puk_tries_ > 0) puk_max_ = puk_tries_;
  if (pin_tries_ == 0) pin_verified_ = pin_fresh_ = false;
}

Response PivApplet::select(const Apdu&) {
  forget_session();
  // Application property template: 61 { 4F PIX, 79 { 4F RID } }
  return Response::ok({0x61, 0x11, 0x4F, 0x06, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x79, 0x07, 0x4F, 0x05, 0xA0, 0x00,
                       0x00, 0x03, 0x08});
}

// Chained parts (CLA 10) of one command are gathered until its last part (CLA 00) comes; a part of
// another command starts over.
Response PivApplet::process(const Apdu& a) {
  if ((a.cla & ~0x10) != 0) {
    chain_.reset();
    return status(sw::CLA_NOT_SUPPORTED);
  }
  if (a.cla & 0x10) {
    if (!chain_ || chain_->ins != a.ins || chain_->p1 != a.p1 || chain_->p2 != a.p2) {
      chain_.emplace(Chain{a.ins, a.p1, a.p2, SecretBytes()});
    }
    if (chain_->data.size() + a.data.size() > MAX_CHAIN) {
      chain_.reset();
      return status(sw::WRONG_LENGTH);
    }
    chain_->data.append(a.data);
    return Response::ok();
  }
  if (!chain_) return dispatch(a);
  const bool same = chain_->ins == a.ins && chain_->p1 == a.p1 && chain_->p2 == a.p2;
  if (!same) {
    chain_.reset();
    return dispatch(a);
  }
  Apdu whole = a;
  whole.data = chain_->data.bytes();
  whole.data.insert(whole.data.end(), a.data.begin(), a.data.end());
  whole.has_data_field = true;
  chain_.reset();
  Response r = dispatch(whole);
  if (!whole.data.empty()) OPENSSL_cleanse(whole.data.data(), whole.data.size());
  return r;
}

Response PivApplet::dispatch(const Apdu& a) {
  switch (a.ins) {
    case 0x20:
      return verify(a);
    case 0x24:
      return change_reference(a);
    case 0x2C:
      return reset_retry_counter(a);
    case 0x47:
      return generate(a);
    case 0x87:
      return authenticate(a);
    case 0xCB:
      return get_data(a);
    case 0xCF:
      return set_management_key(a);
    case 0xDB:
      return put_data(a);
    case 0xE3:
      return import_key(a);
    case 0xEB:
      return set_cache_time(a);
    case 0xED:
      return set_bio_policy(a);
    case 0xFC:
      return reset(a);
    case 0xFD:
      return has_fingerprint(a);
    default:
      return status(sw::INS_NOT_SUPPORTED);
  }
}

Response PivApplet::check_reference(SecretBytes& stored, std::uint8_t& tries, std::uint8_t max, View given) {
  if (tries == 0) return status(VERIFY_FAIL);
  if (given.size() == stored.size() && CRYPTO_memcmp(given.data(), stored.bytes().data(), given.size()) == 0) {
    tries = max;
    return Response::ok();
  }
  --tries;
  return status(static_cast<std::uint16_t>(VERIFY_FAIL | tries));
}

// VERIFY: P2 80 the PIN, 81 the PUK. Without data it tells whether the PIN is verified (9000) or
// how many tries are left; P1 FF without data forgets a verified PIN.
Response PivApplet::verify(const Apdu& a) {
  if (a.p1 == 0xFF) {
    if (a.p2 != REF_PIN) return status(sw::INCORRECT_P1P2);
    if (!a.data.empty()) return status(sw::WRONG_LENGTH);
    pin_verified_ = pin_fresh_ = false;
    return Response::ok();
  }
  if (a.p1 != 0x00) return status(sw::INCORRECT_P1P2);
  if (a.p2 != REF_PIN && a.p2 != REF_PUK) return status(sw::REF_NOT_FOUND);
  const bool pin = a.p2 == REF_PIN;
  std::uint8_t& tries = pin ? pin_tries_ : puk_tries_;
  if (a.data.empty()) {
    if (pin && pin_verified_ && tries > 0) return Response::ok();
    return status(static_cast<std::uint16_t>(VERIFY_FAIL | tries));
  }
  if (a.data.size() != 8) return status(sw::WRONG_LENGTH);
  Response r = check_reference(pin ? pin_ : puk_, tries, pin ? pin_max_ : puk_max_, a.data);
  if (pin) pin_verified_ = pin_fresh_ = r.sw == sw::OK;
  return r;
}

// CHANGE REFERENCE DATA: the current value and the new one, 8 bytes each.
Response PivApplet::change_reference(const Apdu& a) {
  if (a.p1 != 0x00) return status(sw::INCORRECT_P1P2);
  if (a.p2 != REF_PIN && a.p2 != REF_PUK) return status(sw::REF_NOT_FOUND);
  if (a.data.size() != 16) return status(sw::WRONG_LENGTH);
  const View old_value = View(a.data).first(8), new_value = View(a.data).subspan(8);
  if (!well_formed(new_value)) return status(sw::WRONG_DATA);
  const bool pin = a.p2 == REF_PIN;
  SecretBytes& stored = pin ? pin_ : puk_;
  Response r = check_reference(stored, pin ? pin_tries_ : puk_tries_, pin ? pin_max_ : puk_max_, old_value);
  if (r.sw == sw::OK) stored = SecretBytes(Bytes(new_value.begin(), new_value.end()));
  if (pin) pin_verified_ = pin_fresh_ = r.sw == sw::OK;
  return r;
}

// RESET RETRY COUNTER: the PUK and a new PIN, 8 bytes each; the PIN's counter starts again.
Response PivApplet::reset_retry_counter(const Apdu& a) {
  if (a.p1 != 0x00) return status(sw::INCORRECT_P1P2);
  if (a.p2 != REF_PIN) return status(sw::REF_NOT_FOUND);
  if (a.data.size() != 16) return status(sw::WRONG_LENGTH);
  const View puk = View(a.data).first(8), new_pin = View(a.data).subspan(8);
  if (!well_formed(new_pin)) return status(sw::WRONG_DATA);
  Response r = check_reference(puk_, puk_tries_, puk_max_, puk);
  if (r.sw != sw::OK) return r;
  pin_ = SecretBytes(Bytes(new_pin.begin(), new_pin.end()));
  pin_tries_ = pin_max_;
  pin_verified_ = pin_fresh_ = false;
  return r;
}

// The maker's RESET: only once both the PIN and the PUK are blocked.
Response PivApplet::reset(const Apdu& a) {
  if (a.p1 != 0x00 || a.p2 != 0x00) return status(sw::INCORRECT_P1P2);
  if (pin_tries_ != 0 || puk_tries_ != 0) return status(sw::CONDITIONS_NOT_SATISFIED);
  factory();
  forget_session();
  return Response::ok();
}

namespace {

// The object identifier of GET DATA and PUT DATA: 5C with one to three bytes.
std::optional<std::uint32_t> object_id(View v) {
  if (v.empty() || v.size() > 3) return std::nullopt;
  std::uint32_t id = 0;
  for (std::uint8_t b : v) id = id << 8 | b;
  return id;
}

}  // namespace

// GET DATA 3F FF { 5C id } -> 53 { content } (the discovery object: 7E { content }).
Response PivApplet::get_data(const Apdu& a) {
  if (a.p1 != 0x3F || a.p2 != 0xFF) return status(sw::INCORRECT_P1P2);
  auto in = parse_tlv(a.data);
  if (!in || in->size() != 1 || (*in)[0].tag != 0x5C) return status(sw::WRONG_DATA);
  auto id = object_id((*in)[0].value);
  if (!id) return status(sw::WRONG_DATA);
  if (!known_object(*id)) return status(sw::FILE_NOT_FOUND);
  if (object_needs_pin(*id) && !pin_verified_) return status(sw::SECURITY_NOT_SATISFIED);
  auto it = objects_.find(*id);
  if (it == objects_.end()) return status(sw::FILE_NOT_FOUND);
  return Response::ok(tlv(*id == OBJ_DISCOVERY ? OBJ_DISCOVERY : 0x53, it->second));
}

// PUT DATA 3F FF { 5C id, 53 content } (the discovery object: 7E content); empty content deletes.
Response PivApplet::put_data(const Apdu& a) {
  if (a.p1 != 0x3F || a.p2 != 0xFF) return status(sw::INCORRECT_P1P2);
  if (!management_) return status(sw::SECURITY_NOT_SATISFIED);
  auto in = parse_tlv(a.data);
  if (!in || in->size() != 2 || (*in)[0].tag != 0x5C) return status(sw::WRONG_DATA);
  auto id = object_id((*in)[0].value);
  if (!id || !known_object(*id)) return status(sw::WRONG_DATA);
  const Element& content = (*in)[1];
  if (content.tag != 0x53 && !(content.tag == OBJ_DISCOVERY && *id == OBJ_DISCOVERY)) return status(sw::WRONG_DATA);
  if (content.value.size() > MAX_OBJECT) return status(0x6A84);  // not enough memory
  if (content.value.empty())
    objects_.erase(*id);
  else
    objects_[*id] = Bytes(content.value.begin(), content.value.end());
  return Response::ok();
}

// SET MANAGEMENT KEY FF FF (or FF FE) { 03 9B 18 key }.
Response PivApplet::set_management_key(const Apdu& a) {
  if (a.p1 != 0xFF || (a.p2 != 0xFF && a.p2 != 0xFE)) return status(sw::INCORRECT_P1P2);
  if (!management_) return status(sw::SECURITY_NOT_SATISFIED);
  if (a.data.size() != 27) return status(sw::WRONG_LENGTH);
  if (a.data[0] != alg::TDES || a.data[1] != 0x9B || a.data[2] != 24) return status(sw::WRONG_DATA);
  management_key_ = SecretBytes(Bytes(a.data.begin() + 3, a.data.end()));
  return Response::ok();
}

// The maker's fingerprint policy of a slot: 00 ED 00 slot { BC 01 policy }, policy 0 to 3.
Response PivApplet::set_bio_policy(const Apdu& a) {
  if (a.p1 != 0x00 || !key_slot(a.p2)) return status(sw::INCORRECT_P1P2);
  if (a.data.size() != 3 || a.data[0] != 0xBC || a.data[1] != 0x01 || a.data[2] > 3) return status(sw::WRONG_DATA);
  if (a.data[2] == 0)
    bio_policies_.erase(a.p2);
  else
    bio_policies_[a.p2] = a.data[2];
  return Response::ok();
}

// The maker's fingerprint cache time: 00 EB 00 t.
Response PivApplet::set_cache_time(const Apdu& a) {
  if (a.p1 != 0x00) return status(sw::INCORRECT_P1P2);
  if (!a.data.empty()) return status(sw::WRONG_LENGTH);
  cache_time_ = a.p2;
  return Response::ok();
}

// The maker's query 00 FD 00 84: one byte, 01 with fingerprints enrolled, else 00.
Response PivApplet::has_fingerprint(const Apdu& a) {
  if (a.p1 != 0x00 || a.p2 != 0x84) return status(sw::INCORRECT_P1P2);
  if (!a.data.empty()) return status(sw::WRONG_LENGTH);
  const bool enrolled = fingerprints_ && fingerprints_();
  return Response::ok({static_cast<std::uint8_t>(enrolled ? 1 : 0)});
}

}  // namespace piv
}  // namespace varkel::vkey
