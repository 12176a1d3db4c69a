#pragma once
// CTAP1/U2F through the card layer, on behalf of the FIDO applet: commands INS 01
// (register), 02 (authenticate) and 03 (version) with CLA 00 go to the
// authenticator while no applet, or the FIDO applet, is selected and the FIDO state
// includes U2F (1 or 3). The applet itself is in fido.cpp.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "vkey/applets/applet.hpp"

namespace varkel::vkey {

class U2fRoute {
 public:
  // Raw APDU in, data + SW out.
  using Handler = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>)>;

  void set(Handler h) { handler_ = std::move(h); }
  // Whether the command goes to the authenticator (never without a handler).
  bool takes(const Applet* current, const KeyConfig& config, const Apdu& apdu) const;
  std::vector<std::uint8_t> forward(std::span<const std::uint8_t> command) const { return handler_(command); }

 private:
  Handler handler_;
};

}  // namespace varkel::vkey
