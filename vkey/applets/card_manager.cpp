// The card manager (GlobalPlatform issuer security domain): selected after reset and
// by an empty SELECT; it answers the identification queries that sit outside any
// applet (CPLC) and the probe of INITIALIZE UPDATE.
#include <openssl/rand.h>

#include "vkey/applets/builtin.hpp"

namespace varkel::vkey {

namespace {

class CardManager final : public Applet {
 public:
  explicit CardManager(KeyEnv& env) : env_(env) {}
  std::string_view name() const override { return "ISD"; }
  std::vector<std::uint8_t> aid() const override { return aid::isd(); }
  Response select(const Apdu&) override {
    // FCI: 6F { 84 AID, A5 { 9F 65 01 FF } }
    std::vector<std::uint8_t> fci = {0x6F, 0x10, 0x84, 0x08};
    auto a = aid::isd();
    fci.insert(fci.end(), a.begin(), a.end());
    fci.insert(fci.end(), {0xA5, 0x04, 0x9F, 0x65, 0x01, 0xFF});
    return Response::ok(fci);
  }
  Response process(const Apdu& apdu) override {
    if (apdu.ins == 0xCA) {  // GET DATA
      if (apdu.p1 == 0x9F && apdu.p2 == 0x7F) {
        if (env_.profile.cplc.empty()) return Response::status(sw::REF_NOT_FOUND);
        return Response::ok(env_.profile.cplc);
      }
      return Response::status(sw::REF_NOT_FOUND);
    }
    if (apdu.ins == 0x50 && (apdu.cla & 0x80)) return initialize_update(apdu);
    return Response::status(sw::INS_NOT_SUPPORTED);
  }

 private:
  // INITIALIZE UPDATE (SCP02 shape): key diversification data (10), key information (2),
  // sequence counter (2), card challenge (6), card cryptogram (8). The first four bytes
  // of the diversification data tell the R20 (00000001) from the R21 (00000002).
  // Only the probe is answered; no secure channel can be opened on this key.
  Response initialize_update(const Apdu& apdu) {
    if (env_.profile.secure_channel == 0) return Response::status(sw::INS_NOT_SUPPORTED);
    if (apdu.data.size() != 8) return Response::status(sw::WRONG_LENGTH);
    if (apdu.p1 != 0x00 && apdu.p1 != 0x20) return Response::status(sw::REF_NOT_FOUND);
    std::vector<std::uint8_t> r = {0x00, 0x00, 0x00,
                                   static_cast<std::uint8_t>(env_.profile.secure_channel == 21 ? 2 : 1)};
    r.insert(r.end(), env_.serial.begin() + 2, env_.serial.end());  // 6 bytes
    r.insert(r.end(), {0x20, 0x02, 0x00, 0x01});                    // key version 0x20, SCP02, counter 1
    std::uint8_t rnd[14];
    RAND_bytes(rnd, sizeof rnd);  // card challenge and a cryptogram nobody can check
    r.insert(r.end(), rnd, rnd + sizeof rnd);
    return Response::ok(r);
  }
  KeyEnv& env_;
};

}  // namespace

std::unique_ptr<Applet> make_card_manager(KeyEnv& env) { return std::make_unique<CardManager>(env); }

}  // namespace varkel::vkey
