// PIV, select-level: SELECT answers the application property template; the data
// objects are not there yet. The full applet will live in vkey/piv/.
#include "vkey/applets/builtin.hpp"

namespace varkel::vkey {

namespace {

class PivApplet final : public Applet {
 public:
  std::string_view name() const override { return "PIV"; }
  std::vector<std::uint8_t> aid() const override { return aid::piv(); }
  Response select(const Apdu&) override {
    // Application property template: 61 { 4F PIX, 79 { 4F RID } }
    return Response::ok({0x61, 0x11, 0x4F, 0x06, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x79, 0x07, 0x4F, 0x05, 0xA0, 0x00,
                         0x00, 0x03, 0x08});
  }
  Response process(const Apdu& apdu) override {
    if (apdu.ins == 0xCB) return Response::status(sw::FILE_NOT_FOUND);  // no data objects yet
    return Response::status(sw::INS_NOT_SUPPORTED);
  }
};

}  // namespace

std::unique_ptr<Applet> make_piv_applet() { return std::make_unique<PivApplet>(); }

}  // namespace varkel::vkey
