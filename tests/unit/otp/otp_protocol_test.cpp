// The OTP application's tables, checks and command APDUs: what the key receives byte for byte,
// and the message a refused line shows.
#include <gtest/gtest.h>

#include <string>

#include "base/failure.hpp"
#include "otp/application.hpp"
#include "otp/otp.hpp"

namespace varkel::otp {
namespace {

// Entry i of a layout as "CC MM UU".
std::string entry(const ByteVec& table, std::size_t i) { return to_hex(std::span(table).subspan(i * 3, 3)); }

// Collects the first byte of each three-byte entry, so the order of characters is checked apart
// from the other two columns. The table size must be a multiple of 3.
std::string characters(const ByteVec& table) {
  std::string out;
  for (std::size_t i = 0; i < table.size(); i += 3) out.push_back(static_cast<char>(table[i]));
  return out;
}

TEST(OtpLayouts, EnglishTableInOrderWithItsValues) {
  const ByteVec& en = english_layout();
  // 96 entries of three bytes. It is an ASSERT because entry() takes a subspan without a check,
  // and a shorter table would be read past its end.
  ASSERT_EQ(en.size(), 288u);
  EXPECT_EQ(characters(en),
            "\r1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'-=[];`\\,./ ~_+{}:\"|<>?!@#$%^&*()");
  EXPECT_EQ(entry(en, 0), "0D 00 28");
  // The index is the character's place in the string above: the carriage return is 0, the digits 1
  // to 9 come next, and zero follows 9 at index 10.
  EXPECT_EQ(entry(en, 1), "31 00 1E");   // 1
  EXPECT_EQ(entry(en, 9), "39 00 26");   // 9
  EXPECT_EQ(entry(en, 10), "30 00 27");  // 0
  EXPECT_EQ(entry(en, 11), "61 00 04");  // a
  EXPECT_EQ(entry(en, 36), "7A 00 1D");  // z
  // A has the same last byte as a, 04, and differs in the middle byte, where 02 stands for Shift.
  EXPECT_EQ(entry(en, 37), "41 02 04");  // A
  EXPECT_EQ(entry(en, 63), "27 00 35");  // apostrophe, as the key wants it
  EXPECT_EQ(entry(en, 69), "60 00 34");  // grave accent
  EXPECT_EQ(entry(en, 74), "20 00 2C");  // space
  EXPECT_EQ(entry(en, 81), "22 02 34");  // quotation mark
  EXPECT_EQ(entry(en, 83), "3C 02 36");  // <
  EXPECT_EQ(entry(en, 84), "3E 02 37");  // >
  EXPECT_EQ(entry(en, 86), "21 02 1E");  // !
  EXPECT_EQ(entry(en, 95), "29 02 27");  // )
}

TEST(OtpLayouts, FrenchTableIsTheEnglishOrderWithoutAngleBrackets) {
  const ByteVec& fr = french_layout();
  // 94 entries, two fewer than the English table. Indexes up to 82 name the same characters in
  // both; behind the missing < and > each index is two lower, so ) is 95 there and 93 here.
  ASSERT_EQ(fr.size(), 282u);
  EXPECT_EQ(characters(fr),
            "\r1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'-=[];`\\,./ ~_+{}:\"|?!@#$%^&*()");
  EXPECT_EQ(entry(fr, 0), "0D 00 28");
  EXPECT_EQ(entry(fr, 1), "31 02 1E");   // digits need Shift
  EXPECT_EQ(entry(fr, 10), "30 02 27");  // 0
  // The last byte names a key position, not a letter. French a has 14 and q has 04, the value of a
  // in the English table; in the same way w takes the English z's 1D.
  EXPECT_EQ(entry(fr, 11), "61 00 14");  // a
  EXPECT_EQ(entry(fr, 23), "6D 00 33");  // m
  EXPECT_EQ(entry(fr, 27), "71 00 04");  // q
  EXPECT_EQ(entry(fr, 33), "77 00 1D");  // w
  EXPECT_EQ(entry(fr, 36), "7A 00 1A");  // z
  EXPECT_EQ(entry(fr, 37), "41 02 14");  // A follows the French a
  EXPECT_EQ(entry(fr, 62), "5A 02 1A");  // Z
  // The middle byte 40 is AltGr, as 02 is Shift, so the two columns together give the keystroke.
  EXPECT_EQ(entry(fr, 63), "27 40 24");  // apostrophe with AltGr
  EXPECT_EQ(entry(fr, 81), "22 02 34");  // quotation mark, as the key wants it
  EXPECT_EQ(entry(fr, 82), "7C 40 23");  // |
  EXPECT_EQ(entry(fr, 83), "3F 02 10");  // ? right after |
  EXPECT_EQ(entry(fr, 93), "29 00 2D");  // )
}

TEST(OtpApdus, PutCarriesTheKeyElementWithTheMakersLengthByte) {
  // Slot 1 becomes P2. The value of element 53 starts with hash 02, type 20 and digits 08, then
  // the key. The body is 2 + 23 bytes for this element and 6 for the name, 31 in all, which is the
  // 1F after P2.
  PutRequest r;
  r.slot = 1;
  r.key = from_hex("3132333435363738393031323334353637383930");  // 20 bytes
  r.hash = OTP_HASH_SHA256;
  r.type = OTP_TYPE_TOTP;
  r.digits = 8;
  r.name = "mail";
  // 53 16: 22, although 23 bytes follow.
  EXPECT_EQ(to_hex_compact(put_apdu(r)),
            "000900011F53160220083132333435363738393031323334353637383930"
            "51046D61696C");
  // While this is unset no 5C element is sent. Setting it appends three bytes, and the body length
  // grows from 1F to 22.
  r.onkeydown = 1;
  EXPECT_EQ(to_hex_compact(put_apdu(r)),
            "000900012253160220083132333435363738393031323334353637383930"
            "51046D61696C5C0101");
  // The longest key still fits a one-byte length; the name's length forms are the codec's.
  r.key.assign(MAX_KEY_BYTES, 0xAB);
  r.name.assign(200, 'n');
  const ByteVec longest = put_apdu(r);
  // The body is 335 bytes, too many for one length byte, so the length takes the three-byte form
  // 00 01 4F. Element 53 shows 7E, 126, which is the 124 key bytes plus 2.
  EXPECT_EQ(to_hex_compact(std::span(longest).first(11)), "0009000100014F537E0220");
  // 7 bytes of header and length, 129 for the key element (5 + 124), 203 for the name (51 81 C8
  // and 200 letters) and 3 for the 5C element left set above.
  EXPECT_EQ(longest.size(), 7u + 129 + 203 + 3);
}

TEST(OtpApdus, EveryOtherCommand) {
  // The slot goes in P2 for delete, set default, get default and list. The name is a 51 element
  // with its own length, so "mail" makes a body of 6 bytes.
  EXPECT_EQ(to_hex_compact(delete_apdu(0, "mail")), "000800000651046D61696C");
  EXPECT_EQ(to_hex_compact(set_default_apdu(0xF0, "mail")), "00E500F00651046D61696C");
  EXPECT_EQ(to_hex_compact(get_default_apdu(1)), "00E6000100");
  EXPECT_EQ(to_hex_compact(list_apdu(0xF0)), "001700F000");
  // The old forms are the same commands without the last 00; list and reset fall back to them when
  // a key answers 6700.
  EXPECT_EQ(to_hex_compact(list_apdu_old()), "00170000");
  EXPECT_EQ(to_hex_compact(reset_apdu()), "0007000000");
  EXPECT_EQ(to_hex_compact(reset_apdu_old()), "00070000");
  EXPECT_EQ(to_hex_compact(swap_apdu()), "00E7000000");
  EXPECT_EQ(to_hex_compact(get_language_apdu()), "00A700000131");
  // The first argument, the slot, lands in P2 and the second in P1. An empty challenge is still
  // sent as 54 00, so the element is there for each type.
  EXPECT_EQ(to_hex_compact(calculate_apdu(0, 1, ByteVec{}, "mail")),
            "00A20001085400"
            "51046D61696C");
  const ByteVec en = set_language_apdu(english_layout());
  // P2 is 01 for setting and 00 for reading. The table follows bare, without a tag, and its length
  // 288 is the 0120 at the end; the French table's 282 is 011A.
  EXPECT_EQ(to_hex_compact(std::span(en).first(7)), "00A70001000120");
  EXPECT_EQ(en.size(), 7u + 288);
  const ByteVec fr = set_language_apdu(french_layout());
  EXPECT_EQ(to_hex_compact(std::span(fr).first(7)), "00A7000100011A");
  EXPECT_EQ(fr.size(), 7u + 282);
}

// Each put line with its faults; the first check in the order slot, key, hash, type, digits,
// name, onkeydown decides the message.
TEST(OtpChecks, PutChecksInOrder) {
  // The base each case starts from. A case then changes just the fields it names, so the faults in
  // it are known.
  const PutOptions good{0, "3132 3334", "sha1", "hotp", std::nullopt, "mail", std::nullopt};
  struct Case {
    PutOptions o;
    std::string message;
  };
  // Works on a copy, so one case's faults do not leak into the next.
  auto with = [&](auto change) {
    PutOptions o = good;
    change(o);
    return o;
  };
  const Case cases[] = {
      {with([](PutOptions& o) {
         // Three faults at once: slot, key and name. Just the slot's message may appear, which
         // pins the slot check as the first one.
         o.slot = 2;
         o.key = "xyz";
         o.name = "a";
       }),
       "slot must be in [0, 1, 240]."},
      {with([](PutOptions& o) {
         // Three hex digits do not make whole bytes, so the key is refused before the unknown hash
         // is looked at.
         o.key = "313";
         o.hash = "md5";
       }),
       "key error."},
      {with([](PutOptions& o) { o.key = "31g2"; }), "key error."},
      {with([](PutOptions& o) {
         // 250 hex digits are 125 bytes, one more than the limit; the message reports bytes, not
         // digits.
         static const std::string long_key(250, 'A');
         o.key = long_key;
       }),
       "key too long: 125 bytes, at most 124."},
      {with([](PutOptions& o) {
         o.hash = "SHA512";
         o.type = "x";
       }),
       "hash_algorithm must be in ['SHA1', 'SHA256']."},
      {with([](PutOptions& o) {
         o.type = "OCRA";
         o.digits = 7;
       }),
       "type must be in ['HOTP', 'TOTP', 'STATIC_PASSWORD', 'CHALLENGE_RESPONSE']."},
      {with([](PutOptions& o) {
         // 7 lies between the two accepted counts, which shows that the check is for membership
         // and not for a range.
         o.digits = 7;
         o.name = "abc";
       }),
       "digits must be in [6, 8]."},
      {with([](PutOptions& o) { o.digits = -6; }), "digits must be in [6, 8]."},
      {with([](PutOptions& o) {
         // A name of three characters is one too short, and the name check comes before the one
         // for onkeydown.
         o.name = "abc";
         o.onkeydown = 300;
       }),
       "name error."},
      {with([](PutOptions& o) { o.name = std::string(65, 'n'); }), "name error."},
      {with([](PutOptions& o) { o.onkeydown = 256; }), "onkeydown must be in 0..255 (1: wait for a touch, 0: do not)."},
      {with([](PutOptions& o) { o.onkeydown = -1; }), "onkeydown must be in 0..255 (1: wait for a touch, 0: do not)."},
  };
  for (const Case& c : cases) {
    try {
      check_put(c.o);
      // Reached when nothing was thrown. Without it a check that stopped refusing a bad line would
      // pass unnoticed.
      ADD_FAILURE() << "accepted, expected " << c.message;
    } catch (const Failure& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(OtpChecks, PutAcceptsWhatTheKeyTakes) {
  // Case does not matter for hash and type, and blanks and tabs in the key are dropped, also at
  // its ends.
  PutOptions o{240, " 31 32\t33 34 ", "Sha256", "challenge_response", std::nullopt, "a b  ", 0};
  PutRequest r = check_put(o);
  EXPECT_EQ(r.slot, 0xF0);
  EXPECT_EQ(r.key, (ByteVec{0x31, 0x32, 0x33, 0x34}));  // blanks between the digits removed
  EXPECT_EQ(r.hash, OTP_HASH_SHA256);
  EXPECT_EQ(r.type, OTP_TYPE_CHALLENGE_RESPONSE);
  EXPECT_EQ(r.digits, 6);      // absent
  EXPECT_EQ(r.name, "a b  ");  // put keeps the name's blanks
  EXPECT_EQ(r.onkeydown, 0);
  o.digits = 0;
  // An explicit 0 counts as absent and gives the default of 6, though it is not in the list of
  // accepted values.
  EXPECT_EQ(check_put(o).digits, 6);
  o.digits = 8;
  EXPECT_EQ(check_put(o).digits, 8);
  // Names count characters, not bytes: 64 two-byte characters pass, 3 do not.
  std::string wide;
  // 64 characters of two bytes make 128 bytes, so a byte count would refuse this name at the upper
  // limit.
  for (int i = 0; i < 64; ++i) wide += "\xC3\xA4";
  o.name = wide;
  EXPECT_NO_THROW(check_put(o));
  // Three characters but six bytes: a byte count would let this one through, as the minimum is
  // four.
  o.name = "\xC3\xA4\xC3\xA4\xC3\xA4";
  EXPECT_THROW(check_put(o), Failure);
}

TEST(OtpChecks, DeleteRemovesBlanksFromTheNameFirst) {
  // Blanks go from inside the name as well as from its ends, and the length is checked on what is
  // left.
  const NameRequest r = check_delete(0, " m a i l ");
  EXPECT_EQ(r.name, "mail");
  EXPECT_EQ(to_hex_compact(delete_apdu(r.slot, r.name)), "000800000651046D61696C");
  // "a b c" is 5 characters, but only 3 once its blanks are gone.
  EXPECT_THROW(check_delete(0, "a b c"), Failure);
  // set_default does not strip, so the same text counts as five characters and is accepted
  // unchanged.
  EXPECT_EQ(check_set_default(0, "a b c").name, "a b c");
}

TEST(OtpChecks, CalcChecksAndTheChallengeOnlyForChallengeResponse) {
  struct Case {
    CalcOptions o;
    std::string message;  // empty: accepted
  };
  // The first three cases fix the order slot, type, name: each carries the later faults as well,
  // and just the earliest is reported. The challenge is then checked for CHALLENGE_RESPONSE:
  // absent, empty, blank, odd-length and non-hex text give one and the same message.
  const Case cases[] = {
      {{7, "nope", "x", std::nullopt, std::nullopt}, "slot must be in [0, 1, 240]."},
      {{0, "nope", "x", std::nullopt, std::nullopt},
       "type must be in ['HOTP', 'TOTP', 'STATIC_PASSWORD', 'CHALLENGE_RESPONSE']."},
      {{0, "hotp", "x", std::nullopt, std::nullopt}, "name error."},
      {{0, "CHALLENGE_RESPONSE", "mail", std::nullopt, std::nullopt}, "challenge error."},
      {{0, "CHALLENGE_RESPONSE", "mail", "", std::nullopt}, "challenge error."},
      {{0, "CHALLENGE_RESPONSE", "mail", "  ", std::nullopt}, "challenge error."},
      {{0, "CHALLENGE_RESPONSE", "mail", "123", std::nullopt}, "challenge error."},
      {{0, "CHALLENGE_RESPONSE", "mail", "zz", std::nullopt}, "challenge error."},
      {{0, "CHALLENGE_RESPONSE", "mail", "01 02", std::nullopt}, ""},
      {{0, "HOTP", "mail", "zzz", std::nullopt}, ""},  // ignored
      {{0, "TOTP", "mail", std::nullopt, 0},
       "the period must be a positive number of seconds...challenage must like this 2020-02-02 00:02:00"},
      {{0, "TOTP", "mail", std::nullopt, -30},
       "the period must be a positive number of seconds...challenage must like this 2020-02-02 00:02:00"},
      {{0, "HOTP", "mail", std::nullopt, 0}, ""},  // the period is TOTP's only
  };
  for (const Case& c : cases) {
    // Fresh for each case and left empty when nothing is thrown, so an accepted line compares
    // equal to an empty message.
    std::string got;
    try {
      check_calc(c.o);
    } catch (const Failure& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.message) << c.o.type << " " << c.o.challenge.value_or("-");
  }
  EXPECT_EQ(check_calc({0, "challenge_response", "mail", "01 02", std::nullopt}).challenge, (ByteVec{1, 2}));
  // A period left out becomes 30 seconds, while an explicit 0 is refused in the cases above and
  // does not fall back to it.
  EXPECT_EQ(check_calc({0, "totp", "mail", std::nullopt, std::nullopt}).period, 30);
}

TEST(OtpChecks, SlotsAndCountries) {
  EXPECT_EQ(check_slot(0), 0);
  EXPECT_EQ(check_slot(1), 1);
  EXPECT_EQ(check_slot(240), 0xF0);
  EXPECT_THROW(check_slot(-1), Failure);
  EXPECT_THROW(check_slot(256), Failure);  // not 0 once cut to a byte
  // Compares addresses: the result is a reference to the one shared table, not a copy of it.
  EXPECT_EQ(&check_country("en"), &english_layout());
  EXPECT_EQ(&check_country("Fr"), &french_layout());
  try {
    check_country("de");
    ADD_FAILURE();
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(), "country error.");
  }
}

TEST(OtpAnswers, CodeDecoding) {
  // Byte 2 is the digit count and bytes 3 to 6 the value, high byte first. The value 5 is padded
  // on the left to eight digits.
  EXPECT_EQ(parse_code(ByteVec{0x76, 0x05, 0x08, 0x00, 0x00, 0x00, 0x05}), "00000005");
  // The top bit of the truncated value is not part of it: 0x7FFFFFFF mod 10^6.
  EXPECT_EQ(parse_code(ByteVec{0x76, 0x05, 0x06, 0xFF, 0xFF, 0xFF, 0xFF}), "483647");
  EXPECT_EQ(parse_code(ByteVec{0x76, 0x05, 0x06, 0x4C, 0x93, 0xCF, 0x18, 0xEE}), "755224");  // later bytes ignored
  // Six bytes leave the value one byte short. The two lines after it have a full value but digit
  // counts of 9 and 0, which are refused as well.
  EXPECT_THROW(parse_code(ByteVec{0x76, 0x05, 0x06, 0x00, 0x00, 0x00}), Failure);
  EXPECT_THROW(parse_code(ByteVec{0x76, 0x05, 0x09, 0x00, 0x00, 0x00, 0x05}), Failure);
  EXPECT_THROW(parse_code(ByteVec{0x76, 0x05, 0x00, 0x00, 0x00, 0x00, 0x05}), Failure);
}

TEST(OtpAnswers, ListElements) {
  // Tags are not looked at; type and hash share the first value byte.
  const auto two = parse_list(1, from_hex("52 05 21 6D 61 69 6C 99 04 53 76 70 6E"));
  // An empty optional means a broken list, an empty vector a slot without credentials. Callers
  // must test for the first before they dereference.
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].entry().repr(), "{'slot': 1, 'type': 'TOTP', 'hash': 'SHA1', 'name': 'mail'}");
  // In 0x53 neither half is a known type or hash. The credential is still listed, with None for
  // both, so an unknown kind does not hide its name.
  EXPECT_EQ((*two)[1].entry().repr(), "{'slot': 1, 'type': None, 'hash': None, 'name': 'vpn'}");
  EXPECT_EQ(parse_list(0, from_hex("52 01 21"))->size(), 0u);  // 3 bytes or fewer: an empty slot
  EXPECT_EQ(parse_list(0, ByteVec{})->size(), 0u);
  // The length says 5 but four bytes follow. Here and in the next two lines one bad element spoils
  // the whole answer, even behind a good one.
  EXPECT_FALSE(parse_list(0, from_hex("52 05 21 6D 61 69")));           // half an element
  EXPECT_FALSE(parse_list(0, from_hex("52 02 11 61 52 00")));           // an empty element
  EXPECT_FALSE(parse_list(0, from_hex("52 04 11 61 FF 62")));           // a name that is not UTF-8
  EXPECT_FALSE(parse_list(0, from_hex("52 83 00 00 04 11 61 62 63")));  // no such length form
  // 81 announces one length byte, and the 04 behind it is the length, so this form is read while
  // the 83 form above is refused.
  EXPECT_EQ(parse_list(0, from_hex("52 81 04 11 61 62 63"))->size(), 1u);
}

TEST(OtpAnswers, DefaultAndLanguage) {
  EXPECT_EQ(parse_default(from_hex("51 05 00 6D 61 69 6C")), "mail");
  // The first value byte is not part of the name. When nothing follows it there is no default,
  // which is told apart from an empty name.
  EXPECT_EQ(parse_default(from_hex("51 01 00")), std::nullopt);
  EXPECT_EQ(parse_language(ByteVec{}), "EN");
  EXPECT_EQ(parse_language(ByteVec{1}), "EN");
  EXPECT_EQ(parse_language(ByteVec{2}), "FR");
  // A value outside the known ones reads as EN, just as an empty answer does; it raises no error.
  EXPECT_EQ(parse_language(ByteVec{3}), "EN");
}

}  // namespace
}  // namespace varkel::otp
