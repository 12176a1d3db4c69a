// The applet's state as the `piv` control verb prints it: never a PIN, a PUK or a key.
#include <cstdio>

#include "vkey/piv/applet.hpp"
#include "vkey/piv/keys.hpp"

namespace varkel::vkey::piv {

namespace {

const char* pin_policy_name(std::uint8_t p) {
  static const char* const NAMES[] = {"DEFAULT", "NEVER", "ONCE", "ALWAYS"};
  return p < 4 ? NAMES[p] : "?";
}

const char* bio_policy_name(std::uint8_t p) {
  static const char* const NAMES[] = {"DEFAULT", "NEVER", "ALWAYS", "CACHED"};
  return p < 4 ? NAMES[p] : "?";
}

}  // namespace

// "pin=3 puk=3 cache=0 9A:alg=RSA2048,pin=ONCE,bio=DEFAULT,cert=yes ..." for each slot holding a
// key, a fingerprint policy or a certificate object; pin= is the policy in force.
std::string PivApplet::report() const {
  std::string out = "pin=" + std::to_string(pin_tries_) + " puk=" + std::to_string(puk_tries_) +
                    " cache=" + std::to_string(cache_time_);
  std::vector<std::uint8_t> slots = {0x9A, 0x9C, 0x9D, 0x9E};
  for (std::uint8_t s = 0x82; s <= 0x95; ++s) slots.push_back(s);
  slots.push_back(0xF9);
  for (std::uint8_t s : slots) {
    auto key = keys_.find(s);
    auto bio = bio_policies_.find(s);
    const bool cert = objects_.count(certificate_object(s)) != 0;
    if (key == keys_.end() && bio == bio_policies_.end() && !cert) continue;
    std::uint8_t pp = default_pin_policy(s);
    if (key != keys_.end() && key->second.pin_policy != pin_policy::DEFAULT) pp = key->second.pin_policy;
    char head[8];
    std::snprintf(head, sizeof head, " %02X:", s);
    out += head;
    out += "alg=" + (key == keys_.end() ? std::string("-") : algorithm_name(key->second.algorithm));
    out += std::string(",pin=") + pin_policy_name(pp);
    out += std::string(",bio=") + bio_policy_name(bio == bio_policies_.end() ? 0 : bio->second);
    out += std::string(",cert=") + (cert ? "yes" : "no");
  }
  return out;
}

}  // namespace varkel::vkey::piv
