// The select-level applets: they answer SELECT like the real ones and refuse the
// commands that are not built yet (6D00). The card manager answers the
// identification queries that sit outside any applet.
#include <openssl/rand.h>

#include <algorithm>

#include "vkey/applet.hpp"

namespace varkel::vkey {

namespace {

// GlobalPlatform issuer security domain: selected after reset and by an empty SELECT.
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
    std::vector<std::uint8_t> r = {0x00, 0x00, 0x00, static_cast<std::uint8_t>(env_.profile.secure_channel == 21 ? 2 : 1)};
    r.insert(r.end(), env_.serial.begin() + 2, env_.serial.end());  // 6 bytes
    r.insert(r.end(), {0x20, 0x02, 0x00, 0x01});                     // key version 0x20, SCP02, counter 1
    std::uint8_t rnd[14];
    RAND_bytes(rnd, sizeof rnd);  // card challenge and a cryptogram nobody can check
    r.insert(r.end(), rnd, rnd + sizeof rnd);
    return Response::ok(r);
  }
  KeyEnv& env_;
};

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

class PivApplet final : public Applet {
 public:
  std::string_view name() const override { return "PIV"; }
  std::vector<std::uint8_t> aid() const override { return aid::piv(); }
  Response select(const Apdu&) override {
    // Application property template: 61 { 4F PIX, 79 { 4F RID } }
    return Response::ok({0x61, 0x11, 0x4F, 0x06, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x79, 0x07, 0x4F, 0x05, 0xA0,
                         0x00, 0x00, 0x03, 0x08});
  }
  Response process(const Apdu& apdu) override {
    if (apdu.ins == 0xCB) return Response::status(sw::FILE_NOT_FOUND);  // no data objects yet
    return Response::status(sw::INS_NOT_SUPPORTED);
  }
};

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

// NFC Forum type 4 tag: capability container E103 and an NDEF file E104.
class NdefApplet final : public Applet {
 public:
  std::string_view name() const override { return "NDEF"; }
  std::vector<std::uint8_t> aid() const override { return aid::ndef(); }
  Response select(const Apdu&) override {
    file_ = nullptr;
    return Response::ok();
  }
  void power_cycle() override { file_ = nullptr; }
  Response process(const Apdu& apdu) override {
    if (apdu.ins == 0xA4 && apdu.p1 == 0x00) {  // SELECT by file identifier
      if (apdu.data.size() != 2) return Response::status(sw::WRONG_LENGTH);
      if (apdu.data[0] == 0xE1 && apdu.data[1] == 0x03) file_ = &cc_;
      else if (apdu.data[0] == 0xE1 && apdu.data[1] == 0x04) file_ = &ndef_;
      else return Response::status(sw::FILE_NOT_FOUND);
      return Response::ok();
    }
    if (apdu.ins == 0xB0) {  // READ BINARY
      if (!file_) return Response::status(sw::CONDITIONS_NOT_SATISFIED);
      std::size_t off = static_cast<std::size_t>(apdu.p1 & 0x7F) << 8 | apdu.p2;
      if (off > file_->size()) return Response::status(sw::WRONG_P1P2);
      std::size_t n = std::min<std::size_t>(apdu.le.value_or(256), file_->size() - off);
      return Response::ok({file_->begin() + static_cast<std::ptrdiff_t>(off),
                           file_->begin() + static_cast<std::ptrdiff_t>(off + n)});
    }
    if (apdu.ins == 0xD6) {  // UPDATE BINARY, NDEF file only
      if (file_ != &ndef_) return Response::status(sw::SECURITY_NOT_SATISFIED);
      std::size_t off = static_cast<std::size_t>(apdu.p1 & 0x7F) << 8 | apdu.p2;
      if (off + apdu.data.size() > MAX_NDEF) return Response::status(sw::WRONG_P1P2);
      if (ndef_.size() < off + apdu.data.size()) ndef_.resize(off + apdu.data.size(), 0);
      std::copy(apdu.data.begin(), apdu.data.end(), ndef_.begin() + static_cast<std::ptrdiff_t>(off));
      return Response::ok();
    }
    return Response::status(sw::INS_NOT_SUPPORTED);
  }

 private:
  static constexpr std::size_t MAX_NDEF = 0xFF;
  std::vector<std::uint8_t> cc_ = {0x00, 0x0F, 0x20, 0x00, 0x3B, 0x00, 0x34, 0x04,
                                   0x06, 0xE1, 0x04, 0x00, 0xFF, 0x00, 0x00};
  std::vector<std::uint8_t> ndef_ = {0x00, 0x00};
  std::vector<std::uint8_t>* file_ = nullptr;
};

}  // namespace

std::unique_ptr<Applet> make_applet(std::string_view name, KeyEnv& env) {
  if (name == "ISD") return std::make_unique<CardManager>(env);
  if (name == "FIDO") return std::make_unique<FidoApplet>();
  if (name == "PIV") return std::make_unique<PivApplet>();
  if (name == "OTP") return std::make_unique<OtpApplet>(env);
  if (name == "OPENPGP") return std::make_unique<OpenPgpApplet>();
  if (name == "NDEF") return std::make_unique<NdefApplet>();
  return nullptr;
}

}  // namespace varkel::vkey
