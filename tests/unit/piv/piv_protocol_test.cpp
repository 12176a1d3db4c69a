// The PIV protocol against a card in memory: PIN packing, chaining and the remaining-bytes
// rounds, the management key's challenge-response, objects, generation, import and signatures
// that verify; and answers a real card never gives (cut short, endless, malformed keys).
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/sw.hpp"
#include "channel/vq_ccid.hpp"
#include "piv/piv.hpp"
#include "unit/channel/fake_key.hpp"
#include "unit/piv/fake_piv.hpp"

namespace varkel::piv {
namespace {

using test::failure_of;
using test::FakePiv;

const SecretBytes& default_key() {
  static const SecretBytes key(from_hex("010203040506070801020304050607080102030405060708"));
  return key;
}

// ---- Vocabulary ----

TEST(PivPin, PackingPadsWithFfAndRefusesMoreThanEightBytes) {
  EXPECT_EQ(to_hex_compact(pack_pin("123456").bytes()), "313233343536FFFF");
  EXPECT_EQ(to_hex_compact(pack_pin("12345678").bytes()), "3132333435363738");
  EXPECT_EQ(to_hex_compact(pack_pin("").bytes()), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(to_hex_compact(pack_pin("\xC3\xA4"
                                    "bcd")
                               .bytes()),
            "C3A4626364FFFFFF");
  try {
    pack_pin("123456789");
    FAIL();
  } catch (const BadFormat& e) {
    EXPECT_STREQ(e.what(), "PIN/PUK too large (max 8 bytes, was 9)");
    EXPECT_EQ(e.bad_value().find("123456789"), std::string::npos);
  }
  // Eight characters that take more than eight bytes.
  EXPECT_THROW(pack_pin("\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"), BadFormat);

  FakePiv card;
  Piv piv(card);
  EXPECT_THROW(piv.verify_pin("123456789"), BadFormat);
  EXPECT_EQ(failure_of([&] { piv.verify_pin(std::nullopt); }), "PIN is required.");
  EXPECT_TRUE(card.sent.empty());
  EXPECT_TRUE(piv.verify_pin("123456"));
  EXPECT_FALSE(piv.verify_pin("654321"));
  EXPECT_EQ(card.sent, (std::vector<std::string>{"0020008008313233343536FFFF", "0020008008363534333231FFFF"}));
}

TEST(PivPin, LengthCountsCharactersNotBytes) {
  const std::vector<std::pair<std::string, bool>> cases = {{"12345", false},
                                                           {"123456", true},
                                                           {"12345678", true},
                                                           {"123456789", false},
                                                           {"", false},
                                                           // six two-byte characters
                                                           {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6\xC3\xBC", true},
                                                           // five of them
                                                           {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6", false}};
  for (const auto& [pin, valid] : cases) EXPECT_EQ(valid_pin_length(pin), valid) << pin;
}

TEST(PivVocabulary, SlotsAndTheirObjects) {
  for (const char* text : {"9a", "9A", "9b", "9c", "9D", "9e", "82", "95", "f9"})
    EXPECT_TRUE(parse_slot(text).has_value()) << text;
  for (const char* text : {"9f", "81", "96", "", "zz", "9a9a", "-9a", " 9a", "0x9a"})
    EXPECT_FALSE(parse_slot(text).has_value()) << text;
  EXPECT_EQ(*parse_slot("9A"), 0x9A);

  const std::vector<std::pair<std::uint8_t, std::uint32_t>> objects = {
      {0x9A, 0x5FC105}, {0x9C, 0x5FC10A}, {0x9D, 0x5FC10B}, {0x9E, 0x5FC101},
      {0x82, 0x5FC10D}, {0x95, 0x5FC120}, {0xF9, 0x5FFF01}};
  for (const auto& [slot, object] : objects) EXPECT_EQ(object_from_slot(slot), object) << int(slot);
  EXPECT_EQ(failure_of([] { object_from_slot(0x9B); }), "Slot 9b has no certificate object.");

  EXPECT_STREQ(InvalidCertificate(0x9A).what(), "Failed to parse certificate in slot 9a");
  EXPECT_EQ(algorithm_named("eccp384"), ALGO::ECCP384);
  EXPECT_EQ(algorithm_named("RSA3072"), ALGO::RSA3072);
  EXPECT_FALSE(algorithm_named("RSA512"));
  EXPECT_EQ(pin_policy_named("once"), PIN_POLICY::ONCE);
  EXPECT_EQ(bio_policy_named("CACHED"), BIO_POLICY::CACHED);
  EXPECT_FALSE(bio_policy_named("ONCE"));
}

TEST(PivVocabulary, AlgorithmOfPublicKeys) {
  const ossl::Pkey p256(EVP_EC_gen("P-256"));
  const ossl::Pkey p384(EVP_EC_gen("P-384"));
  const ossl::Pkey p521(EVP_EC_gen("P-521"));
  const ossl::Pkey rsa1024(EVP_RSA_gen(1024));
  const ossl::Pkey rsa1536(EVP_RSA_gen(1536));
  const ossl::Pkey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  EXPECT_EQ(algorithm_of(p256.get()), ALGO::ECCP256);
  EXPECT_EQ(algorithm_of(p384.get()), ALGO::ECCP384);
  EXPECT_EQ(algorithm_of(rsa1024.get()), ALGO::RSA1024);
  EXPECT_EQ(failure_of([&] { algorithm_of(p521.get()); }), "Unsupported key type: EC key on secp521r1");
  EXPECT_EQ(failure_of([&] { algorithm_of(rsa1536.get()); }), "Unsupported key type: RSA key of 1536 bits");
  EXPECT_EQ(failure_of([&] { algorithm_of(ed.get()); }), "Unsupported key type: ED25519");
}

// ---- Exchanges ----

TEST(PivSendCmd, ChainsPartsOf255BytesAndCollectsRemainingBytes) {
  FakePiv card;
  card.hook = [](const ByteVec&) { return std::optional<ApduResponse>(ApduResponse{{}, 0x9000}); };
  Piv piv(card);
  const ByteVec data(600, 0xAB);
  EXPECT_EQ(piv.send_cmd(0xDB, 0x3F, 0xFF, data).sw, 0x9000u);
  ASSERT_EQ(card.sent.size(), 3u);
  EXPECT_EQ(card.sent[0].substr(0, 10), "10DB3FFFFF");
  EXPECT_EQ(card.sent[0].size(), 2 * (5 + 255u));
  EXPECT_EQ(card.sent[1].substr(0, 10), "10DB3FFFFF");
  EXPECT_EQ(card.sent[2].substr(0, 10), "00DB3FFF5A");
  EXPECT_EQ(card.sent[2].size(), 2 * (5 + 90u));

  // Exactly 255 bytes go in one command; no data gives Lc 00.
  card.sent.clear();
  piv.send_cmd(0xDB, 0x3F, 0xFF, ByteVec(255, 1));
  piv.send_cmd(0xFC);
  ASSERT_EQ(card.sent.size(), 2u);
  EXPECT_EQ(card.sent[0].substr(0, 10), "00DB3FFFFF");
  EXPECT_EQ(card.sent[1], "00FC000000");

  // 61xx rounds: each answer appended, the last status kept.
  int round = 0;
  card.hook = [&](const ByteVec& apdu) -> std::optional<ApduResponse> {
    if (apdu[1] != INS::SEND_REMAINING) return ApduResponse{{1, 2}, 0x6102};
    return ++round < 3 ? ApduResponse{{3, 4}, 0x6102} : ApduResponse{{5}, 0x6A82};
  };
  const ApduResponse r = piv.send_cmd(0xCB, 0x3F, 0xFF, ByteVec{0x5C, 0x01, 0x7E});
  EXPECT_EQ(r.data, (ByteVec{1, 2, 3, 4, 3, 4, 5}));
  EXPECT_EQ(r.sw, 0x6A82u);
  EXPECT_EQ(card.sent.back(), "00C0000000");
}

// Over the reader channel, which fetches 61xx pieces itself, the PIV layer's own rounds for
// remaining bytes come on top: a card that answers every GET RESPONSE with one byte and 61 01
// must still end the command after about one allowance of rounds, not one per round of ours.
TEST(PivSendCmd, RoundsOverTheReaderChannelShareOneAllowance) {
  varkel::test::FakeBackends be;
  be.pcsc_api.polls = {{"VQ DaZaz CCID 00 00"}};
  VQ_CCID ccid(&be, [](std::chrono::milliseconds) {});
  ASSERT_EQ(ccid.find().size(), 1u);
  ASSERT_TRUE(ccid.open());
  be.pcsc_api.card->on_apdu = [](const ByteVec&, platform::PcscResult&) { return ByteVec{0x30, 0x61, 0x01}; };
  Piv piv(ccid);
  EXPECT_THROW(piv.get_data(0x5FC105), Failure);
  EXPECT_LE(be.pcsc_api.card->received.size(), static_cast<std::size_t>(VQ_CCID::MAX_FOLLOW_UPS + 2));
}

TEST(PivSendCmd, EndlessOrFailingExchangesGiveNothingAnd6F00) {
  FakePiv card;
  Piv piv(card);
  // A key that always has more.
  card.hook = [](const ByteVec&) { return std::optional<ApduResponse>(ApduResponse{ByteVec(2, 0x55), 0x6100}); };
  ApduResponse r = piv.send_cmd(0xCB, 0x3F, 0xFF, ByteVec{0x5C, 0x01, 0x7E});
  EXPECT_EQ(r, (ApduResponse{{}, 0x6F00}));
  EXPECT_LT(card.sent.size(), 1000u);

  // A key that answers ever larger pieces is stopped by the total size.
  card.sent.clear();
  card.hook = [](const ByteVec&) { return std::optional<ApduResponse>(ApduResponse{ByteVec(60000, 0x55), 0x6100}); };
  r = piv.send_cmd(0xCB, 0x3F, 0xFF, ByteVec{0x5C, 0x01, 0x7E});
  EXPECT_EQ(r, (ApduResponse{{}, 0x6F00}));
  EXPECT_LE(card.sent.size(), 3u);

  // A channel that throws, in a chained part or in the last command.
  for (int failing : {0, 1}) {
    card.sent.clear();
    card.hook = [&](const ByteVec&) -> std::optional<ApduResponse> {
      if (static_cast<int>(card.sent.size()) - 1 == failing) throw std::runtime_error("gone");
      return ApduResponse{{9}, 0x9000};
    };
    EXPECT_EQ(piv.send_cmd(0xDB, 0x3F, 0xFF, ByteVec(300, 0)), (ApduResponse{{}, 0x6F00})) << failing;
  }
}

// ---- Management key ----

TEST(PivManagementKey, MutualChallengeResponse) {
  FakePiv card;
  Piv piv(card);
  EXPECT_TRUE(piv.ensure_authenticated("123456", default_key().span()));
  ASSERT_EQ(card.sent.size(), 3u);
  EXPECT_EQ(card.sent[0], "0020008008313233343536FFFF");
  EXPECT_EQ(card.sent[1], "0087039B047C028000");
  EXPECT_EQ(card.sent[2].substr(0, 18), "0087039B167C148008");
  EXPECT_EQ(card.sent[2].substr(34, 4), "8108");
  EXPECT_EQ(card.sent[2].size(), 2 * 27u);

  // The challenge is new every time.
  EXPECT_TRUE(piv.ensure_authenticated("123456", default_key().span()));
  EXPECT_NE(card.sent[5].substr(38), card.sent[2].substr(38));
}

TEST(PivManagementKey, RefusalsAndTheirMessages) {
  {
    FakePiv card;  // a wrong PIN: false, nothing else sent
    Piv piv(card);
    EXPECT_FALSE(piv.ensure_authenticated("000000", default_key().span()));
    EXPECT_EQ(card.sent.size(), 1u);
  }
  {
    FakePiv card;  // an empty key: refused after the witness was asked for
    Piv piv(card);
    EXPECT_EQ(failure_of([&] { piv.ensure_authenticated("123456", {}); }),
              "Management key must be exactly 24 bytes long, was: 0");
    EXPECT_EQ(card.sent.size(), 2u);
  }
  {
    FakePiv card;  // a wrong key
    Piv piv(card);
    const SecretBytes wrong(ByteVec(24, 0x11));
    EXPECT_EQ(failure_of([&] { piv.ensure_authenticated("123456", wrong.span()); }),
              "Authenticate management key failed");
  }
  // Witness answers: refused (empty), cut to 1..7 bytes, or the response cut short or empty.
  struct Case {
    const char* name;
    std::function<void(const ByteVec&, ApduResponse&)> tamper;
    const char* message;
  };
  const auto witness = [](const ByteVec& apdu) { return apdu.size() == 9 && apdu[1] == 0x87; };
  const auto response = [](const ByteVec& apdu) { return apdu.size() > 9 && apdu[1] == 0x87; };
  const std::vector<Case> cases = {
      {"empty witness",
       [&](const ByteVec& a, ApduResponse& r) {
         if (witness(a)) r = {{}, 0x6982};
       },
       "Authenticate management key failed"},
      {"5-byte witness",
       [&](const ByteVec& a, ApduResponse& r) {
         if (witness(a)) r.data.resize(9);
       },
       "fail"},
      {"1-byte witness",
       [&](const ByteVec& a, ApduResponse& r) {
         if (witness(a)) r.data.resize(5);
       },
       "fail"},
      {"header only",
       [&](const ByteVec& a, ApduResponse& r) {
         if (witness(a)) r.data.resize(4);
       },
       "Authenticate management key failed"},
      {"response cut",
       [&](const ByteVec& a, ApduResponse& r) {
         if (response(a)) r.data.resize(7);
       },
       "Authenticate management key failed"},
      {"response empty",
       [&](const ByteVec& a, ApduResponse& r) {
         if (response(a)) r = {{}, 0x9000};
       },
       "Authenticate management key failed"},
      {"response flipped",
       [&](const ByteVec& a, ApduResponse& r) {
         if (response(a)) r.data.back() ^= 1;
       },
       "Authenticate management key failed"},
  };
  for (const Case& c : cases) {
    FakePiv card;
    card.tamper = c.tamper;
    Piv piv(card);
    EXPECT_EQ(failure_of([&] { piv.ensure_authenticated("123456", default_key().span()); }), c.message) << c.name;
  }
  // The statuses of both answers are not looked at: right content under an error status passes.
  FakePiv card;
  card.tamper = [](const ByteVec& a, ApduResponse& r) {
    if (a[1] == 0x87) r.sw = 0x6A80;
  };
  Piv piv(card);
  EXPECT_TRUE(piv.ensure_authenticated("123456", default_key().span()));
}

// ---- Objects ----

TEST(PivObjects, GetAndPutData) {
  FakePiv card;
  Piv piv(card);
  card.objects[0x5FC105] = {1, 2, 3};
  EXPECT_EQ(piv.get_data(0x5FC105), (ByteVec{1, 2, 3}));
  EXPECT_EQ(card.sent.back(), "00CB3FFF055C035FC105");
  EXPECT_EQ(failure_of([&] { piv.get_data(0x5FC10A); }), "Failed to export certificate data!");

  // Discovery's id is one byte and its answer is tagged 7E; any other tag is refused.
  card.script["00CB3FFF035C017E"] = {from_hex("7E024F00"), 0x9000};
  EXPECT_EQ(piv.get_data(OBJ::DISCOVERY), (ByteVec{0x4F, 0x00}));
  card.script["00CB3FFF035C017E"] = {from_hex("70024F00"), 0x9000};
  EXPECT_EQ(failure_of([&] { piv.get_data(OBJ::DISCOVERY); }), "Wrong tag in response data!");
  card.script["00CB3FFF035C017E"] = {{}, 0x9000};
  EXPECT_EQ(failure_of([&] { piv.get_data(OBJ::DISCOVERY); }), "Failed to export certificate data!");

  // Writing needs the management key; empty data deletes.
  EXPECT_EQ(failure_of([&] { piv.put_data(0x5FC10A, ByteVec{9}); }), "Failed to import certificate data!");
  ASSERT_TRUE(piv.ensure_authenticated("123456", default_key().span()));
  piv.put_data(0x5FC10A, {});
  EXPECT_EQ(card.sent.back(), "00DB3FFF075C035FC10A5300");
  piv.put_data(0x5FC10A, ByteVec(400, 7));
  EXPECT_EQ(card.objects[0x5FC10A], ByteVec(400, 7));
}

// ---- Generation ----

TEST(PivGenerate, TemplateCarriesOnlyPoliciesOtherThanDefault) {
  struct Case {
    PIN_POLICY pin;
    BIO_POLICY bio;
    const char* sent;
  };
  const std::vector<Case> cases = {
      {PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT,
       "0047009A"
       "05"
       "AC03800111"},
      {PIN_POLICY::ONCE, BIO_POLICY::CACHED,
       "0047009A"
       "0B"
       "AC09800111AA0102BC0103"},
      {PIN_POLICY::DEFAULT, BIO_POLICY::NEVER,
       "0047009A"
       "08"
       "AC06800111BC0101"},
      {PIN_POLICY::ALWAYS, BIO_POLICY::DEFAULT,
       "0047009A"
       "08"
       "AC06800111AA0103"},
  };
  for (const Case& c : cases) {
    FakePiv card;
    card.script[c.sent] = {{}, 0x6A80};
    Piv piv(card);
    EXPECT_EQ(failure_of([&] { piv.generate_key(0x9A, ALGO::ECCP256, c.pin, c.bio); }), "Failed to generate key pair!");
    EXPECT_EQ(card.sent.back(), c.sent);
  }
}

TEST(PivGenerate, PublicKeyIsTheCardsOwn) {
  for (ALGO algorithm : {ALGO::ECCP256, ALGO::ECCP384, ALGO::RSA1024}) {
    FakePiv card;
    Piv piv(card);
    ASSERT_TRUE(piv.ensure_authenticated("123456", default_key().span()));
    const ossl::Pkey key = piv.generate_key(0x9A, algorithm, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), card.keys.at(0x9A).get()), 1);
    EXPECT_EQ(algorithm_of(key.get()), algorithm);
  }
  // TDES has no public key; a wrong outer tag gives the codec's message.
  EXPECT_FALSE(public_key_from_answer(ALGO::TDES, from_hex("7F4900")));
  EXPECT_EQ(failure_of([] { public_key_from_answer(ALGO::ECCP256, from_hex("7C00")); }),
            "Wrong tag, got 7c expected 7f49");
}

TEST(PivGenerate, MalformedPublicKeysAreFailuresNotCrashes) {
  const ossl::Pkey p256(EVP_EC_gen("P-256"));
  ByteVec point(65);
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(p256.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &len);
  ASSERT_EQ(len, 65u);
  const ByteVec good = Tlv(0x7F49, Tlv(0x86, point).bytes()).bytes();
  ASSERT_TRUE(public_key_from_answer(ALGO::ECCP256, good));

  ByteVec off_curve = point;
  off_curve[64] ^= 1;
  ByteVec compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02;
  const ByteVec rsa_n(128, 0xC3);
  struct Case {
    const char* name;
    ALGO algorithm;
    ByteVec answer;
  };
  const std::vector<Case> cases = {
      {"empty", ALGO::ECCP256, {}},
      {"tag only", ALGO::ECCP256, {0x7F, 0x49}},
      {"cut in half", ALGO::ECCP256, ByteVec(good.begin(), good.begin() + good.size() / 2)},
      {"outer length past the end", ALGO::ECCP256, from_hex("7F4905860104")},
      {"inner length past the end", ALGO::ECCP256, from_hex("7F4903864104")},
      {"inner half a header", ALGO::ECCP256, from_hex("7F490186")},
      {"no point", ALGO::ECCP256, Tlv(0x7F49, Tlv(0x81, point).bytes()).bytes()},
      {"point of P-256 for P-384", ALGO::ECCP384, good},
      {"point one byte short", ALGO::ECCP256,
       Tlv(0x7F49, Tlv(0x86, ByteVec(point.begin(), point.end() - 1)).bytes()).bytes()},
      {"point off the curve", ALGO::ECCP256, Tlv(0x7F49, Tlv(0x86, off_curve).bytes()).bytes()},
      {"compressed point", ALGO::ECCP256, Tlv(0x7F49, Tlv(0x86, compressed).bytes()).bytes()},
      {"RSA without exponent", ALGO::RSA1024, Tlv(0x7F49, Tlv(0x81, rsa_n).bytes()).bytes()},
      {"RSA empty modulus", ALGO::RSA1024, from_hex("7F490781008203010001")},
      {"RSA nonsense modulus, even exponent", ALGO::RSA1024,
       Tlv(0x7F49, test::concat({Tlv(0x81, rsa_n).bytes(), from_hex("820102")})).bytes()},
  };
  for (const Case& c : cases) {
    const std::string message = failure_of([&] { public_key_from_answer(c.algorithm, c.answer); });
    EXPECT_NE(message, "(no failure)") << c.name;
    EXPECT_FALSE(message.empty()) << c.name;
  }

  // Through the exchange: a broken point in the card's answer.
  FakePiv card;
  card.tamper = [](const ByteVec& a, ApduResponse& r) {
    if (a[1] == 0x47 && r.data.size() > 10) r.data[10] ^= 0x5A;
  };
  Piv piv(card);
  ASSERT_TRUE(piv.ensure_authenticated("123456", default_key().span()));
  EXPECT_EQ(failure_of([&] { piv.generate_key(0x9A, ALGO::ECCP256, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT); }),
            "The key's public key is not valid.");
}

// ---- Import ----

TEST(PivImport, KeyDataHoldsTheCrtPartsOrThePrivateValue) {
  const ossl::Pkey rsa(EVP_RSA_gen(1024));
  const KeyData rsa_data = get_key_data(rsa.get());
  EXPECT_EQ(rsa_data.algorithm, ALGO::RSA1024);
  const auto pad = [](ByteVec v, std::size_t n) {
    v.insert(v.begin(), n - v.size(), 0);
    return v;
  };
  ByteVec expected;
  std::uint8_t tag = 1;
  for (const char* name : {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
    const ByteVec part = Tlv(tag++, pad(test::bn_param(rsa.get(), name), 64)).bytes();
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(rsa_data.data.bytes(), expected);
  EXPECT_EQ(rsa_data.data.size(), 5u * 66);

  for (const auto& [curve, algorithm, size] :
       {std::tuple{"P-256", ALGO::ECCP256, 32u}, std::tuple{"P-384", ALGO::ECCP384, 48u}}) {
    const ossl::Pkey ec(EVP_EC_gen(curve));
    const KeyData d = get_key_data(ec.get());
    EXPECT_EQ(d.algorithm, algorithm);
    EXPECT_EQ(d.data.bytes(), Tlv(0x06, pad(test::bn_param(ec.get(), OSSL_PKEY_PARAM_PRIV_KEY), size)).bytes());
  }

  const ossl::Pkey p521(EVP_EC_gen("P-521"));
  const ossl::Pkey rsa1536(EVP_RSA_gen(1536));
  const ossl::Pkey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  EXPECT_EQ(failure_of([&] { get_key_data(p521.get()); }), "Certificate key length is not supported!");
  EXPECT_EQ(failure_of([&] { get_key_data(rsa1536.get()); }), "Certificate key length is not supported!");
  EXPECT_EQ(failure_of([&] { get_key_data(ed.get()); }), "Certificate key type is not supported!");
}

TEST(PivImport, PutPrivateKeySendsPartsAndPolicies) {
  FakePiv card;
  Piv piv(card);
  const ossl::Pkey ec(EVP_EC_gen("P-256"));
  EXPECT_EQ(failure_of([&] { piv.put_private_key(0x9C, ec.get(), PIN_POLICY::NEVER, BIO_POLICY::DEFAULT); }),
            "Failed to import certificate private key!");
  ASSERT_TRUE(piv.ensure_authenticated("123456", default_key().span()));
  EXPECT_EQ(piv.put_private_key(0x9C, ec.get(), PIN_POLICY::NEVER, BIO_POLICY::ALWAYS), ALGO::ECCP256);
  EXPECT_EQ(card.sent.back().substr(0, 10), "00E3119C28");
  ByteVec expected = get_key_data(ec.get()).data.bytes();
  const ByteVec policies = from_hex("AA0101BC0102");
  expected.insert(expected.end(), policies.begin(), policies.end());
  EXPECT_EQ(card.imported.at(0x9C), expected);
}

// ---- Signatures ----

bool verifies(const EVP_PKEY* key, const ByteVec& message, const ByteVec& signature) {
  const ossl::MdCtx ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(key)) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

TEST(PivSign, SignaturesMadeOnTheCardVerify) {
  const ByteVec message = from_hex("48656C6C6F2C20504956");
  for (ALGO algorithm : {ALGO::RSA2048, ALGO::RSA1024, ALGO::ECCP256, ALGO::ECCP384}) {
    FakePiv card;
    Piv piv(card);
    ASSERT_TRUE(piv.ensure_authenticated("123456", default_key().span()));
    const ossl::Pkey key = piv.generate_key(0x9C, algorithm, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT);
    card.sent.clear();
    const ByteVec signature = piv.sign(0x9C, "123456", algorithm, message);
    EXPECT_TRUE(verifies(key.get(), message, signature)) << int(algorithm);
    // The PIN goes first, every time.
    EXPECT_EQ(card.sent.front(), "0020008008313233343536FFFF");
  }
  // A wrong PIN shows in the card's refusal of the signature.
  FakePiv card;
  Piv piv(card);
  ASSERT_TRUE(piv.ensure_authenticated("123456", default_key().span()));
  piv.generate_key(0x9C, ALGO::ECCP256, PIN_POLICY::DEFAULT, BIO_POLICY::DEFAULT);
  EXPECT_EQ(failure_of([&] { piv.sign(0x9C, "000000", ALGO::ECCP256, message); }), "TLV data too short for a tag");
}

TEST(PivSign, InputSizesAndChaining) {
  // Commands as (CLA, Lc) and the start of the data, per algorithm.
  struct Case {
    ALGO algorithm;
    std::vector<std::string> heads;
    std::string data_start;
  };
  const std::vector<Case> cases = {
      {ALGO::RSA1024,
       {"00870688"},
       "7C81858200818180"
       "0001FFFF"},
      {ALGO::RSA2048,
       {"108707FF", "0087070B"},
       "7C820106820081820100"
       "0001FFFF"},
      {ALGO::RSA3072,
       {"108721FF", "0087218B"},
       "7C820186820081820180"
       "0001FFFF"},
      {ALGO::RSA4096,
       {"108722FF", "108722FF", "0087220C"},
       "7C820206820081820200"
       "0001FFFF"},
      {ALGO::ECCP256,
       {"00871126"},
       "7C248200"
       "8120"},
      {ALGO::ECCP384,
       {"00871426"},
       "7C248200"
       "8120"},
  };
  for (const Case& c : cases) {
    FakePiv card;
    card.hook = [](const ByteVec& a) -> std::optional<ApduResponse> {
      if (a[1] == 0x87) return ApduResponse{from_hex("7C038201AA"), 0x9000};
      return std::nullopt;
    };
    Piv piv(card);
    EXPECT_EQ(piv.sign(0x9A, "123456", c.algorithm, ByteVec{1}), ByteVec{0xAA});
    const auto sent = card.sent_with_ins(0x87);
    ASSERT_EQ(sent.size(), c.heads.size()) << int(c.algorithm);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].substr(0, 6) + sent[i].substr(8, 2), c.heads[i]) << int(c.algorithm) << " part " << i;
    }
    EXPECT_EQ(sent[0].substr(10, c.data_start.size()), c.data_start) << int(c.algorithm);
  }
  // The RSA encoding ends in the DigestInfo of SHA-256 and the hash itself.
  FakePiv card;
  card.hook = [](const ByteVec& a) -> std::optional<ApduResponse> {
    if (a[1] == 0x87) return ApduResponse{from_hex("7C038201AA"), 0x9000};
    return std::nullopt;
  };
  Piv piv(card);
  piv.sign(0x9A, "123456", ALGO::RSA1024, from_hex("616263"));
  EXPECT_EQ(card.sent.back().substr(card.sent.back().size() - 2 * 52),
            "003031300D060960864801650304020105000420"
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST(PivSign, RawInputLengthIsChecked) {
  struct Case {
    ALGO algorithm;
    std::size_t size;
    bool ok;
  };
  const std::vector<Case> cases = {
      {ALGO::RSA1024, 128, true}, {ALGO::RSA1024, 127, false}, {ALGO::RSA2048, 256, true},  {ALGO::RSA2048, 128, false},
      {ALGO::RSA3072, 384, true}, {ALGO::RSA4096, 512, true},  {ALGO::RSA4096, 511, false}, {ALGO::ECCP256, 32, true},
      {ALGO::ECCP256, 20, true},  {ALGO::ECCP256, 33, false},  {ALGO::ECCP384, 48, true},   {ALGO::ECCP384, 49, false},
      {ALGO::TDES, 8, false},
  };
  for (const Case& c : cases) {
    FakePiv card;
    card.hook = [](const ByteVec&) {
      return std::optional<ApduResponse>(ApduResponse{from_hex("7C038201AA"), 0x9000});
    };
    Piv piv(card);
    const std::string message = failure_of([&] { piv.sign_raw(0x9A, c.algorithm, ByteVec(c.size, 1)); });
    if (c.ok) {
      EXPECT_EQ(message, "(no failure)");
    } else {
      EXPECT_EQ(message, "Input has invalid length for algorithm " + std::to_string(int(c.algorithm)));
      EXPECT_TRUE(card.sent.empty());
    }
  }
}

TEST(PivSign, BrokenAnswersAreFailures) {
  const std::vector<std::pair<const char*, ByteVec>> answers = {
      {"empty", {}},
      {"half a header", {0x7C}},
      {"7C past the end", from_hex("7C208203010203")},
      {"82 past the end", from_hex("7C0482200102")},
      {"cut in half", from_hex("7C08820601")},
      {"no 82", from_hex("7C03810101")},
      {"wrong outer tag", from_hex("7D03820101")},
  };
  for (const auto& [name, answer] : answers) {
    FakePiv card;
    card.hook = [&](const ByteVec&) { return std::optional<ApduResponse>(ApduResponse{answer, 0x9000}); };
    Piv piv(card);
    const std::string message = failure_of([&] { piv.sign_raw(0x9A, ALGO::ECCP256, ByteVec(32, 1)); });
    EXPECT_NE(message, "(no failure)") << name;
    EXPECT_FALSE(message.empty()) << name;
  }
}

}  // namespace
}  // namespace varkel::piv
