// OTP, select-level: SELECT answers the firmware version; nothing else yet. The full
// applet will live in vkey/otp/.
#include "vkey/applets/builtin.hpp"

namespace varkel::vkey {

namespace {

class OtpApplet final : public Applet {
 public:
  explicit OtpApplet(KeyEnv& env) : env_(env) {}
  std::string_view name() const override { return "OTP"; }
  std::vector<std::uint8_t> aid() const override { return aid::otp(); }
  Response select(const Apdu&) override {
    auto& v = env_.profile.version;
    return Response::ok({v[0], v[1], v[2]});
  }
  Response process(const Apdu&) override { return Response::status(sw::INS_NOT_SUPPORTED); }

 private:
  KeyEnv& env_;
};

}  // namespace

std::unique_ptr<Applet> make_otp_applet(KeyEnv& env) { return std::make_unique<OtpApplet>(env); }

}  // namespace varkel::vkey
