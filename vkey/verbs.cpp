// The control verbs: a table of name, arguments, help and handler. Bus::control looks a
// line's first word up in it; Bus::verbs hands out the names, arguments and help for the
// usage text and the manual page.
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>

#include "vkey/bus.hpp"
#include "vkey/otp/applet.hpp"
#include "vkey/piv/applet.hpp"

namespace varkel::vkey {

// One control line being carried out.
struct ControlCall {
  Bus& bus;
  const std::vector<std::string>& words;  // the verb, then its arguments
  bool ok = false;

  std::string arg(std::size_t i) const { return i < words.size() ? words[i] : std::string(); }
  // The key `id` names (empty: the last plugged); a missing one ends the call.
  std::shared_ptr<Key> need_key(const std::string& id) const {
    auto k = bus.key(id);
    if (!k) throw std::invalid_argument(id.empty() ? "no key is plugged" : "no key " + id);
    return k;
  }
  void changed() { bus.changed(); }
  std::string done(std::string text) {
    ok = true;
    return text;
  }
};

namespace {

using Handler = std::string (*)(ControlCall&);

struct Verb {
  std::string_view name;
  std::string_view args;  // as the usage text spells them; empty: none
  std::string_view help;  // what it does, one sentence
  Handler run;
};

std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02X", v & 0xFF);
  return b;
}
std::string hex4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
  return b;
}

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

std::string spelled(std::string_view name);
std::string usage(std::string_view name) { return "usage: " + spelled(name); }

std::string plug(ControlCall& c) {
  if (c.words.size() != 2) return usage("plug");
  return c.done(c.bus.plug(c.words[1]));
}

std::string unplug(ControlCall& c) {
  if (!c.bus.unplug(c.arg(1))) return "no such key";
  return c.done("unplugged");
}

std::string list(ControlCall& c) {
  std::ostringstream out;
  for (auto& k : c.bus.keys()) {
    auto cfg = k->card().config();
    out << "key " << k->id() << " profile=" << k->profile().name << " pid=" << hex4(k->profile().product_id)
        << " serial=" << k->serial() << " attached=" << (k->attached() ? "yes" : "no")
        << " interfaces=" << hex2(k->interfaces()) << " fido=" << int(cfg.fido_state) << " piv=" << cfg.piv_on
        << " openpgp=" << cfg.openpgp_on << " ndef=" << cfg.ndef_on << " fault=" << fault_text(k->fault())
        << " cancels=" << k->cancels_received();
    if (k->has_reader()) out << " reader=\"" << k->reader_name() << "\"";
    out << "\n";
  }
  for (auto& n : Profile::names()) out << "profile " << n << " " << Profile::named(n)->description << "\n";
  return c.done(out.str());
}

// "apdus [KEY]": one header line per command APDU received; "apdus clear [KEY]" empties the record.
std::string apdus(ControlCall& c) {
  if (c.arg(1) == "clear") {
    if (c.words.size() > 3) return usage("apdus");
    auto k = c.need_key(c.arg(2));
    k->clear_record();
    return c.done("record of " + k->id() + " cleared");
  }
  if (c.words.size() > 2) return usage("apdus");
  std::string out;
  for (auto& l : c.need_key(c.arg(1))->received_apdus()) out += l + "\n";
  return c.done(out);
}

std::string touch(ControlCall& c) {
  fido::TouchMode m;
  if (c.arg(1) == "now")
    m = fido::TouchMode::Now;
  else if (c.arg(1) == "late")
    m = fido::TouchMode::Late;
  else if (c.arg(1) == "never")
    m = fido::TouchMode::Never;
  else
    return usage("touch");
  auto k = c.need_key(c.arg(2));
  if (!k->authenticator()) return "key " + k->id() + " has no authenticator";
  k->set_touch(m);
  return c.done("touch " + c.arg(1));
}

// "fault KIND [KEY] [MS] [PREFIX]": a lone number after KIND is MS, for the last plugged key.
// PREFIX (lost-answer only, after KEY and MS) is hex: the first bytes of the command to lose.
std::string fault(ControlCall& c) {
  auto f = fault_from_text(c.arg(1));
  if (!f) return usage("fault");
  std::string id = c.arg(2);
  int ms = 0;
  if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) {
    ms = std::stoi(id);
    id.clear();
  } else if (!c.arg(3).empty()) {
    if (c.arg(3).find_first_not_of("0123456789") != std::string::npos) return usage("fault");
    ms = std::stoi(c.arg(3));
  }
  if (ms < 0 || ms > 600000) return "MS out of range";
  std::vector<std::uint8_t> prefix;
  if (!c.arg(4).empty()) {
    const std::string& hex = c.arg(4);
    if (*f != Fault::LostAnswer || hex.size() % 2 != 0 ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return usage("fault");
    for (std::size_t i = 0; i < hex.size(); i += 2)
      prefix.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  auto k = c.need_key(id);
  k->set_fault(*f, ms, std::move(prefix));
  return c.done("fault " + fault_text(*f) + " on " + k->id());
}

// Samples: "good" or a status byte (the enrollment feedback codes), comma-separated;
// finger-default also takes "none" (no finger comes: captures time out).
std::optional<std::uint8_t> sample_status(const std::string& t) {
  if (t == "good") return 0;
  std::size_t used = 0;
  unsigned long v = std::stoul(t, &used, 0);
  if (used != t.size() || v > 0xFF) throw std::invalid_argument("bad sample status: " + t);
  return static_cast<std::uint8_t>(v);
}

// finger and finger-default
std::string finger(ControlCall& c) {
  const std::string& verb = c.words[0];
  if (c.arg(1).empty()) return usage("finger") + " / " + spelled("finger-default");
  auto k = c.need_key(c.arg(2));
  auto* a = k->authenticator();
  if (!a || !a->profile().fingerprint) return "key " + k->id() + " has no fingerprint sensor";
  if (verb == "finger-default") {
    a->set_finger_default(c.arg(1) == "none" ? std::nullopt : sample_status(c.arg(1)));
  } else {
    std::vector<std::uint8_t> samples;
    std::stringstream list(c.arg(1));
    for (std::string t; std::getline(list, t, ',');) samples.push_back(*sample_status(t));
    a->queue_finger_samples(std::move(samples));
  }
  return c.done(verb + " " + c.arg(1) + " on " + k->id());
}

// resident RP_ID NAME|- [KEY]: a stored passkey, as a site would make it ("-": a user entity
// without a name). Prints the credential ID.
std::string resident(ControlCall& c) {
  if (c.arg(2).empty()) return usage("resident");
  auto k = c.need_key(c.arg(3));
  auto* a = k->authenticator();
  if (!a) return "key " + k->id() + " has no FIDO2 authenticator";
  const auto id = a->add_resident(c.arg(1), c.arg(2) == "-" ? std::nullopt : std::optional<std::string>(c.arg(2)));
  if (!id) return "the key's credential store is full";
  std::string hex;
  for (std::uint8_t b : *id) hex += hex2(b);
  return c.done(hex);
}

std::string uv_retries(ControlCall& c) {
  if (c.arg(1).empty()) return usage("uv-retries");
  auto k = c.need_key(c.arg(2));
  auto* a = k->authenticator();
  if (!a || !a->profile().fingerprint) return "key " + k->id() + " has no fingerprint sensor";
  std::size_t used = 0;
  const unsigned long n = std::stoul(c.arg(1), &used, 10);
  if (used != c.arg(1).size() || n > fido::Authenticator::MAX_UV_RETRIES)
    return "N must be 0 to " + std::to_string(fido::Authenticator::MAX_UV_RETRIES);
  a->set_uv_retries(static_cast<std::uint8_t>(n));
  return c.done("uv-retries " + c.arg(1) + " on " + k->id());
}

std::string transport(ControlCall& c) {
  if (c.words.size() != 3) return usage("transport");
  auto k = c.need_key(c.words[1]);
  unsigned long mask = std::stoul(c.words[2], nullptr, 16);
  std::uint8_t m = static_cast<std::uint8_t>(mask & k->profile().interfaces & 0x70);
  // 0 is allowed here (not through the key's own command): the key then shows on the
  // USB bus with no interface a channel can use, like a key whose drivers did not bind.
  if (mask > 0xFF || (m == 0 && mask != 0)) return "mask names no interface this key has";
  k->switch_interfaces(m);
  c.changed();
  return c.done("interfaces " + hex2(m));
}

std::string power_cycle(ControlCall& c) {
  auto k = c.need_key(c.arg(1));
  k->power_cycle();
  c.changed();
  return c.done(k->id() + " attached");
}

std::string detach(ControlCall& c) {
  auto k = c.need_key(c.arg(1));
  k->detach();
  c.changed();
  return c.done(k->id() + " detached");
}

std::string attach(ControlCall& c) {
  auto k = c.need_key(c.arg(1));
  k->attach();
  c.changed();
  return c.done(k->id() + " attached");
}

// "otp [KEY]": the OTP applet's slots, credentials (never a key), layout and last calculation.
std::string otp(ControlCall& c) {
  if (c.words.size() > 2) return usage("otp");
  auto k = c.need_key(c.arg(1));
  std::string text;
  const bool has = k->card().with_applet("OTP", [&](Applet& a) {
    if (auto* o = dynamic_cast<otp::OtpApplet*>(&a)) text = o->report();
  });
  if (!has) return "key " + k->id() + " has no OTP applet";
  return c.done(text);
}

// Runs f on the key's PIV applet; false when the key has none.
bool with_piv(Key& k, const std::function<void(piv::PivApplet&)>& f) {
  return k.card().with_applet("PIV", [&](Applet& a) {
    if (auto* p = dynamic_cast<piv::PivApplet*>(&a)) f(*p);
  });
}

// "piv [KEY]": the PIV applet's tries left, cache time and slots on one line (never a secret).
std::string piv_state(ControlCall& c) {
  if (c.words.size() > 2) return usage("piv");
  auto k = c.need_key(c.arg(1));
  std::string text;
  if (!with_piv(*k, [&](piv::PivApplet& p) { text = p.report(); })) return "key " + k->id() + " has no PIV applet";
  return c.done(text);
}

// "piv-retries PIN PUK [KEY]": the tries left of the PIN and the PUK (0: blocked; up to 15).
std::string piv_retries(ControlCall& c) {
  if (c.words.size() < 3 || c.words.size() > 4) return usage("piv-retries");
  auto tries = [&](const std::string& t) -> std::optional<std::uint8_t> {
    if (t.empty() || t.size() > 2 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const int n = std::stoi(t);
    if (n > piv::PivApplet::MAX_TRIES) return std::nullopt;
    return static_cast<std::uint8_t>(n);
  };
  const auto pin = tries(c.arg(1)), puk = tries(c.arg(2));
  if (!pin || !puk) return "PIN and PUK must be 0 to " + std::to_string(piv::PivApplet::MAX_TRIES);
  auto k = c.need_key(c.arg(3));
  if (!with_piv(*k, [&](piv::PivApplet& p) { p.set_retries(*pin, *puk); }))
    return "key " + k->id() + " has no PIV applet";
  return c.done("piv-retries " + c.arg(1) + " " + c.arg(2) + " on " + k->id());
}

std::string ping(ControlCall& c) { return c.done("pong"); }

// In the order the usage text lists them.
constexpr Verb VERBS[] = {
    {"plug", "PROFILE", "A new key of that model arrives; prints its id (k1, k2, ...).", plug},
    {"unplug", "[KEY]", "The key is removed for good.", unplug},
    {"list", "", "One line per key (profile, product ID, serial, states, fault), then one per profile.", list},
    {"apdus", "[clear] [KEY]",
     "The command APDUs the key took in, oldest first, one header line each (never their data); "
     "with clear, empties that record.",
     apdus},
    {"touch", "now|late|never [KEY]", "How the key's button answers a request for a touch.", touch},
    {"fault", "silent|slow|unplug-mid-exchange|truncated|garbage|len0|len1|lost-answer|off [KEY] [MS] [PREFIX]",
     "The key misbehaves on every transport until fault off (slow: answers after MS, default 1500; "
     "lost-answer: the next command, or the next starting with the hex PREFIX, is carried out, then the key "
     "leaves the bus unanswered and comes back after MS, and the fault is off).",
     fault},
    {"finger", "good|STATUS[,...] [KEY]",
     "Fingerprint keys: queues the next captures, each good or a status byte (an enrollment feedback code).", finger},
    {"finger-default", "good|none|STATUS [KEY]",
     "Fingerprint keys: what a capture gives when the queue is empty (none: no finger comes).", finger},
    {"uv-retries", "N [KEY]", "Fingerprint keys: the verification attempts left (0 locks verification).", uv_retries},
    {"resident", "RP_ID NAME|- [KEY]",
     "Stores a passkey as a site would make it (-: a user without a name); prints its credential ID.", resident},
    {"otp", "[KEY]", "The OTP applet's slots, credentials, layout and last calculation (never a key).", otp},
    {"piv", "[KEY]", "The PIV applet's tries left, cache time and slots on one line (never a secret).", piv_state},
    {"piv-retries", "PIN PUK [KEY]", "Sets the tries left of the PIV PIN and PUK (0 blocks it).", piv_retries},
    {"transport", "KEY MASK",
     "The key leaves the bus and comes back presenting MASK (hex: 10 keyboard, 20 FIDO, 40 CCID).", transport},
    {"power-cycle", "[KEY]", "Off the bus and straight back: the key's volatile state is lost.", power_cycle},
    {"detach", "[KEY]", "The key leaves the bus, keeping its state.", detach},
    {"attach", "[KEY]", "A detached key comes back on the bus.", attach},
    {"ping", "", "Answers pong.", ping},
};

const Verb* find_verb(std::string_view name) {
  for (const Verb& v : VERBS)
    if (v.name == name) return &v;
  return nullptr;
}

// A verb with its arguments, as the usage text spells it.
std::string spelled(std::string_view name) {
  const Verb* v = find_verb(name);
  std::string s(name);
  if (v && !v->args.empty()) s += " " + std::string(v->args);
  return s;
}

}  // namespace

std::string Bus::control(const std::string& line, bool& ok) {
  ok = false;
  const auto w = words_of(line);
  if (w.empty()) return "empty command";
  const Verb* v = find_verb(w[0]);
  if (!v) return "unknown verb: " + w[0];
  ControlCall call{*this, w};
  try {
    std::string text = v->run(call);
    ok = call.ok;
    return text;
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::vector<VerbUsage> Bus::verbs() {
  std::vector<VerbUsage> out;
  for (const Verb& v : VERBS) out.push_back({spelled(v.name), std::string(v.help)});
  return out;
}

}  // namespace varkel::vkey
