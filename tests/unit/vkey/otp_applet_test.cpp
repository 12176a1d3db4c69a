// The virtual key's OTP applet, driven through the card layer as every transport reaches it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/vkey_fixture.hpp"
#include "vkey/bus.hpp"
#include "vkey/otp/layouts.hpp"

namespace {

using namespace vkt;
namespace vk = varkel::vkey;
using namespace std::chrono_literals;

constexpr std::uint8_t HOTP = 0x10, TOTP = 0x20, STATIC = 0x30, CR = 0x40;
constexpr std::uint8_t SHA1 = 1, SHA256 = 2;

Bytes str(std::string_view s) { return {s.begin(), s.end()}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes tlv(std::uint8_t tag, const Bytes& v) { return cat({{tag, static_cast<std::uint8_t>(v.size())}, v}); }
Bytes name_el(std::string_view n) { return tlv(0x51, str(n)); }

// The key element as the program writes it: its length byte one less than what follows.
Bytes key_el(std::uint8_t hash, std::uint8_t type, std::uint8_t digits, const Bytes& secret) {
  return cat({{0x53, static_cast<std::uint8_t>(secret.size() + 2), hash, type, digits}, secret});
}

// Short Lc up to 255 bytes, extended above; `le` adds a short Le of 00.
Bytes apdu(std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data = {}, bool le = false) {
  Bytes lc;
  if (data.size() > 255)
    lc = {0x00, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  else if (!data.empty())
    lc = {static_cast<std::uint8_t>(data.size())};
  return cat({{0x00, ins, p1, p2}, lc, data, le ? Bytes{0x00} : Bytes{}});
}

// A full key on the virtual bus with the OTP applet selected; touches come late after 150 ms.
struct OtpKey {
  OtpKey() : bus(options()) {
    control("plug full");
    key = bus.key("");
    EXPECT_EQ(sw_of(send(hex("00A4040009A000000A2783260101"))), 0x9000);
  }
  static vk::KeyOptions options() {
    vk::KeyOptions o;
    vk::fido::Timing t;
    t.late_touch = 150ms;
    o.timing = t;
    return o;
  }
  std::string control(const std::string& line) {
    bool ok = false;
    std::string out = bus.control(line, ok);
    EXPECT_TRUE(ok) << line << ": " << out;
    return out;
  }
  Bytes send(const Bytes& a) { return key->card().transmit(session, a); }
  // As the channels do it: 61xx pieces fetched with GET RESPONSE and joined.
  Bytes exchange(const Bytes& a, int* pieces = nullptr) {
    Bytes r = send(a), all;
    int n = 1;
    while (r.size() >= 2 && r[r.size() - 2] == 0x61) {
      all.insert(all.end(), r.begin(), r.end() - 2);
      r = send({0x00, 0xC0, 0x00, 0x00, r.back()});
      ++n;
    }
    all.insert(all.end(), r.begin(), r.end());
    if (pieces) *pieces = n;
    return all;
  }
  std::uint16_t put(std::uint8_t slot, std::uint8_t type, std::uint8_t hash, const Bytes& secret, std::string_view name,
                    std::uint8_t digits = 6, std::optional<std::uint8_t> keydown = {}) {
    Bytes d = cat({key_el(hash, type, digits, secret), name_el(name)});
    if (keydown) d = cat({d, {0x5C, 0x01, *keydown}});
    return sw_of(send(apdu(0x09, 0x00, slot, d)));
  }
  Bytes calc(std::uint8_t slot, std::uint8_t p1, std::string_view name, const Bytes& challenge = {}) {
    return exchange(apdu(0xA2, p1, slot, cat({tlv(0x54, challenge), name_el(name)})));
  }
  Bytes list(std::uint8_t slot) { return exchange(apdu(0x17, 0x00, slot, {}, true)); }

  vk::Bus bus;
  std::shared_ptr<vk::Key> key;
  vk::CardSession session;
};

// The code of an OTP answer 76 05 DIGITS V1..V4 (and 9000): V mod 10^DIGITS, zero-padded.
std::string code_of(const Bytes& r) {
  EXPECT_EQ(r.size(), 9u);
  EXPECT_EQ(sw_of(r), 0x9000);
  if (r.size() != 9 || r[0] != 0x76 || r[1] != 0x05) return "bad answer";
  std::uint64_t v = static_cast<std::uint64_t>(r[3] & 0x7F) << 24 | r[4] << 16 | r[5] << 8 | r[6], m = 1;
  for (int i = 0; i < r[2]; ++i) m *= 10;
  std::string s = std::to_string(v % m);
  return std::string(r[2] - s.size(), '0') + s;
}

Bytes step(std::uint64_t t) {
  Bytes b(8);
  for (int i = 7; i >= 0; --i, t >>= 8) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(t);
  return b;
}

const Bytes RFC_SHA1 = str("12345678901234567890");
const Bytes RFC_SHA256 = str("12345678901234567890123456789012");

TEST(OtpApplet, HotpCountsThroughRfc4226) {
  OtpKey k;
  ASSERT_EQ(k.put(0, HOTP, SHA1, RFC_SHA1, "rfc4226"), 0x9000);
  for (const char* want :
       {"755224", "287082", "359152", "969429", "338314", "254676", "287922", "162583", "399871", "520489"})
    EXPECT_EQ(code_of(k.calc(0, 1, "rfc4226")), want);
  EXPECT_NE(k.control("otp").find("type=HOTP hash=SHA1 digits=6 keydown=0 counter=10 name=rfc4226"), std::string::npos);
}

TEST(OtpApplet, TotpOfTheHostsTimeStepRfc6238) {
  OtpKey k;
  ASSERT_EQ(k.put(1, TOTP, SHA1, RFC_SHA1, "totp-sha1", 8), 0x9000);
  ASSERT_EQ(k.put(1, TOTP, SHA256, RFC_SHA256, "totp-sha256", 8), 0x9000);
  struct Case {
    std::uint64_t time;
    const char* name;
    const char* code;
  };
  for (const Case& c : {Case{59, "totp-sha1", "94287082"}, Case{59, "totp-sha256", "46119246"},
                        Case{1111111109, "totp-sha1", "07081804"}, Case{1111111109, "totp-sha256", "68084774"},
                        Case{1111111111, "totp-sha1", "14050471"}, Case{1111111111, "totp-sha256", "67062674"},
                        Case{1234567890, "totp-sha1", "89005924"}, Case{1234567890, "totp-sha256", "91819424"},
                        Case{2000000000, "totp-sha1", "69279037"}, Case{2000000000, "totp-sha256", "90698825"},
                        Case{20000000000, "totp-sha1", "65353130"}, Case{20000000000, "totp-sha256", "77737706"}}) {
    EXPECT_EQ(code_of(k.calc(1, 1, c.name, step(c.time / 30))), c.code) << c.time << " " << c.name;
  }
  // The verb gives the last time step back, so a test can recompute the code elsewhere.
  EXPECT_NE(k.control("otp").find("calc slot=1 type=TOTP challenge=0000000027BC86AA step=666666666 name=totp-sha256"),
            std::string::npos);
}

TEST(OtpApplet, ChallengeResponseAndStaticPassword) {
  OtpKey k;
  const Bytes secret = hex("0102030405060708090A0B0C0D0E0F10111213"),
              challenge = str("a challenge of 64 bytes or less");
  ASSERT_EQ(k.put(0, CR, SHA1, secret, "cr-sha1"), 0x9000);
  ASSERT_EQ(k.put(0, CR, SHA256, secret, "cr-sha256", 8), 0x9000);
  std::string password;  // the longest a key takes
  while (password.size() < 125) password += "correct horse battery staple ";
  password.resize(125);
  ASSERT_EQ(k.put(0, STATIC, SHA1, str(password), "password"), 0x9000);
  for (auto [name, md, hash] :
       {std::tuple{"cr-sha1", EVP_sha1(), SHA1}, std::tuple{"cr-sha256", EVP_sha256(), SHA256}}) {
    Bytes mac(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    ASSERT_TRUE(
        HMAC(md, secret.data(), static_cast<int>(secret.size()), challenge.data(), challenge.size(), mac.data(), &n));
    mac.resize(n);
    EXPECT_EQ(k.calc(0, 0, name, challenge), cat({{0x55, static_cast<std::uint8_t>(n + 1), hash}, mac, {0x90, 0x00}}))
        << name;
  }
  EXPECT_NE(k.control("otp").find("calc slot=0 type=CHALLENGE_RESPONSE challenge=61206368"), std::string::npos);
  EXPECT_EQ(k.calc(0, 0, "password"), cat({{0x55, 126, 0x00}, str(password), {0x90, 0x00}}));
  const std::string state = k.control("otp");
  for (const char* secret_text : {"0102030405060708", "correct horse", "636F727265637420686F727365"})
    EXPECT_EQ(state.find(secret_text), std::string::npos) << "the verb shows a secret: " << state;
}

TEST(OtpApplet, SlotsActiveCredentialsSwapDeleteReset) {
  OtpKey k;
  ASSERT_EQ(k.put(0, TOTP, SHA256, RFC_SHA1, "first"), 0x9000);
  ASSERT_EQ(k.put(0, HOTP, SHA1, RFC_SHA1, "second", 8, 1), 0x9000);
  ASSERT_EQ(k.put(0, STATIC, SHA1, str("pw"), "third", 6, 0), 0x9000);
  ASSERT_EQ(k.put(1, CR, SHA1, RFC_SHA1, "other"), 0x9000);
  ASSERT_EQ(k.put(0xF0, HOTP, SHA1, RFC_SHA1, "spare"), 0x9000);
  // One entry per credential in the order put: 52, length, type | hash, name.
  EXPECT_EQ(k.list(0), cat({tlv(0x52, cat({{0x22}, str("first")})),
                            tlv(0x52, cat({{0x11}, str("second")})),
                            tlv(0x52, cat({{0x31}, str("third")})),
                            {0x90, 0x00}}));
  EXPECT_EQ(k.list(0xF0), cat({tlv(0x52, cat({{0x11}, str("spare")})), {0x90, 0x00}}));

  const auto get_default = [&](std::uint8_t slot) { return k.exchange(apdu(0xE6, 0x00, slot, {}, true)); };
  EXPECT_EQ(get_default(0), hex("9000"));  // nothing active yet
  ASSERT_EQ(sw_of(k.send(apdu(0xE5, 0x00, 0x00, name_el("second")))), 0x9000);
  EXPECT_EQ(get_default(0), cat({{0x51, 7, 0x00}, str("second"), {0x90, 0x00}}));

  ASSERT_EQ(sw_of(k.send(hex("00E7000000"))), 0x9000);  // slots 0 and 1 trade places, active names too
  EXPECT_EQ(k.list(0), cat({tlv(0x52, cat({{0x41}, str("other")})), {0x90, 0x00}}));
  EXPECT_EQ(get_default(1), cat({{0x51, 7, 0x01}, str("second"), {0x90, 0x00}}));
  EXPECT_EQ(k.control("otp"),
            "slot 0 active=-\n"
            "slot 1 active=second\n"
            "slot 240 active=-\n"
            "credential slot=0 type=CHALLENGE_RESPONSE hash=SHA1 digits=6 keydown=0 counter=0 name=other\n"
            "credential slot=1 type=TOTP hash=SHA256 digits=6 keydown=0 counter=0 name=first\n"
            "credential slot=1 type=HOTP hash=SHA1 digits=8 keydown=1 counter=0 name=second\n"
            "credential slot=1 type=STATIC_PASSWORD hash=SHA1 digits=6 keydown=0 counter=0 name=third\n"
            "credential slot=240 type=HOTP hash=SHA1 digits=6 keydown=0 counter=0 name=spare\n"
            "layout EN length=288\n");

  ASSERT_EQ(sw_of(k.send(apdu(0x08, 0x00, 0x01, name_el("second")))), 0x9000);  // the active one
  EXPECT_EQ(get_default(1), hex("9000"));
  EXPECT_EQ(k.list(1),
            cat({tlv(0x52, cat({{0x22}, str("first")})), tlv(0x52, cat({{0x31}, str("third")})), {0x90, 0x00}}));
  // A deleted name is free again.
  EXPECT_EQ(k.put(1, HOTP, SHA1, RFC_SHA1, "second"), 0x9000);

  // Reset: every slot empty; both forms of the command.
  for (const char* reset : {"0007000000", "00070000"}) {
    ASSERT_EQ(k.put(0, HOTP, SHA1, RFC_SHA1, "again"), 0x9000) << reset;
    ASSERT_EQ(sw_of(k.send(hex(reset))), 0x9000);
    for (std::uint8_t slot : {0x00, 0x01, 0xF0}) EXPECT_EQ(k.list(slot), hex("9000")) << reset;
  }
  EXPECT_EQ(k.list(0), k.exchange(hex("00170000")));  // the list command without Le
}

TEST(OtpApplet, KeyboardLayouts) {
  // Spot checks of the tables against the layouts: sizes, a digit, letters that move, '<' only in English.
  const Bytes& en = varkel::vkey::otp::english_layout();
  const Bytes& fr = varkel::vkey::otp::french_layout();
  ASSERT_EQ(en.size(), 288u);
  ASSERT_EQ(fr.size(), 282u);
  EXPECT_EQ(Bytes(en.begin(), en.begin() + 6), hex("0D0028"
                                                   "31001E"));
  EXPECT_EQ(Bytes(fr.begin() + 3, fr.begin() + 6), hex("31021E"));
  EXPECT_EQ(Bytes(fr.begin() + 33, fr.begin() + 36), hex("610014"));            // a
  EXPECT_EQ(Bytes(fr.begin() + 33 + 78, fr.begin() + 36 + 78), hex("410214"));  // A
  EXPECT_EQ(Bytes(en.end() - 3, en.end()), hex("290227"));
  EXPECT_EQ(Bytes(fr.end() - 3, fr.end()), hex("29002D"));
  EXPECT_NE(std::find(en.begin(), en.end(), '<'), en.end());
  for (std::size_t i = 0; i < fr.size(); i += 3) EXPECT_NE(fr[i], '<');

  OtpKey k;
  const Bytes get = hex("00A700000131");
  EXPECT_EQ(k.send(get), hex("019000"));  // a new key types English
  struct Case {
    Bytes table;
    const char* answer;
    const char* shown;
  };
  for (const Case& c : {Case{fr, "029000", "layout FR length=282"}, Case{en, "019000", "layout EN length=288"},
                        Case{hex("610004"), "009000", "layout custom length=3"}}) {
    // The program always sends the table with a three-byte Lc.
    Bytes set = cat({hex("00A70001"),
                     {0x00, static_cast<std::uint8_t>(c.table.size() >> 8), static_cast<std::uint8_t>(c.table.size())},
                     c.table});
    ASSERT_EQ(sw_of(k.send(set)), 0x9000) << c.shown;
    EXPECT_EQ(k.send(get), hex(c.answer)) << c.shown;
    EXPECT_NE(k.control("otp").find(c.shown), std::string::npos) << c.shown;
  }
  ASSERT_EQ(sw_of(k.send(hex("0007000000"))), 0x9000);
  EXPECT_EQ(k.send(get), hex("009000")) << "a reset keeps the layout";
}

TEST(OtpApplet, Refusals) {
  OtpKey k;
  ASSERT_EQ(k.put(0, HOTP, SHA1, RFC_SHA1, "taken"), 0x9000);
  ASSERT_EQ(k.put(0, CR, SHA1, RFC_SHA1, "cr-cred"), 0x9000);
  ASSERT_EQ(k.put(0, TOTP, SHA1, RFC_SHA1, "totp-cred"), 0x9000);
  const Bytes name = name_el("fresh");
  const Bytes good_key = key_el(SHA1, HOTP, 6, RFC_SHA1);
  struct Case {
    const char* what;
    Bytes apdu;
    std::uint16_t sw;
  };
  const Case cases[] = {
      {"slot 2", apdu(0x09, 0, 2, cat({good_key, name})), 0x6A86},
      {"list slot 0x0F", apdu(0x17, 0, 0x0F, {}, true), 0x6A86},
      {"list P1 1", apdu(0x17, 1, 0, {}, true), 0x6A86},
      {"calc P1 2", apdu(0xA2, 2, 0, cat({tlv(0x54, {}), name_el("taken")})), 0x6A86},
      {"HOTP asked for whole", apdu(0xA2, 0, 0, cat({tlv(0x54, {}), name_el("taken")})), 0x6A86},
      {"challenge-response asked truncated", apdu(0xA2, 1, 0, cat({tlv(0x54, str("c")), name_el("cr-cred")})), 0x6A86},
      {"swap P2 1", hex("00E7000100"), 0x6A86},
      {"reset P1 1", hex("0007010000"), 0x6A86},
      {"set code", hex("0002000000"), 0x6D00},
      {"validate", hex("0019000000"), 0x6D00},
      {"CLA 80", hex("8017000000"), 0x6E00},
      {"put without data", hex("0009000000"), 0x6700},
      {"delete without data", hex("0008000000"), 0x6700},
      {"calc without data", hex("00A2010000"), 0x6700},
      {"layout of 4 bytes", hex("00A700010400010203"), 0x6700},
      {"key element with its true length",
       apdu(0x09, 0, 0, cat({{0x53, static_cast<std::uint8_t>(RFC_SHA1.size() + 3), SHA1, HOTP, 6}, RFC_SHA1, name})),
       0x6A80},
      {"hash 3", apdu(0x09, 0, 0, cat({key_el(3, HOTP, 6, RFC_SHA1), name})), 0x6A80},
      {"type 0x50", apdu(0x09, 0, 0, cat({key_el(SHA1, 0x50, 6, RFC_SHA1), name})), 0x6A80},
      {"7 digits", apdu(0x09, 0, 0, cat({key_el(SHA1, HOTP, 7, RFC_SHA1), name})), 0x6A80},
      {"empty key", apdu(0x09, 0, 0, cat({key_el(SHA1, HOTP, 6, {}), name})), 0x6A80},
      {"126-byte key", apdu(0x09, 0, 0, cat({{0x53, 0x81, 128, SHA1, STATIC, 6}, Bytes(126, 'k'), name})), 0x6A80},
      {"keydown 2", apdu(0x09, 0, 0, cat({good_key, name, {0x5C, 0x01, 0x02}})), 0x6A80},
      {"no name", apdu(0x09, 0, 0, good_key), 0x6A80},
      {"empty name", apdu(0x09, 0, 0, cat({good_key, name_el("")})), 0x6A80},
      {"65-byte name", apdu(0x09, 0, 0, cat({good_key, name_el(std::string(65, 'n'))})), 0x6A80},
      {"unknown tag", apdu(0x09, 0, 0, cat({good_key, name, tlv(0x59, {0x01})})), 0x6A80},
      {"name cut short", apdu(0x08, 0, 0, hex("5106616263")), 0x6A80},
      {"TOTP with a 7-byte step", apdu(0xA2, 1, 0, cat({tlv(0x54, Bytes(7, 0)), name_el("totp-cred")})), 0x6A80},
      {"challenge-response without challenge", apdu(0xA2, 0, 0, cat({tlv(0x54, {}), name_el("cr-cred")})), 0x6A80},
      {"65-byte challenge", apdu(0xA2, 0, 0, cat({tlv(0x54, Bytes(65, 1)), name_el("cr-cred")})), 0x6A80},
      {"language query of another byte", hex("00A700000132"), 0x6A80},
      {"delete of a name not there", apdu(0x08, 0, 0, name_el("absent")), 0x6A82},
      {"delete in another slot", apdu(0x08, 0, 1, name_el("taken")), 0x6A82},
      {"calc of a name not there", apdu(0xA2, 1, 0, cat({tlv(0x54, {}), name_el("absent")})), 0x6A82},
      {"set_default of a name not there", apdu(0xE5, 0, 0, name_el("absent")), 0x6A82},
      {"a name already there", apdu(0x09, 0, 0, cat({good_key, name_el("taken")})), 0x6A89},
  };
  for (const Case& c : cases) EXPECT_EQ(sw_of(k.send(c.apdu)), c.sw) << c.what;
  EXPECT_EQ(k.list(0), cat({tlv(0x52, cat({{0x11}, str("taken")})),
                            tlv(0x52, cat({{0x41}, str("cr-cred")})),
                            tlv(0x52, cat({{0x21}, str("totp-cred")})),
                            {0x90, 0x00}}))
      << "a refused command changes nothing";
  EXPECT_NE(k.control("otp").find("counter=0 name=taken"), std::string::npos);
}

TEST(OtpApplet, AFullSlotListsInPieces) {
  OtpKey k;
  Bytes want;
  for (char c = 'a'; c < 'a' + 8; ++c) {
    const std::string name(64, c);  // the longest name
    ASSERT_EQ(k.put(1, HOTP, SHA1, RFC_SHA1, name), 0x9000);
    want = cat({want, tlv(0x52, cat({{0x11}, str(name)}))});
  }
  EXPECT_EQ(k.put(1, HOTP, SHA1, RFC_SHA1, "ninth"), 0x6A84);
  EXPECT_EQ(k.put(0, HOTP, SHA1, RFC_SHA1, "ninth"), 0x9000) << "each slot has its own room";

  // 536 bytes: 256, then a 61 00 piece of 256, then 61 18 for the last 24.
  const Bytes first = k.send(apdu(0x17, 0x00, 0x01, {}, true));
  EXPECT_EQ(first.size(), 258u);
  EXPECT_EQ(sw_of(first), 0x6100);
  int pieces = 0;
  EXPECT_EQ(k.exchange(apdu(0x17, 0x00, 0x01, {}, true), &pieces), cat({want, {0x90, 0x00}}));
  EXPECT_EQ(pieces, 3);
}

TEST(OtpApplet, TouchFollowsTheKeysButton) {
  OtpKey k;
  ASSERT_EQ(k.put(0, HOTP, SHA1, RFC_SHA1, "touchy", 6, 1), 0x9000);
  ASSERT_EQ(k.put(0, HOTP, SHA1, RFC_SHA1, "relaxed", 6, 0), 0x9000);

  k.control("touch never");
  EXPECT_EQ(k.calc(0, 1, "touchy"), hex("6985"));
  EXPECT_EQ(code_of(k.calc(0, 1, "relaxed")), "755224") << "no touch needed";
  EXPECT_NE(k.control("otp").find("counter=0 name=touchy"), std::string::npos)
      << "a refused calculation counts nothing";

  k.control("touch late");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(k.calc(0, 1, "touchy")), "755224");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  k.control("touch now");
  EXPECT_EQ(code_of(k.calc(0, 1, "touchy")), "287082");
}

}  // namespace
