// The OTP application's answers: arbitrary bytes as list, calculate and get_default answers,
// read alone and through the list walk and the calculation over a key that answers from the
// input. Nothing crashes; a listing's names are UTF-8; a code has the digits its answer names;
// a listing ends with SW 9000 and, when it names slots, a list of entries, or with a failure
// record that lists nothing.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/failure.hpp"
#include "otp/application.hpp"
#include "otp/otp.hpp"

namespace {

using varkel::ApduResponse;
using varkel::ByteVec;

void check(bool ok) {
  if (!ok) std::abort();
}

// Answers each command with the next piece of the input: a length byte, SW1, SW2, then that
// many data bytes. When the input runs out the key is silent (no answer).
class InputKey : public varkel::ApduDevice {
 public:
  explicit InputKey(std::span<const std::uint8_t> in) : in_(in) {}
  ApduResponse sendApdu(const std::string&) override { return {}; }
  ApduResponse sendApdu(const ByteVec&) override {
    if (in_.size() < 3) return {};
    const std::size_t n = std::min<std::size_t>(in_[0], in_.size() - 3);
    ApduResponse r{ByteVec(in_.begin() + 3, in_.begin() + 3 + static_cast<std::ptrdiff_t>(n)),
                   static_cast<std::uint32_t>(in_[1]) << 8 | in_[2]};
    in_ = in_.subspan(3 + n);
    return r;
  }
  void close() override {}

 private:
  std::span<const std::uint8_t> in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varkel::otp;
  const std::span<const std::uint8_t> in(data, size);

  // The readers alone.
  if (const auto found = parse_list(0, in)) {
    for (const Credential& c : *found) {
      check(valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(c.name.data()), c.name.size())));
      c.entry().repr();
    }
  }
  if (const auto name = parse_default(in)) check(name->size() + 3 == size);
  try {
    const std::string code = parse_code(in);
    check(code.size() == in[2] && code.find_first_not_of("0123456789") == std::string::npos);
  } catch (const varkel::Failure&) {
    check(size < 7 || in[2] == 0 || in[2] > 8);
  }
  const std::string language = parse_language(in);
  check(language == "EN" || language == "FR");

  // The list walk over a key answering from the input.
  {
    InputKey key(in);
    const varkel::Record r = list(key);
    // A whole listing (9000, its slots' entries in a list) or a failure record, which holds no
    // partial list.
    if (r.at("SW").as_text() == "9000") {
      if (r.contains("INFO")) check(r.at("DATA").is_list());
    } else {
      check(r.contains("INFO") && !r.contains("DATA"));
    }
    r.repr();
  }
  // A calculation of each type over the same answers.
  for (const char* type : {"HOTP", "TOTP", "STATIC_PASSWORD", "CHALLENGE_RESPONSE"}) {
    InputKey key(in);
    try {
      calculate(key, check_calc({0, type, "name", "00", std::nullopt}), [] { return std::int64_t{1700000000}; }).repr();
    } catch (const varkel::Failure&) {
    }
  }
  return 0;
}
