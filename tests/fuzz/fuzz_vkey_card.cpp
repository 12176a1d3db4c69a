// The virtual key's card layer on arbitrary command APDUs: the APDU reader, SELECT, the maker's
// instructions, dispatch to the applets (PIV, OTP, NDEF, OpenPGP, FIDO, the card manager) with
// their chained commands, and the 61xx / 6Cxx answer shapes.
//
// Input: one byte choosing the model (bits 0-2: full, r21, ccid, native, bio, r20, fido, nopin),
// a T=0 session (bit 3) and whether the PIV applet is opened first with the PIN and the
// management key (bit 4), then the commands, each a two-byte big-endian length and that many
// bytes. A fresh card serves each input.
//
// Checked: every command the reader accepts is written back byte for byte from what it read;
// every answer carries a status word; a 61xx answer is followed by GET RESPONSE with that Le,
// which gives exactly that many bytes (all 256 for 6100) and then the final status; a 6Cxx
// answer to a case-2 command, sent again with that Le, gives exactly that many bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "channel/definition.hpp"
#include "channel/probes.hpp"
#include "piv/piv.hpp"
#include "vkey/apdu.hpp"
#include "vkey/card.hpp"
#include "vkey/profile.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using varkel::vkey::Apdu;
using varkel::vkey::Card;
using varkel::vkey::CardSession;
using varkel::vkey::Profile;

void check(bool ok) {
  if (!ok) std::abort();
}

const char* const MODELS[] = {"full", "r21", "ccid", "native", "bio", "r20", "fido", "nopin"};

// The command as ISO 7816-4 writes the parts the reader found.
Bytes written(const Apdu& a) {
  Bytes out{a.cla, a.ins, a.p1, a.p2};
  const auto le = [&](bool ext) {
    const std::uint32_t n = *a.le;
    if (ext) {
      out.push_back(static_cast<std::uint8_t>(n == 65536 ? 0 : n >> 8));
      out.push_back(static_cast<std::uint8_t>(n == 65536 ? 0 : n));
    } else {
      out.push_back(static_cast<std::uint8_t>(n == 256 ? 0 : n));
    }
  };
  if (a.has_data_field) {
    if (a.extended) {
      out.insert(out.end(), {0x00, static_cast<std::uint8_t>(a.data.size() >> 8), static_cast<std::uint8_t>(a.data.size())});
    } else {
      out.push_back(static_cast<std::uint8_t>(a.data.size()));
    }
    out.insert(out.end(), a.data.begin(), a.data.end());
    if (a.le) le(a.extended);
  } else if (a.le) {
    if (a.extended) out.push_back(0x00);
    le(a.extended);
  }
  return out;
}

std::uint16_t sw_of(const Bytes& r) { return static_cast<std::uint16_t>(r[r.size() - 2] << 8 | r.back()); }

// RSA key generation takes seconds: left out (the key cache's tests cover it).
bool generates_rsa(const Apdu& a) {
  if (a.ins != 0x47) return false;
  for (std::size_t i = 0; i + 2 < a.data.size(); ++i) {
    const std::uint8_t alg = a.data[i + 2];
    if (a.data[i] == 0x80 && a.data[i + 1] == 0x01 && (alg == 0x06 || alg == 0x07 || alg == 0x21 || alg == 0x22))
      return true;
  }
  return false;
}

// The card as the PIV client's device.
class CardDevice : public varkel::ApduDevice {
 public:
  CardDevice(Card& card, CardSession& s) : card_(card), s_(s) {}
  varkel::ApduResponse sendApdu(const std::vector<std::uint8_t>& apdu) override {
    const Bytes r = card_.transmit(s_, apdu);
    check(r.size() >= 2);
    return {Bytes(r.begin(), r.end() - 2), sw_of(r)};
  }
  varkel::ApduResponse sendApdu(const std::string& text) override { return sendApdu(varkel::from_hex(text)); }
  void close() override {}

 private:
  Card& card_;
  CardSession& s_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Profile profile = *Profile::named(MODELS[data[0] & 0x07]);
  Card card(profile, profile.serial);
  card.set_interfaces(profile.enabled_interfaces);
  CardSession session;
  session.t0 = (data[0] & 0x08) != 0;

  if ((data[0] & 0x10) && profile.has_applet("PIV")) {
    CardDevice dev(card, session);
    const std::uint32_t selected = dev.sendApdu(varkel::probes::select_apdu(varkel::AID_PIV)).sw;
    check(selected == 0x9000 || (selected >> 8) == 0x61);  // the answer may wait behind 61xx
    varkel::piv::Piv piv(dev);
    check(piv.ensure_authenticated(profile.piv.pin, profile.piv.management_key));
  }

  std::size_t pos = 1;
  while (pos < size) {
    std::size_t len = std::size_t{data[pos]} << 8;
    if (pos + 1 < size) len |= data[pos + 1];
    pos = std::min(pos + 2, size);
    const std::size_t n = std::min(len, size - pos);
    const Bytes command(data + pos, data + pos + n);
    pos += n;

    const auto parsed = varkel::vkey::parse_apdu(command);
    if (parsed) {
      check(written(*parsed) == command);
      if (generates_rsa(*parsed)) continue;
    }
    Bytes answer = card.transmit(session, command);
    check(answer.size() >= 2);

    // A wrong short Le on a case-2 command: the same command with the Le the key names.
    if ((sw_of(answer) >> 8) == 0x6C && parsed && !parsed->has_data_field && parsed->le && !parsed->extended) {
      const std::uint8_t le = answer.back();
      Bytes again(command.begin(), command.begin() + 4);
      again.push_back(le);
      answer = card.transmit(session, again);
      check(answer.size() >= 2);
      if (sw_of(answer) == 0x9000) check(answer.size() - 2 == le);
    }
    // The rest of a long answer, as many bytes as each 61xx says.
    for (int round = 0; round < 300 && (sw_of(answer) >> 8) == 0x61; ++round) {
      const std::uint8_t le = answer.back();
      answer = card.transmit(session, Bytes{0x00, 0xC0, 0x00, 0x00, le});
      check(answer.size() >= 2);
      if (le != 0) check(answer.size() - 2 == le && (sw_of(answer) >> 8) != 0x61);
      if (le == 0) check(answer.size() - 2 == 256);
    }
  }
  return 0;
}
