#pragma once
// otpauth key URIs as enrolment QR codes carry them
// ("otpauth://totp/Issuer:account?secret=...&issuer=Issuer"), and the record of one scan.
//
// The reading is deliberately lenient and compatible with what authenticator sites put in
// their codes:
//  - the whole text is percent-decoded once, then split as a URI; the scheme is compared without
//    regard to case, the host must be exactly "totp" or "hotp";
//  - the query, then the fragment, are read as name=value pairs separated by "&" only (";" is
//    part of a value, as in today's URL parsers); "+" is a blank and percent sequences are
//    decoded again; pairs without a value are dropped; of a repeated name the first value counts;
//  - a name is matched by substring, first rule wins: "issuer", "algorithm", "secret", "digits",
//    "period"; everything else (counter, image, ...) is ignored; values of the fragment win;
//  - the account name is the path without its "/", cut by the issuer's length + 1 characters
//    when there is an issuer (the "Issuer:account" label form);
//  - nothing is validated: secret and algorithm are upper-cased and otherwise kept as written.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"

namespace varkel::otpauth {

struct Entry {
  std::string type;  // TOTP or HOTP
  std::string header;
  std::string secret;
  std::string issuer;
  std::string algorithm = "SHA1";
  std::string digits = "6";
  std::string period = "30";

  // {'type': ..., 'header': ..., 'secret': ..., 'issuer': ..., 'algorithm': ..., 'digits': ...,
  // 'period': ...}
  Record to_record() const;
  bool operator==(const Entry&) const = default;
};

// The entry of one decoded code; nullopt when its bytes are not UTF-8 or it is not an otpauth
// URI of type totp or hotp.
std::optional<Entry> parse(std::string_view data);

// Percent-decoding as URL query readers do it: %XX sequences become bytes, malformed sequences
// stay as written, decoded bytes that do not form UTF-8 become U+FFFD; with plus_as_blank, "+"
// becomes " " first. The input must be UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_blank = false);

// Messages of a scan that did not find exactly one entry.
inline constexpr std::string_view NO_VALID_CODE = "No valid QR code scanned";
inline constexpr std::string_view SEVERAL_VALID_CODES = "Scan to multiple valid QR codes";

// The record of a scan, from the codes' data in the order the reader reported them:
// exactly one valid entry: {'SW': '9000', 'INFO': '', 'DATA': {entry}};
// none: {'SW': '80900000', 'INFO': 'No valid QR code scanned', 'DATA': ''};
// several: {'SW': '80900000', 'INFO': 'Scan to multiple valid QR codes', 'DATA': ''}.
Record scan_record(const std::vector<std::string>& codes);

}  // namespace varkel::otpauth
