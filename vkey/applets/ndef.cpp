// NFC Forum type 4 tag: capability container E103 and an NDEF file E104 of up to
// 255 bytes, selected by file identifier, read with READ BINARY, written with
// UPDATE BINARY.
#include <algorithm>

#include "vkey/applets/builtin.hpp"

namespace varkel::vkey {

namespace {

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
    if (apdu.ins == 0xA4 && apdu.p1 == 0x00) return select_file(apdu);
    if (apdu.ins == 0xB0) return read_binary(apdu);
    if (apdu.ins == 0xD6) return update_binary(apdu);
    return Response::status(sw::INS_NOT_SUPPORTED);
  }

 private:
  static constexpr std::size_t MAX_NDEF = 0xFF;

  static std::size_t offset(const Apdu& apdu) { return static_cast<std::size_t>(apdu.p1 & 0x7F) << 8 | apdu.p2; }

  Response select_file(const Apdu& apdu) {
    if (apdu.data.size() != 2) return Response::status(sw::WRONG_LENGTH);
    if (apdu.data[0] == 0xE1 && apdu.data[1] == 0x03)
      file_ = &cc_;
    else if (apdu.data[0] == 0xE1 && apdu.data[1] == 0x04)
      file_ = &ndef_;
    else
      return Response::status(sw::FILE_NOT_FOUND);
    return Response::ok();
  }

  Response read_binary(const Apdu& apdu) const {
    if (!file_) return Response::status(sw::CONDITIONS_NOT_SATISFIED);
    std::size_t off = offset(apdu);
    if (off > file_->size()) return Response::status(sw::WRONG_P1P2);
    std::size_t n = std::min<std::size_t>(apdu.le.value_or(256), file_->size() - off);
    return Response::ok(
        {file_->begin() + static_cast<std::ptrdiff_t>(off), file_->begin() + static_cast<std::ptrdiff_t>(off + n)});
  }

  // The NDEF file only; the capability container is read-only.
  Response update_binary(const Apdu& apdu) {
    if (file_ != &ndef_) return Response::status(sw::SECURITY_NOT_SATISFIED);
    std::size_t off = offset(apdu);
    if (off + apdu.data.size() > MAX_NDEF) return Response::status(sw::WRONG_P1P2);
    if (ndef_.size() < off + apdu.data.size()) ndef_.resize(off + apdu.data.size(), 0);
    std::copy(apdu.data.begin(), apdu.data.end(), ndef_.begin() + static_cast<std::ptrdiff_t>(off));
    return Response::ok();
  }

  std::vector<std::uint8_t> cc_ = {0x00, 0x0F, 0x20, 0x00, 0x3B, 0x00, 0x34, 0x04,
                                   0x06, 0xE1, 0x04, 0x00, 0xFF, 0x00, 0x00};
  std::vector<std::uint8_t> ndef_ = {0x00, 0x00};
  std::vector<std::uint8_t>* file_ = nullptr;
};

}  // namespace

std::unique_ptr<Applet> make_ndef_applet() { return std::make_unique<NdefApplet>(); }

}  // namespace varkel::vkey
