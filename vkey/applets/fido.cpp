// The FIDO applet (SELECT and U2F VERSION answer "U2F_V2"; the rest of U2F goes to
// the authenticator through U2fRoute), and the route itself.
#include "vkey/applets/fido.hpp"

#include "vkey/applets/builtin.hpp"

namespace varkel::vkey {

namespace {

class FidoApplet final : public Applet {
 public:
  std::string_view name() const override { return "FIDO"; }
  std::vector<std::uint8_t> aid() const override { return aid::fido(); }
  Response select(const Apdu&) override { return Response::ok({'U', '2', 'F', '_', 'V', '2'}); }
  Response process(const Apdu& apdu) override {
    if (apdu.ins == 0x03) return Response::ok({'U', '2', 'F', '_', 'V', '2'});  // U2F VERSION
    return Response::status(sw::INS_NOT_SUPPORTED);
  }
};

}  // namespace

std::unique_ptr<Applet> make_fido_applet() { return std::make_unique<FidoApplet>(); }

bool U2fRoute::takes(const Applet* current, const KeyConfig& config, const Apdu& apdu) const {
  if (!handler_ || apdu.cla != 0x00 || apdu.ins < 0x01 || apdu.ins > 0x03) return false;
  if (current && current->name() != "FIDO") return false;
  return config.fido_state == 1 || config.fido_state == 3;
}

}  // namespace varkel::vkey
