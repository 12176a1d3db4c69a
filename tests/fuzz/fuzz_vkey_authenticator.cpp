// The virtual key's authenticator on arbitrary requests: CBOR requests of every CTAP2 command
// (clientPIN, makeCredential, getAssertion, credential management, bio enrollment, the maker's
// verification, reset, selection) and CTAP1/U2F APDUs.
//
// Input: one byte choosing the profile (bits 0-2: fido21, fido20, nopin, fido21-bio,
// fido21-strict), whether the PIN "1234" is set first (bit 3) and whether requests are signed
// (bit 4: a PIN token is got first and every request that carries a PIN/UV auth parameter gets
// the right one for its contents, so that the fuzzer reaches what lies behind the check); then
// the requests, each a two-byte big-endian length and that many bytes: the command byte and its
// CBOR parameters, or with the length's top bit a U2F APDU. A fresh authenticator serves each
// input.
//
// Checked: every answer has a status byte; a successful answer with a body is canonical CBOR
// holding a map, and the program's own client reads the getInfo answer; a U2F answer ends in a
// status word.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "base/failure.hpp"
#include "fido2/cbor.hpp"
#include "fido2/ctap2/base.hpp"
#include "fido2/ctap2/pin.hpp"
#include "vkey/fido/authenticator.hpp"

namespace {

using varkel::fido2::Bytes;
using varkel::fido2::cbor::Value;
namespace cbor = varkel::fido2::cbor;
namespace fido2 = varkel::fido2;
namespace vf = varkel::vkey::fido;

void check(bool ok) {
  if (!ok) std::abort();
}

const char* const PROFILES[] = {"fido21", "fido20", "nopin", "fido21-bio", "fido21-strict"};

// The authenticator without a transport, for the program's client.
class Direct : public fido2::CtapDevice {
 public:
  explicit Direct(vf::Authenticator& a) : a_(a) {}
  Bytes call(std::uint8_t cmd, std::span<const std::uint8_t> data, const fido2::CancelEvent*,
             const fido2::KeepaliveCallback&) override {
    if (cmd == 0x03) return {0x90, 0x00};
    vf::QuietContext ctx;
    return a_.handle_cbor(data, ctx);
  }

 private:
  vf::Authenticator& a_;
};

struct Token {
  std::shared_ptr<const fido2::PinProtocolV1> protocol;
  Bytes token;
};

// The request with the PIN/UV auth parameter its contents need, when it has the shape for one.
Bytes signed_request(std::span<const std::uint8_t> request, const Token& t) {
  const Bytes original(request.begin(), request.end());
  if (request.size() < 2 || !cbor::is_canonical(request.subspan(1))) return original;
  Value params = cbor::decode(request.subspan(1));
  if (!params.is_map()) return original;
  const std::uint8_t cmd = request[0];
  Bytes message;
  std::int64_t param_key = 0;
  std::int64_t protocol_key = 0;
  const Value* sub = params.find(Value(cmd == 0x09 || cmd == 0x40 ? 2 : 1));
  if (cmd == 0x01 || cmd == 0x02) {  // makeCredential, getAssertion: over clientDataHash
    const Value* hash = params.find(Value(cmd == 0x01 ? 1 : 2));
    if (hash == nullptr || !hash->is_bytes()) return original;
    message = hash->as_bytes();
    param_key = cmd == 0x01 ? 8 : 6;
    protocol_key = cmd == 0x01 ? 9 : 7;
  } else if (cmd == 0x0A || cmd == 0x41) {  // credential management: subCommand || params
    if (sub == nullptr || !sub->get_int() || *sub->get_int() < 0 || *sub->get_int() > 0xFF) return original;
    message.push_back(static_cast<std::uint8_t>(*sub->get_int()));
    if (const Value* p = params.find(Value(2))) {
      const Bytes enc = cbor::encode(*p);
      message.insert(message.end(), enc.begin(), enc.end());
    }
    param_key = 4;
    protocol_key = 3;
  } else if (cmd == 0x09 || cmd == 0x40) {  // bio enrollment: modality || subCommand || params
    const Value* modality = params.find(Value(1));
    if (sub == nullptr || modality == nullptr || !sub->get_int() || !modality->get_int() || *sub->get_int() < 0 ||
        *sub->get_int() > 0xFF || *modality->get_int() < 0 || *modality->get_int() > 0xFF)
      return original;
    message.push_back(static_cast<std::uint8_t>(*modality->get_int()));
    message.push_back(static_cast<std::uint8_t>(*sub->get_int()));
    if (const Value* p = params.find(Value(3))) {
      const Bytes enc = cbor::encode(*p);
      message.insert(message.end(), enc.begin(), enc.end());
    }
    param_key = 5;
    protocol_key = 4;
  } else {
    return original;
  }
  params.set(Value(param_key), Value(t.protocol->authenticate(t.token, message)));
  params.set(Value(protocol_key), Value(t.protocol->version()));
  Bytes out{cmd};
  const Bytes enc = cbor::encode(params);
  out.insert(out.end(), enc.begin(), enc.end());
  return out;
}

void check_answer(std::uint8_t cmd, const Bytes& answer) {
  check(!answer.empty());
  if (answer[0] != 0 || answer.size() == 1) return;
  const std::span<const std::uint8_t> body = std::span(answer).subspan(1);
  check(cbor::is_canonical(body));
  check(cbor::decode(body).is_map());
  if (cmd == 0x04) (void)fido2::Info::from_bytes(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto profile = vf::AuthenticatorProfile::named(PROFILES[(data[0] & 0x07) % 5]);
  vf::Authenticator auth(*profile);
  Direct dev(auth);
  std::optional<fido2::Ctap2> ctap;
  std::optional<fido2::ClientPin> pin;
  using P = fido2::ClientPin::PERMISSION;
  // Everything the profile can grant (bio enrollment only with a sensor).
  const std::uint64_t all =
      P::MAKE_CREDENTIAL | P::GET_ASSERTION | P::CREDENTIAL_MGMT | (profile->fingerprint ? P::BIO_ENROLL : 0);
  std::optional<Token> token;
  bool bound = false;  // the token served makeCredential or getAssertion: it now belongs to that site
  if ((data[0] & 0x18) && profile->client_pin) {
    ctap.emplace(dev, fido2::Ctap2::CAPABILITY_CBOR);
    pin.emplace(*ctap);
    pin->set_pin("1234");
    if (data[0] & 0x10) token = Token{pin->protocol_ptr(), pin->get_pin_token("1234", all)};
  }

  std::size_t pos = 1;
  while (pos < size) {
    std::size_t len = std::size_t{data[pos]} << 8;
    if (pos + 1 < size) len |= data[pos + 1];
    pos = std::min(pos + 2, size);
    const bool u2f = (len & 0x8000) != 0;
    const std::size_t n = std::min(len & 0x7FFF, size - pos);
    const std::span<const std::uint8_t> request(data + pos, n);
    pos += n;
    if (u2f) {
      check(auth.handle_u2f(request).size() >= 2);
      continue;
    }
    Bytes sent(request.begin(), request.end());
    if (token && !sent.empty()) {
      const bool site = sent[0] == 0x01 || sent[0] == 0x02;
      // As a client does, a fresh token for management after a site's operation.
      if (!site && bound && auth.pin_set()) {
        try {
          token->token = pin->get_pin_token("1234", all);
          bound = false;
        } catch (const varkel::Failure&) {
        }
      }
      sent = signed_request(sent, *token);
      bound = bound || site;
    }
    vf::QuietContext ctx;
    check_answer(sent.empty() ? 0 : sent[0], auth.handle_cbor(sent, ctx));
  }
  return 0;
}
