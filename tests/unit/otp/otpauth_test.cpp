#include "otp/otpauth.hpp"

#include <gtest/gtest.h>

namespace varkel::otpauth {
namespace {

struct Case {
  const char* what;
  std::string data;
  std::optional<Entry> want;  // nullopt: the code is skipped
};

Entry totp(std::string header, std::string secret, std::string issuer = "", std::string algorithm = "SHA1",
           std::string digits = "6", std::string period = "30") {
  return Entry{"TOTP",
               std::move(header),
               std::move(secret),
               std::move(issuer),
               std::move(algorithm),
               std::move(digits),
               std::move(period)};
}

TEST(Otpauth, ParsesEveryKindOfCode) {
  Entry hotp = totp("bob", "ABC");
  hotp.type = "HOTP";
  const Case cases[] = {
      {"label, issuer, lower-case secret, period",
       "otpauth://totp/Example:alice?secret=jbswy3dpehpk3pxp&issuer=Example&period=60",
       totp("alice", "JBSWY3DPEHPK3PXP", "Example", "SHA1", "6", "60")},
      {"HOTP: the counter is ignored, defaults kept", "otpauth://hotp/bob?secret=ABC&counter=5", hotp},
      {"host in capitals", "otpauth://TOTP/alice?secret=ABC", std::nullopt},
      {"scheme in capitals", "OTPAUTH://totp/alice?secret=ABC", totp("alice", "ABC")},
      {"label without issuer", "otpauth://totp/alice?secret=ABC", totp("alice", "ABC")},
      {"the label is cut by the issuer's length", "otpauth://totp/Example:alice?secret=A&issuer=Ex",
       totp("mple:alice", "A", "Ex")},
      {"the cut counts characters, not bytes", "otpauth://totp/B%C3%A4ck:alice?issuer=B%C3%A4ck",
       totp("alice", "",
            "B\xC3\xA4"
            "ck")},
      {"invalid Base32 kept as written", "otpauth://totp/a?secret=not-base32!1", totp("a", "NOT-BASE32!1")},
      {"the fragment wins over the query", "otpauth://totp/a?secret=A&digits=6#digits=8",
       totp("a", "A", "", "SHA1", "8")},
      {"digits only in the fragment", "otpauth://totp/a#digits=8&algorithm=sha256", totp("a", "", "", "SHA256", "8")},
      {"bytes that are not UTF-8", "otpauth://totp/a?secret=\xFF", std::nullopt},
      {"another scheme", "https://example.com/totp?secret=A", std::nullopt},
      {"no host", "otpauth:totp/a?secret=A", std::nullopt},
      {"a host that is not exactly totp", "otpauth://user@totp/a?secret=A", std::nullopt},
      {"empty", "", std::nullopt},
      {"the first of repeated names counts", "otpauth://totp/a?secret=AAA&secret=BBB", totp("a", "AAA")},
      {"plus is a blank, percent sequences decoded", "otpauth://totp/Big%20Corp:alice?issuer=Big+Corp&secret=A",
       totp("alice", "A", "Big Corp")},
      {"pairs without a value are dropped, so the next issuer is the first",
       "otpauth://totp/X:alice?issuer=&issuer=X&secret&period=", totp("alice", "", "X")},
      {"names match as substrings, the first rule wins", "otpauth://totp/7:a?x_secret_y=abc&issuer_digits=7",
       totp("a", "ABC", "7")},
      {"';' does not separate pairs", "otpauth://totp/a?secret=A;digits=8", totp("a", "A;DIGITS=8")},
      {"the text is decoded once more in the query", "otpauth://totp/a?secret=%2541", totp("a", "A")},
      {"%23 in the text opens a fragment", "otpauth://totp/a?secret=A%23secret=B", totp("a", "B")},
      {"decoded bytes that are not UTF-8 become U+FFFD", "otpauth://totp/a%FF?secret=A", totp("a\xEF\xBF\xBD", "A")},
      {"leading blanks and line ends are dropped", " otpauth://totp/a?secret=A\r\n", totp("a", "A")},
      {"no path", "otpauth://totp?issuer=X&secret=A", totp("", "A", "X")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<Entry> got = parse(c.data);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->to_record().repr(), c.want->to_record().repr());
    }
  }
}

TEST(Otpauth, PercentDecodingKeepsMalformedSequences) {
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%G1%41"), "%G1A");
  EXPECT_EQ(percent_decode("a+b%2B"), "a+b+");
  EXPECT_EQ(percent_decode("a+b%2B", true), "a b+");
  EXPECT_EQ(percent_decode("%E2%82"), "\xEF\xBF\xBD");  // a cut sequence: one replacement
  EXPECT_EQ(percent_decode("\xC3\xA4%C3%A4"), "\xC3\xA4\xC3\xA4");
}

TEST(Otpauth, ScanRecordHasOneEntryOrSaysWhy) {
  const std::string alice = "otpauth://totp/Example:alice?secret=jbswy3dpehpk3pxp&issuer=Example&period=60";
  EXPECT_EQ(scan_record({"https://example.com", alice}).repr(),
            "{'SW': '9000', 'INFO': '', 'DATA': {'type': 'TOTP', 'header': 'alice', 'secret': 'JBSWY3DPEHPK3PXP', "
            "'issuer': 'Example', 'algorithm': 'SHA1', 'digits': '6', 'period': '60'}}");
  EXPECT_EQ(scan_record({alice, alice}).repr(),
            "{'SW': '80900000', 'INFO': 'Scan to multiple valid QR codes', 'DATA': ''}");
  EXPECT_EQ(scan_record({}).repr(), "{'SW': '80900000', 'INFO': 'No valid QR code scanned', 'DATA': ''}");
  EXPECT_EQ(scan_record({"otpauth://TOTP/a", "hello"}).repr(),
            "{'SW': '80900000', 'INFO': 'No valid QR code scanned', 'DATA': ''}");
}

}  // namespace
}  // namespace varkel::otpauth
