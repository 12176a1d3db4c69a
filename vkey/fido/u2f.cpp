// CTAP1/U2F: VERSION, REGISTER and AUTHENTICATE over raw ISO 7816-4 APDUs, with a
// self-signed attestation certificate made on first use.
#include <algorithm>

#include "vkey/fido/state.hpp"

namespace varkel::vkey::fido {

namespace {

constexpr uint16_t SW_OK = 0x9000, SW_WRONG_LENGTH = 0x6700, SW_CONDITIONS = 0x6985, SW_WRONG_DATA = 0x6A80,
                   SW_INS = 0x6D00, SW_CLA = 0x6E00;

Bytes sw(uint16_t w, Bytes data = {}) {
  data.push_back(static_cast<uint8_t>(w >> 8));
  data.push_back(static_cast<uint8_t>(w));
  return data;
}

// The command's data: nothing, Le only, or Lc + data [+ Le], in short or extended form.
// nullopt when the lengths do not add up.
std::optional<std::span<const uint8_t>> command_data(std::span<const uint8_t> apdu) {
  std::span<const uint8_t> data;
  const auto rest = apdu.subspan(4);
  if (rest.size() == 1 || (rest.size() == 3 && rest[0] == 0)) {
    // Le only
  } else if (!rest.empty() && rest[0] == 0 && rest.size() >= 3) {
    const size_t lc = size_t(rest[1]) << 8 | rest[2];
    if (lc == 0 || (rest.size() != 3 + lc && rest.size() != 5 + lc)) return std::nullopt;
    data = rest.subspan(3, lc);
  } else if (!rest.empty()) {
    const size_t lc = rest[0];
    if (rest.size() != 1 + lc && rest.size() != 2 + lc) return std::nullopt;
    data = rest.subspan(1, lc);
  }
  return data;
}

}  // namespace

// U2F asks for presence without waiting: each refused check answers 6985 and the
// host repeats the request. A late touch arrives late_touch after the first refusal.
bool Authenticator::State::u2f_user_present() {
  const TouchMode mode = touch.load();
  if (mode == TouchMode::Now) {
    u2f_waiting_since.reset();
    return true;
  }
  const auto t = SteadyClock::now();
  if (!u2f_waiting_since) u2f_waiting_since = t;
  if (mode == TouchMode::Late && t - *u2f_waiting_since >= timing.late_touch) {
    u2f_waiting_since.reset();
    return true;
  }
  return false;
}

Bytes Authenticator::State::u2f(std::span<const uint8_t> apdu) {
  if (apdu.size() < 4) return sw(SW_WRONG_LENGTH);
  if (apdu[0] != 0x00) return sw(SW_CLA);
  const uint8_t ins = apdu[1], p1 = apdu[2];
  const auto data = command_data(apdu);
  if (!data) return sw(SW_WRONG_LENGTH);
  switch (ins) {
    case 0x03:  // VERSION
      if (!data->empty()) return sw(SW_WRONG_LENGTH);
      return sw(SW_OK, Bytes{'U', '2', 'F', '_', 'V', '2'});
    case 0x01:
      return u2f_register(*data);
    case 0x02:
      return u2f_authenticate(p1, *data);
    default:
      return sw(SW_INS);
  }
}

// REGISTER: challenge (32) || application (32).
Bytes Authenticator::State::u2f_register(std::span<const uint8_t> data) {
  if (data.size() != 64) return sw(SW_WRONG_LENGTH);
  if (!u2f_user_present()) return sw(SW_CONDITIONS);
  const auto challenge = data.first(32);
  const Bytes app(data.begin() + 32, data.end());
  if (!u2f_attestation_key) {
    u2f_attestation_key = EcKey::generate();
    u2f_attestation_cert = u2f_attestation_key->self_signed_certificate("VQ Virtual FIDO Attestation");
  }
  Credential c{random_bytes(64), "", app, Value::map(), Value::map(), {}, EcKey::generate(), false, ++serial, 1};
  const auto x = c.key.x(), y = c.key.y();
  Bytes pub{0x04};
  pub.insert(pub.end(), x.begin(), x.end());
  pub.insert(pub.end(), y.begin(), y.end());
  Bytes to_sign{0x00};
  to_sign.insert(to_sign.end(), app.begin(), app.end());
  to_sign.insert(to_sign.end(), challenge.begin(), challenge.end());
  to_sign.insert(to_sign.end(), c.id.begin(), c.id.end());
  to_sign.insert(to_sign.end(), pub.begin(), pub.end());
  Bytes out{0x05};
  out.insert(out.end(), pub.begin(), pub.end());
  out.push_back(static_cast<uint8_t>(c.id.size()));
  out.insert(out.end(), c.id.begin(), c.id.end());
  out.insert(out.end(), u2f_attestation_cert.begin(), u2f_attestation_cert.end());
  Bytes sig = u2f_attestation_key->sign(to_sign);
  out.insert(out.end(), sig.begin(), sig.end());
  drop_oldest_non_resident();
  creds.push_back(std::move(c));
  return sw(SW_OK, std::move(out));
}

// AUTHENTICATE: challenge (32) || application (32) || L || key handle (L).
// P1 03 signs after a touch, 08 without one, 07 only checks that the handle is ours.
Bytes Authenticator::State::u2f_authenticate(uint8_t p1, std::span<const uint8_t> data) {
  if (p1 != 0x03 && p1 != 0x07 && p1 != 0x08) return sw(SW_WRONG_DATA);
  if (data.size() < 65 || data.size() != 65 + size_t(data[64])) return sw(SW_WRONG_LENGTH);
  const auto challenge = data.first(32);
  const Bytes app(data.begin() + 32, data.begin() + 64);
  const Bytes handle(data.begin() + 65, data.end());
  Credential* c = nullptr;
  for (Credential& x : creds)
    if (x.id == handle && x.rp_id_hash == app && x.protect < 2) c = &x;
  if (!c) return sw(SW_WRONG_DATA);
  if (p1 == 0x07) return sw(SW_CONDITIONS);  // check-only: the handle is ours
  uint8_t flags = 0;
  if (p1 == 0x03) {
    if (!u2f_user_present()) return sw(SW_CONDITIONS);
    flags = FLAG_UP;
  }
  Bytes out{flags};
  put_be32(out, ++sign_count);
  Bytes to_sign(app);
  to_sign.insert(to_sign.end(), out.begin(), out.end());
  to_sign.insert(to_sign.end(), challenge.begin(), challenge.end());
  Bytes sig = c->key.sign(to_sign);
  out.insert(out.end(), sig.begin(), sig.end());
  return sw(SW_OK, std::move(out));
}

}  // namespace varkel::vkey::fido
