// otpauth URI reader: never crashes, and what it accepts is a TOTP or HOTP entry whose texts are
// all UTF-8 (a record the front-end can read), reported alone by a scan.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "otp/otpauth.hpp"

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80                 ? 1
                    : b >= 0xC2 && b <= 0xDF ? 2
                    : b >= 0xE0 && b <= 0xEF ? 3
                    : b >= 0xF0 && b <= 0xF4 ? 4
                                             : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t j = 1; j < n; ++j) {
      const auto c = static_cast<unsigned char>(s[i + j]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto entry = varkel::otpauth::parse(text);
  if (is_utf8(text)) {
    if (!is_utf8(varkel::otpauth::percent_decode(text, true))) std::abort();
  } else if (entry) {
    std::abort();  // bytes that are not UTF-8 are never an entry
  }
  if (!entry) return 0;
  if (entry->type != "TOTP" && entry->type != "HOTP") std::abort();
  for (const std::string* field :
       {&entry->header, &entry->secret, &entry->issuer, &entry->algorithm, &entry->digits, &entry->period}) {
    if (!is_utf8(*field)) std::abort();
  }
  if (varkel::otpauth::scan_record({text}).repr().rfind("{'SW': '9000', 'INFO': '', 'DATA': {'type': ", 0) != 0) {
    std::abort();
  }
  return 0;
}
