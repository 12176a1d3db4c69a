// The applet's state as the `otp` control verb prints it. Secrets never appear.
#include <cstdio>
#include <sstream>

#include "vkey/otp/applet.hpp"
#include "vkey/otp/layouts.hpp"

namespace varkel::vkey::otp {

namespace {

const char* type_name(std::uint8_t t) {
  switch (t) {
    case TYPE_HOTP:
      return "HOTP";
    case TYPE_TOTP:
      return "TOTP";
    case TYPE_STATIC_PASSWORD:
      return "STATIC_PASSWORD";
    default:
      return "CHALLENGE_RESPONSE";
  }
}

// A name as sent, last on its line: control bytes and the backslash escaped.
std::string shown(const std::string& name) {
  std::string out;
  for (unsigned char ch : name) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch < 0x20 || ch == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", ch);
      out += b;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

std::string hex(const std::vector<std::uint8_t>& b) {
  std::string out;
  char h[3];
  for (auto x : b) {
    std::snprintf(h, sizeof h, "%02X", x);
    out += h;
  }
  return out;
}

}  // namespace

// slot N active=NAME|-            per slot (0, 1, 240)
// credential slot=N type=T hash=H digits=D keydown=0|1 counter=C name=NAME
// layout EN|FR|custom length=BYTES
// calc slot=N type=T challenge=HEX [step=T (TOTP) | counter=C (HOTP)] name=NAME   after a calculation
std::string OtpApplet::report() const {
  std::ostringstream out;
  for (const auto& [n, s] : slots_)
    out << "slot " << int(n) << " active=" << (s.active ? shown(*s.active) : "-") << "\n";
  for (const auto& [n, s] : slots_) {
    for (const Credential& c : s.credentials) {
      out << "credential slot=" << int(n) << " type=" << type_name(c.type)
          << " hash=" << (c.hash == 2 ? "SHA256" : "SHA1") << " digits=" << int(c.digits)
          << " keydown=" << (c.keydown ? 1 : 0) << " counter=" << c.counter << " name=" << shown(c.name) << "\n";
    }
  }
  out << "layout "
      << (layout_ == english_layout()  ? "EN"
          : layout_ == french_layout() ? "FR"
                                       : "custom")
      << " length=" << layout_.size() << "\n";
  if (last_) {
    out << "calc slot=" << int(last_->slot) << " type=" << type_name(last_->type)
        << " challenge=" << hex(last_->challenge);
    if (last_->type == TYPE_TOTP) {
      std::uint64_t t = 0;
      for (auto b : last_->challenge) t = t << 8 | b;
      out << " step=" << t;
    } else if (last_->type == TYPE_HOTP) {
      out << " counter=" << last_->counter;
    }
    out << " name=" << shown(last_->name) << "\n";
  }
  return out.str();
}

}  // namespace varkel::vkey::otp
