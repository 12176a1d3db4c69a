// Whole FIDO controller operations on the key's answers: opening (getInfo twice, the PIN
// protocol chosen from what the key offers) and the PIN operations (retries, set, change,
// tokens).
//
// Input: one byte choosing the operation (bits 0-2: open only, PIN retries, set PIN, change
// PIN, PIN token, PIN token with permissions, UV token, UV retries), then the answers to every
// CTAP2 request, the two getInfo of the opening included, each a two-byte big-endian length and
// that many bytes (status byte first). SELECT is answered 9000. When the input runs out the
// operation ends.
//
// Checked: an opened controller chose protocol two when the key's first getInfo offers it, else
// one; it reports a PIN set exactly when the second getInfo says so; a retry counter is the number the answer
// holds; a token has the length of its protocol; a PIN set is reported set afterwards.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>

#include "commands/fido_controller.hpp"
#include "fido2/ctap2/pin.hpp"

using namespace varkel::fido2;
using varkel::Failure;
using varkel::Fido2Controller;
using cbor::Value;

namespace {

struct EndOfInput {};

void check(bool ok) {
  if (!ok) std::abort();
}

class FuzzKey : public CtapDevice {
 public:
  explicit FuzzKey(std::span<const std::uint8_t> input) {
    std::size_t pos = 0;
    while (pos < input.size()) {
      std::size_t len = std::size_t{input[pos]} << 8;
      if (pos + 1 < input.size()) len |= input[pos + 1];
      pos = std::min(pos + 2, input.size());
      const std::size_t n = std::min(len, input.size() - pos);
      answers_.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(pos),
                            input.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
    }
  }
  Bytes call(std::uint8_t cmd, std::span<const std::uint8_t> data, const CancelEvent*,
             const KeepaliveCallback&) override {
    if (cmd == 0x03) return {0x90, 0x00};  // SELECT
    check(cmd == 0x10 && !data.empty());
    if (answers_.empty()) throw EndOfInput{};
    last = std::move(answers_.front());
    answers_.pop_front();
    return last;
  }
  Bytes last;  // the answer given last

 private:
  std::deque<Bytes> answers_;
};

// The unsigned number under `key` in the last answer's map.
std::uint64_t number_in(const Bytes& answer, std::int64_t key) {
  const Value map = cbor::decode(std::span(answer).subspan(1));
  return map.at(Value(key)).as_integer().arg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto owned = std::make_unique<FuzzKey>(std::span<const std::uint8_t>(data + 1, size - 1));
  FuzzKey& key = *owned;
  std::optional<Fido2Controller> c;
  try {
    c.emplace(std::move(owned), Ctap2::CAPABILITY_CBOR);
  } catch (const CtapError&) {
    return 0;
  } catch (const Failure&) {
    return 0;
  } catch (const EndOfInput&) {
    return 0;
  }
  // The PIN state comes from the second getInfo, the protocol from the first.
  const Info& info = c->info();
  check(c->has_pin() == info.option("clientPin").value_or(false));
  const Info& first = c->ctap().info();
  const bool offers_two = std::find(first.pin_uv_protocols.begin(), first.pin_uv_protocols.end(), 2u) !=
                          first.pin_uv_protocols.end();
  const std::uint64_t version = c->pin().protocol().version();
  check(version == (offers_two ? 2u : 1u));
  (void)info.repr();
  const std::size_t token_size = version == 2 ? 32 : 0;  // protocol one: 16 or 32

  try {
    switch (data[0] & 0x07) {
      case 0:
        break;
      case 1: {
        const auto [retries, power_cycle] = c->get_pin_retries();
        check(retries == number_in(key.last, ClientPin::RESULT::PIN_RETRIES));
        (void)power_cycle;
        break;
      }
      case 2:
        c->set_pin("1234");
        check(c->has_pin());
        break;
      case 3:
        c->change_pin("1234", "5678");
        break;
      case 4:
      case 5: {
        const auto permissions =
            (data[0] & 0x07) == 5 ? std::optional<std::uint64_t>(ClientPin::PERMISSION::CREDENTIAL_MGMT) : std::nullopt;
        const Bytes token = c->pin().get_pin_token("1234", permissions, std::nullopt);
        check(token_size ? token.size() == token_size : (token.size() == 16 || token.size() == 32));
        break;
      }
      case 6: {
        const Bytes token = c->pin().get_uv_token(ClientPin::PERMISSION::BIO_ENROLL);
        check(token_size ? token.size() == token_size : (token.size() == 16 || token.size() == 32));
        break;
      }
      default: {
        const auto [retries, power_cycle] = c->pin().get_uv_retries();
        check(retries == number_in(key.last, ClientPin::RESULT::UV_RETRIES));
        (void)power_cycle;
        break;
      }
    }
  } catch (const CtapError&) {
  } catch (const Failure&) {
  } catch (const EndOfInput&) {
  }
  return 0;
}
