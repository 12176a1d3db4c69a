#include "vkey/card.hpp"

#include <algorithm>

namespace varkel::vkey {

Card::Card(const Profile& profile, std::array<std::uint8_t, 8> serial)
    : profile_(profile), env_{profile_, config_, serial} {
  isd_ = make_applet("ISD", env_);
  for (const char* n : {"FIDO", "PIV", "OTP", "NDEF", "OPENPGP"}) {
    if (!profile_.has_applet(n)) continue;
    if (auto a = make_applet(n, env_)) applets_.push_back(std::move(a));
  }
}

Card::~Card() = default;

void Card::set_interfaces(std::uint8_t mask) {
  std::lock_guard lk(m_);
  interfaces_ = mask;
}

std::optional<std::uint8_t> Card::take_interface_switch() {
  std::lock_guard lk(m_);
  auto s = switch_;
  switch_.reset();
  return s;
}

void Card::set_u2f(U2fHandler h) {
  std::lock_guard lk(m_);
  u2f_.set(std::move(h));
}

bool Card::is_u2f(const CardSession& s, const Apdu& a) const { return u2f_.takes(s.current, config_, a); }

KeyConfig Card::config() const {
  std::lock_guard lk(m_);
  return config_;
}

void Card::power_cycle() {
  std::lock_guard lk(m_);
  isd_->power_cycle();
  for (auto& a : applets_) a->power_cycle();
}

bool Card::with_applet(std::string_view name, const std::function<void(Applet&)>& f) {
  std::lock_guard lk(m_);
  for (auto& a : applets_) {
    if (a->name() != name) continue;
    f(*a);
    return true;
  }
  return false;
}

bool Card::enabled(const Applet* a) const {
  if (!a) return true;
  auto n = a->name();
  if (n == "FIDO") return config_.fido_state != 0;
  if (n == "PIV") return config_.piv_on;
  if (n == "OPENPGP") return config_.openpgp_on;
  if (n == "NDEF") return config_.ndef_on;
  return true;
}

std::vector<std::uint8_t> Card::transmit(CardSession& s, std::span<const std::uint8_t> command) {
  std::lock_guard lk(m_);
  auto parsed = parse_apdu(command);
  if (!parsed) {
    s.pending.clear();
    return Response::status(sw::WRONG_LENGTH).bytes();
  }
  const Apdu& a = *parsed;

  // GET RESPONSE continues a chained answer.
  if (a.ins == 0xC0 && (a.cla & 0x80) == 0 && !a.has_data_field) {
    if (s.pending.empty()) return Response::status(sw::CONDITIONS_NOT_SATISFIED).bytes();
    std::size_t n = std::min<std::size_t>(a.le.value_or(256), s.pending.size());
    Response r;
    r.data.assign(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(n));
    s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<std::ptrdiff_t>(n));
    if (s.pending.empty())
      r.sw = s.pending_sw;
    else
      r.sw = static_cast<std::uint16_t>(0x6100 | (s.pending.size() > 255 ? 0 : s.pending.size()));
    return r.bytes();
  }
  s.pending.clear();

  Response r;
  if (is_u2f(s, a)) {
    auto raw = u2f_.forward(command);
    // U2F answers go out whole (U2F hosts do not fetch 61xx pieces), except on T=0.
    if (!(s.t0 && a.has_data_field) || raw.size() < 2) return raw;
    r.sw = static_cast<std::uint16_t>(raw[raw.size() - 2] << 8 | raw.back());
    r.data.assign(raw.begin(), raw.end() - 2);
  } else {
    r = dispatch(s, a);
  }

  // A case-2 command whose short Le does not fit the answer: tell the right Le.
  const bool u2f = is_u2f(s, a);
  if (!u2f && profile_.le_correction && r.sw == sw::OK && !a.has_data_field && a.le && !a.extended && *a.le != 256 &&
      r.data.size() != *a.le && r.data.size() < 256) {
    return Response::status(static_cast<std::uint16_t>(0x6C00 | r.data.size())).bytes();
  }
  // Long answers, and case-4 answers on T=0, wait behind 61xx: an answer longer than the
  // command's form can carry (256 bytes short, 65536 extended), and on some models anything
  // longer than their piece.
  std::size_t first = std::min<std::size_t>(r.data.size(), a.extended ? 65536 : 256);
  if (!u2f && profile_.answer_chunk > 0 && r.data.size() > profile_.answer_chunk) first = profile_.answer_chunk;
  if (s.t0 && a.has_data_field && !r.data.empty()) first = 0;
  if (first < r.data.size() && (r.sw == sw::OK)) {
    s.pending.assign(r.data.begin() + static_cast<std::ptrdiff_t>(first), r.data.end());
    s.pending_sw = r.sw;
    r.data.resize(first);
    r.sw = static_cast<std::uint16_t>(0x6100 | (s.pending.size() > 255 ? 0 : s.pending.size()));
  }
  return r.bytes();
}

Response Card::dispatch(CardSession& s, const Apdu& a) {
  if (a.ins == 0xA4 && a.p1 == 0x04 && (a.cla & 0x80) == 0) return select(s, a);
  if (a.ins == 0xE1) return configure(s, a);
  // INS E3 with data is the PIV applet's key import; without, the key's identity.
  if (a.ins == 0xE3 && !(a.has_data_field && s.current && s.current->name() == "PIV")) return identity(a);
  Applet* cur = s.current ? s.current : isd_.get();
  if (!enabled(cur)) return Response::status(sw::CONDITIONS_NOT_SATISFIED);
  return cur->process(a);
}

Response Card::select(CardSession& s, const Apdu& a) {
  if (a.p2 != 0x00 && a.p2 != 0x0C) return Response::status(sw::INCORRECT_P1P2);
  if (a.data.empty()) {  // no AID: the card manager
    s.current = nullptr;
    return isd_->select(a);
  }
  auto starts = [&](const std::vector<std::uint8_t>& full) {
    return a.data.size() <= full.size() && std::equal(a.data.begin(), a.data.end(), full.begin());
  };
  if (a.data.size() >= 5) {
    for (auto& ap : applets_) {
      if (!starts(ap->aid())) continue;
      Response r = ap->select(a);
      if (r.sw == sw::OK || (r.sw >> 8) == 0x61) s.current = ap.get();
      return r;
    }
    if (starts(isd_->aid())) {
      s.current = nullptr;
      return isd_->select(a);
    }
  }
  return Response::status(sw::FILE_NOT_FOUND);
}

// INS 0xE1: P1 names the target (0x00 the current applet, 0x01 PIV, 0x02 OpenPGP,
// 0x03 NDEF, 0xFF the USB interfaces); P2 0xCB reads, 0xDB writes one byte; the
// interface switch is P1 0xFF P2 0x00 with the mask.
Response Card::configure(CardSession& s, const Apdu& a) {
  if (!profile_.config_instruction) return Response::status(sw::INS_NOT_SUPPORTED);
  if (a.p1 == 0xFF) {
    if (a.p2 == 0xCB) return Response::ok({interfaces_});
    if (a.p2 != 0x00) return Response::status(sw::INCORRECT_P1P2);
    if (a.data.size() != 1) return Response::status(sw::WRONG_LENGTH);
    std::uint8_t mask = a.data[0];
    if (mask & 0x0F) return Response::status(sw::WRONG_DATA);
    std::uint8_t effective = mask & profile_.interfaces & 0x70;
    // A key never switches off every interface it has: it could not be reached again.
    if (effective == 0) return Response::status(sw::WRONG_DATA);
    switch_ = effective;
    return Response::ok();
  }
  std::string_view target;
  switch (a.p1) {
    case 0x00:
      target = s.current ? s.current->name() : std::string_view("ISD");
      break;
    case 0x01:
      target = "PIV";
      break;
    case 0x02:
      target = "OPENPGP";
      break;
    case 0x03:
      target = "NDEF";
      break;
    default:
      return Response::status(sw::INCORRECT_P1P2);
  }
  if (target == "ISD" || target == "OTP") return Response::status(sw::INCORRECT_P1P2);
  if (!profile_.has_applet(target)) return Response::status(sw::REF_NOT_FOUND);
  std::uint8_t* fido = target == "FIDO" ? &config_.fido_state : nullptr;
  bool* flag = target == "PIV"       ? &config_.piv_on
               : target == "OPENPGP" ? &config_.openpgp_on
               : target == "NDEF"    ? &config_.ndef_on
                                     : nullptr;
  if (a.p2 == 0xCB) {
    if (a.has_data_field) return Response::status(sw::WRONG_LENGTH);
    return Response::ok({fido ? *fido : static_cast<std::uint8_t>(*flag ? 1 : 0)});
  }
  if (a.p2 == 0xDB) {
    if (a.data.size() != 1) return Response::status(sw::WRONG_LENGTH);
    std::uint8_t v = a.data[0];
    if (fido) {
      if (v > 3) return Response::status(sw::WRONG_DATA);
      *fido = v;
    } else {
      if (v > 1) return Response::status(sw::WRONG_DATA);
      *flag = v == 1;
    }
    return Response::ok();
  }
  return Response::status(sw::INCORRECT_P1P2);
}

// INS 0xE3: P1 0x00 firmware version (3 bytes), P1 0x03 serial number (8 bytes).
Response Card::identity(const Apdu& a) {
  if (!profile_.identity_instruction) return Response::status(sw::INS_NOT_SUPPORTED);
  if (a.p2 != 0x00) return Response::status(sw::INCORRECT_P1P2);
  if (a.p1 == 0x00) {
    auto& v = profile_.version;
    return Response::ok({v[0], v[1], v[2]});
  }
  if (a.p1 == 0x03) return Response::ok({env_.serial.begin(), env_.serial.end()});
  return Response::status(sw::INCORRECT_P1P2);
}

}  // namespace varkel::vkey
