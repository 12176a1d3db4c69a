// CTAPHID receive path: after a proper INIT, the key's packets come from the input.
// Input: a sequence of packets, each a length byte (0-127, taken modulo 128) and that many bytes.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>

#include "fido2/hid/device.hpp"

using namespace varkel::fido2;
using namespace varkel::fido2::hid;

namespace {

struct EndOfInput {};

class FuzzConnection : public CtapHidConnection {
 public:
  explicit FuzzConnection(std::span<const std::uint8_t> input) {
    std::size_t pos = 0;
    while (pos < input.size()) {
      const std::size_t len = input[pos++] % 128;
      const std::size_t n = std::min(len, input.size() - pos);
      script_.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(pos),
                           input.begin() + static_cast<std::ptrdiff_t>(pos + n));
      pos += n;
    }
  }
  Bytes read_packet() override {
    if (!queued_.empty()) {
      Bytes p = std::move(queued_.front());
      queued_.pop_front();
      return p;
    }
    if (script_.empty()) throw EndOfInput{};
    Bytes p = std::move(script_.front());
    script_.pop_front();
    // Most packets go to the device's channel, so the fuzzer reaches the deeper states.
    if (p.size() >= 4 && (p[0] & 0x80) == 0) {
      p[0] = 0x01, p[1] = 0x02, p[2] = 0x03, p[3] = 0x04;
    }
    return p;
  }
  void write_packet(std::span<const std::uint8_t> data) override {
    if (data.size() != 64) std::abort();
    if (data[4] == 0x86) {  // answer INIT with the nonce
      Bytes a = {0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0x00, 17};
      a.insert(a.end(), data.begin() + 7, data.begin() + 15);
      for (std::uint8_t b : {1, 2, 3, 4, 2, 1, 0, 0, 5}) a.push_back(b);
      a.resize(64);
      queued_.push_back(a);
    }
  }
  void close() override {}

 private:
  std::deque<Bytes> queued_;
  std::deque<Bytes> script_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HidDescriptor d{"fuzz", 0, 0, 64, 64, std::nullopt, std::nullopt};
  CtapHidDevice dev(d, std::make_unique<FuzzConnection>(std::span<const std::uint8_t>(data, size)));
  int keepalives = 0;
  try {
    const Bytes answer = dev.call(0x10, Bytes{0x04}, nullptr, [&](std::uint8_t) { ++keepalives; });
    if (answer.size() > 0xFFFF) std::abort();
  } catch (const CtapError&) {
  } catch (const varkel::Failure&) {
  } catch (const EndOfInput&) {
  }
  return 0;
}
