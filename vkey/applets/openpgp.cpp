// OpenPGP card: SELECT, and GET DATA 4F (the application identifier).
#include "vkey/applets/builtin.hpp"

namespace varkel::vkey {

namespace {

class OpenPgpApplet final : public Applet {
 public:
  std::string_view name() const override { return "OPENPGP"; }
  std::vector<std::uint8_t> aid() const override { return aid::openpgp(); }
  Response select(const Apdu&) override { return Response::ok(); }
  Response process(const Apdu& apdu) override {
    if (apdu.ins == 0xCA && apdu.p1 == 0x00 && apdu.p2 == 0x4F) return Response::ok(aid::openpgp());
    return Response::status(sw::INS_NOT_SUPPORTED);
  }
};

}  // namespace

std::unique_ptr<Applet> make_openpgp_applet() { return std::make_unique<OpenPgpApplet>(); }

}  // namespace varkel::vkey
