// The key's answers to credential management and bio enrollment, as the FIDO controller parses
// them: listing and deleting resident credentials, listing templates, an enrollment, the
// fingerprint verification, removing and cancelling.
//
// Input: one byte choosing the operation (bits 0-5, modulo 6), whether a PIN is given (bit 7; for
// the verification, whether the probe map is sent) and the removal's auth flag and the capture
// timeout (bit 6); then the answers, each a two-byte big-endian length and that many bytes
// (status byte first). getInfo and clientPIN are answered in process (a fixed getInfo, and the
// virtual authenticator with the PIN "1234"), so the controller opens and gets real tokens;
// every other request, getUVRetries included, takes the next answer.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>

#include "commands/fido_controller.hpp"
#include "fido2/ctap2/pin.hpp"
#include "vkey/fido/authenticator.hpp"

using namespace varkel::fido2;
using varkel::Failure;
using varkel::Fido2Controller;
using varkel::ResidentCredential;
namespace vkey = varkel::vkey;
using cbor::Value;
using varkel::fido2::Bytes;

namespace {

struct EndOfInput {};

const char* const PIN = "1234";

// The virtual authenticator without a transport (SELECT answers 9000).
class DirectKey : public CtapDevice {
 public:
  explicit DirectKey(vkey::fido::Authenticator& a) : a_(a) {}
  Bytes call(std::uint8_t cmd, std::span<const std::uint8_t> data, const CancelEvent*,
             const KeepaliveCallback&) override {
    if (cmd == 0x03) return {0x90, 0x00};
    vkey::fido::QuietContext ctx;
    return a_.handle_cbor(data, ctx);
  }

 private:
  vkey::fido::Authenticator& a_;
};

// One authenticator for the whole run, its PIN set once.
vkey::fido::Authenticator& authenticator() {
  static vkey::fido::Authenticator* a = [] {
    auto* auth = new vkey::fido::Authenticator(*vkey::fido::AuthenticatorProfile::named("fido21-bio"));
    DirectKey dev(*auth);
    Ctap2 ctap(dev, 0x04);
    ClientPin(ctap).set_pin(PIN);
    return auth;
  }();
  return *a;
}

// A short getInfo answer (decoding the virtual key's full one twice would cost most of each run):
// PIN protocols 2 and 1, tokens with permissions, credential management and bio enrollment.
const Bytes& info_answer() {
  static const Bytes answer = [] {
    Value::Map options{{Value("clientPin"), Value(true)},
                       {Value("credMgmt"), Value(true)},
                       {Value("bioEnroll"), Value(true)},
                       {Value("pinUvAuthToken"), Value(true)}};
    const Value info(Value::Map{{Value(1), Value(Value::Array{Value("FIDO_2_1")})},
                                {Value(3), Value(Bytes(16, 0))},
                                {Value(4), Value(std::move(options))},
                                {Value(6), Value(Value::Array{Value(2), Value(1)})}});
    Bytes a{0x00};
    const Bytes enc = cbor::encode(info);
    a.insert(a.end(), enc.begin(), enc.end());
    return a;
  }();
  return answer;
}

// getUVRetries (clientPIN 0x07), which the fingerprint check asks after a failure: its answer
// comes from the input too.
bool uv_retries_query(std::span<const std::uint8_t> request) {
  const Value params = cbor::decode(request.subspan(1));
  const Value* sub = params.find(Value(2));
  return sub != nullptr && *sub == Value(7);
}

class FuzzKey : public CtapDevice {
 public:
  // The answers of one run.
  void load(std::span<const std::uint8_t> input) {
    answers_.clear();
    std::size_t pos = 0;
    while (pos < input.size()) {
      std::size_t len = std::size_t{input[pos]} << 8;
      if (pos + 1 < input.size()) len |= input[pos + 1];
      pos += 2;
      const std::size_t n = pos < input.size() ? std::min(len, input.size() - pos) : 0;
      answers_.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(std::min(pos, input.size())),
                            input.begin() + static_cast<std::ptrdiff_t>(std::min(pos, input.size()) + n));
      pos += n;
    }
  }
  Bytes call(std::uint8_t cmd, std::span<const std::uint8_t> data, const CancelEvent*,
             const KeepaliveCallback&) override {
    if (cmd == 0x03) return {0x90, 0x00};  // SELECT
    if (cmd != 0x10 || data.empty()) throw CtapError(ERR::INVALID_COMMAND);
    if (data[0] == 0x04) return info_answer();
    if (data[0] == 0x06 && !uv_retries_query(data)) {
      vkey::fido::QuietContext ctx;
      return authenticator().handle_cbor(data, ctx);
    }
    if (answers_.empty()) throw EndOfInput{};
    Bytes a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

 private:
  std::deque<Bytes> answers_;
};

Value descriptor() {
  return Value(Value::Map{{Value("id"), Value(Bytes{0x01})}, {Value("type"), Value("public-key")}});
}

void run(Fido2Controller& c, std::uint8_t choice) {
  const std::optional<std::string> pin = (choice & 0x80) ? std::optional<std::string>(PIN) : std::nullopt;
  switch ((choice & 0x3F) % 6) {
    case 0:
      c.get_resident_credentials(PIN, [](const ResidentCredential& rc) {
        if (!rc.credential_id().is_map() || rc.rp_id().size() > 0xFFFF) std::abort();
        try {
          (void)rc.user_name();
        } catch (const Failure&) {
        }
      });
      break;
    case 1:
      c.delete_resident_credential(descriptor(), PIN);
      break;
    case 2:
      (void)c.enumerate(pin);
      break;
    case 3: {
      auto [id, status, remaining] = c.enrollment_begin(pin);
      (void)FPBioEnrollment::feedback_text(status);
      for (int i = 0; i < 16 && remaining > 0; ++i) remaining = c.enrollment_next(id).second;
      break;
    }
    case 4:
      c.verify_enrollment(
          pin ? std::optional<Value>(Value(Value::Map{{Value(1), Value(Bytes(32, 0))}, {Value(8), Value(Bytes{})}}))
              : std::nullopt);
      break;
    case 5: {
      c.removeenrollment(Bytes{0x01, 0x02}, pin, (choice & 0x40) != 0);
      c.cancel_enrollment();
      FPBioEnrollment bio(c.ctap());
      FPEnrollmentContext ctx = bio.enroll(choice & 0x40 ? std::optional<std::uint64_t>(1000) : std::nullopt);
      for (int i = 0; i < 16; ++i) {
        try {
          if (ctx.capture()) break;
        } catch (const CaptureError& e) {
          if (e.code == 0) std::abort();  // a good sample is no capture error
        }
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // One controller for the whole run: opening it parses the same getInfo every time. It keeps
  // only the fingerprint token between operations, and every operation here that uses it makes
  // a new one first.
  static FuzzKey* key = nullptr;
  static Fido2Controller* controller = [] {
    authenticator();
    auto k = std::make_unique<FuzzKey>();
    key = k.get();
    return new Fido2Controller(std::move(k), 0x04);
  }();
  key->load(std::span<const std::uint8_t>(data + 1, size - 1));
  try {
    run(*controller, data[0]);
  } catch (const CtapError&) {
  } catch (const Failure&) {
  } catch (const EndOfInput&) {
  }
  return 0;
}
