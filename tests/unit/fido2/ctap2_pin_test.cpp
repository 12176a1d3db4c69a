// PIN/UV auth protocols and ClientPin against the virtual authenticator (both protocols) and
// scripted answers.
#include <gtest/gtest.h>

#include "fido2/ctap2/pin.hpp"
#include "unit/fido2/ctap2_fixture.hpp"

namespace varkel::fido2 {
namespace {

using cbor::Value;
using test::failure_of;
using test::ScriptedDevice;
using test::VirtualAuthenticator;

// The two length limits count different things: the minimum of four counts characters, the maximum
// counts bytes. An accepted PIN is padded with zeros to at least 64 bytes, and beyond that to the
// next multiple of 16, so 65 bytes become 80. At 241 bytes the next multiple would be 256, which
// is over 255, so the PIN is refused, while 240 still fits.
TEST(ClientPinPadding, LengthRules) {
  struct Case {
    std::string pin;
    std::size_t padded;  // 0: refused
    std::string failure;
  };
  // One character in two UTF-8 bytes: three of them are six bytes but too few characters, four are
  // eight bytes and pass.
  const std::string two_byte = "\xC3\xA4";  // ä
  // The last PIN holds a lone 0xFF, which is not valid UTF-8. Its literal is split in two because
  // a hex escape takes in the hex digits that follow, so the 4 would otherwise become part of it.
  const std::vector<Case> cases = {
      {"123", 0, "PIN must be >= 4 characters"},
      {two_byte + two_byte + two_byte, 0, "PIN must be >= 4 characters"},
      {two_byte + two_byte + two_byte + two_byte, 64, ""},
      {"1234", 64, ""},
      {std::string(64, '7'), 64, ""},
      {std::string(65, '7'), 80, ""},
      {std::string(240, '7'), 240, ""},
      {std::string(241, '7'), 0, "PIN must be <= 255 bytes"},
      {"12\xFF"
       "4",
       0, "PIN must be text"},
  };
  for (const auto& c : cases) {
    if (c.padded) {
      const auto padded = ClientPin::_pad_pin(c.pin);
      EXPECT_EQ(padded.size(), c.padded) << c.pin.size();
      EXPECT_EQ(Bytes(padded.bytes().begin(), padded.bytes().begin() + static_cast<std::ptrdiff_t>(c.pin.size())),
                Bytes(c.pin.begin(), c.pin.end()));
      // CTAP2 keys find the end of the PIN by dropping trailing zeros, so a non-zero padding byte
      // would change the PIN.
      EXPECT_TRUE(std::all_of(padded.bytes().begin() + static_cast<std::ptrdiff_t>(c.pin.size()), padded.bytes().end(),
                              [](std::uint8_t b) { return b == 0; }));
    } else {
      EXPECT_EQ(failure_of([&] { ClientPin::_pad_pin(c.pin); }), c.failure) << c.pin.size();
    }
  }
}

// Version two wins wherever the key lists it, in either order. The clientPin option has to be
// present, but its value does not matter here: false means that the key can take a PIN and has
// none yet.
TEST(ClientPinProtocol, ChoiceFollowsTheKeysProtocols) {
  struct Case {
    std::vector<std::pair<std::string, bool>> options;
    std::vector<int> protocols;
    std::string expected;  // version or failure
  };
  const std::vector<Case> cases = {
      {{{"clientPin", false}}, {1}, "1"},
      {{{"clientPin", true}}, {1, 2}, "2"},
      {{{"clientPin", false}}, {2, 1}, "2"},
      {{{"clientPin", false}}, {3}, "No compatible PIN/UV protocols supported!"},
      {{{"clientPin", false}}, {}, "No compatible PIN/UV protocols supported!"},
      {{{"rk", true}}, {2}, "Authenticator does not support ClientPin"},
  };
  for (const auto& c : cases) {
    ScriptedDevice dev;
    // One queued answer is enough for two requests, because the scripted device answers SELECT
    // itself without touching the queue.
    dev.answer(test::info_map(c.options, c.protocols));
    Ctap2 ctap(dev, 0x04);
    std::string got;
    try {
      got = std::to_string(ClientPin(ctap).protocol().version());
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(dev.requests.size(), 2u) << "construction sends nothing";
  }
}

// 24 bytes lies between the two lengths version one accepts, and 16 is tried on version two as
// well, so a length check shared by both versions would fail here.
TEST(ClientPinProtocol, TokenLengths) {
  PinProtocolV1 v1;
  PinProtocolV2 v2;
  EXPECT_EQ(v1.validate_token(Bytes(16, 1)).size(), 16u);
  EXPECT_EQ(v1.validate_token(Bytes(32, 1)).size(), 32u);
  EXPECT_EQ(failure_of([&] { v1.validate_token(Bytes(24, 1)); }), "PIN/UV token must be 16 or 32 bytes");
  EXPECT_EQ(failure_of([&] { v2.validate_token(Bytes(16, 1)); }), "PIN/UV token must be 32 bytes");
  EXPECT_EQ(v2.validate_token(Bytes(32, 1)).size(), 32u);
}

TEST(ClientPinProtocol, EncryptionAndAuthentication) {
  PinProtocolV1 v1;
  PinProtocolV2 v2;
  const Bytes key1(32, 0x5A);
  // Version two's secret is two 32-byte keys, the HMAC key first and the AES key second. Different
  // fill bytes make a swap of the halves visible.
  Bytes key2(64, 0x11);
  std::fill(key2.begin() + 32, key2.end(), 0x22);
  const Bytes block(32, 0x33);
  // Version one: fixed zero IV, so the same input encrypts the same way.
  EXPECT_EQ(v1.encrypt(key1, block), v1.encrypt(key1, block));
  EXPECT_EQ(v1.decrypt(key1, v1.encrypt(key1, block)), block);
  // Version two: a fresh IV in front.
  const Bytes c1 = v2.encrypt(key2, block);
  // 16 bytes of IV and 32 of ciphertext; the block is already a multiple of 16 and gets no further
  // padding.
  EXPECT_EQ(c1.size(), 48u);
  EXPECT_NE(c1, v2.encrypt(key2, block));
  EXPECT_EQ(v2.decrypt(key2, c1), block);
  EXPECT_EQ(v1.authenticate(key1, block).size(), 16u);
  EXPECT_EQ(v2.authenticate(key2, block).size(), 32u);
  // Version two authenticates with the HMAC half of the secret only.
  EXPECT_EQ(v2.authenticate(key2, block), hmac_sha256(Bytes(32, 0x11), block));
  // A ciphertext that is not whole blocks is a malformed answer, not a crash.
  EXPECT_THROW(v2.decrypt(key2, Bytes(16 + 5, 0)), MalformedAnswer);
  // Seven bytes cannot even hold the IV, so the length has to be checked before the IV is split
  // off.
  EXPECT_THROW(v2.decrypt(key2, Bytes(7, 0)), MalformedAnswer);
}

// The parameter names a profile of the virtual authenticator. With fido21 the client picks
// protocol two, with fido20 protocol one.
class ClientPinOnKey : public ::testing::TestWithParam<const char*> {};

// The steps build on one another: the key starts without a PIN, and the retry counts expected
// further down depend on the wrong PINs entered before.
TEST_P(ClientPinOnKey, PinLifecycle) {
  VirtualAuthenticator dev(GetParam());
  Ctap2 ctap(dev, 0x04);
  ClientPin pin(ctap);
  const bool v2 = std::string(GetParam()) == "fido21";
  EXPECT_EQ(pin.protocol().version(), v2 ? 2u : 1u);

  EXPECT_EQ(failure_of([&] { pin.get_pin_token("1234"); }), "CtapError 53");  // 0x35: no PIN
  pin.set_pin("1234");
  EXPECT_TRUE(dev.auth.pin_set());
  // The client may ask for the key agreement first, so the request that sets the PIN is the last
  // one recorded, with sub-command 3.
  const auto set = dev.cbor_requests(0x06).back().params();
  EXPECT_EQ(set.at(Value(2)).as_int(), 3);
  EXPECT_EQ(set.at(Value(4)).as_bytes().size(), v2 ? 32u : 16u);  // pinUvAuthParam
  EXPECT_EQ(set.at(Value(5)).as_bytes().size(), v2 ? 80u : 64u);  // IV + padded PIN

  EXPECT_EQ(pin.get_pin_retries().first, 8u);
  EXPECT_EQ(pin.get_pin_token("1234").size(), 32u);
  EXPECT_EQ(failure_of([&] { pin.get_pin_token("9999"); }), "CtapError 49");  // 0x31
  EXPECT_EQ(pin.get_pin_retries().first, 7u);
  EXPECT_EQ(failure_of([&] { pin.change_pin("0000", "5678"); }), "CtapError 49");
  pin.change_pin("1234", "5678");
  // Two wrong PINs have been entered by now, 9999 and 0000, so a count of 8 shows that the
  // successful change restored the counter.
  EXPECT_EQ(pin.get_pin_retries().first, 8u);
  EXPECT_NO_THROW(pin.get_pin_token("5678"));
  // The key refuses a second set-pin.
  EXPECT_EQ(failure_of([&] { pin.set_pin("1111"); }), "CtapError 48");  // 0x30
  // Every request names the protocol, the retry queries too.
  for (const auto& r : dev.cbor_requests(0x06)) EXPECT_EQ(r.params().at(Value(1)).as_uint(), v2 ? 2u : 1u);
}

TEST_P(ClientPinOnKey, ShortPinIsRefusedWithoutARequest) {
  VirtualAuthenticator dev(GetParam());
  Ctap2 ctap(dev, 0x04);
  ClientPin pin(ctap);
  // Setting up the client has already sent requests, so the test compares with this count and not
  // with zero.
  const auto before = dev.requests.size();
  EXPECT_EQ(failure_of([&] { pin.set_pin("123"); }), "PIN must be >= 4 characters");
  // The key has no PIN yet, but the complaint is about the new PIN: its length is checked before
  // anything is sent.
  EXPECT_EQ(failure_of([&] { pin.change_pin("1234", "123"); }), "PIN must be >= 4 characters");
  EXPECT_EQ(dev.requests.size(), before);
}

// A key with the pinUvAuthToken option gets sub-command 9 with the permissions under key 9 and the
// relying party under key 10. For other keys the client falls back to sub-command 5 and leaves
// both fields out.
TEST_P(ClientPinOnKey, PermissionsOnlyWhenTheKeyTakesThem) {
  VirtualAuthenticator dev(GetParam());
  Ctap2 ctap(dev, 0x04);
  ClientPin pin(ctap);
  pin.set_pin("123456");
  pin.get_pin_token("123456", ClientPin::PERMISSION::CREDENTIAL_MGMT, std::string("example.com"));
  const auto req = dev.cbor_requests(0x06).back().params();
  if (ctap.info().option("pinUvAuthToken").value_or(false)) {
    EXPECT_EQ(req.at(Value(2)).as_int(), 9);
    EXPECT_EQ(req.at(Value(9)).as_int(), 4);
    EXPECT_EQ(req.at(Value(10)).as_text(), "example.com");
  } else {
    EXPECT_EQ(req.at(Value(2)).as_int(), 5);
    EXPECT_EQ(req.find(Value(9)), nullptr);
    EXPECT_EQ(req.find(Value(10)), nullptr);
    // There is no older sub-command to fall back to for user verification, so this call fails
    // where the PIN call above went through.
    EXPECT_EQ(failure_of([&] { pin.get_uv_token(ClientPin::PERMISSION::BIO_ENROLL); }),
              "Authenticator does not support get_uv_token");
  }
  // Without permissions (or with 0) the legacy sub-command is used everywhere.
  pin.get_pin_token("123456", 0);
  EXPECT_EQ(dev.cbor_requests(0x06).back().params().at(Value(2)).as_int(), 5);
}

// PinLifecycle treats a name other than fido21 as a protocol one key, so a further profile with
// protocol two needs a change there too.
INSTANTIATE_TEST_SUITE_P(Protocols, ClientPinOnKey, ::testing::Values("fido21", "fido20"));

// Answers are taken in the order they were queued, so each one is queued just before its call, and
// a call that sent one request too many would run into an empty queue.
TEST(ClientPinAnswers, RetriesAndMalformedAnswers) {
  ScriptedDevice dev;
  dev.answer(test::info_map({{"clientPin", true}}, {1}));
  Ctap2 ctap(dev, 0x04);
  ClientPin pin(ctap);
  dev.answer(Value(Value::Map{{Value(3), Value(5)}}));
  EXPECT_EQ(pin.get_pin_retries(), (ClientPin::Retries{5, std::nullopt}));
  dev.answer(Value(Value::Map{{Value(3), Value(5)}, {Value(4), Value(true)}}));
  EXPECT_EQ(pin.get_pin_retries(), (ClientPin::Retries{5, true}));
  dev.answer(Value(Value::Map{{Value(5), Value(2)}}));
  EXPECT_EQ(pin.get_uv_retries(), (ClientPin::Retries{2, std::nullopt}));
  // Missing or mistyped fields fail as malformed answers.
  dev.answer(Value(Value::Map{{Value(5), Value(2)}}));
  // The map holds the count for user verification (5) but not the one for the PIN (3); one must
  // not stand in for the other.
  EXPECT_THROW(pin.get_pin_retries(), MalformedAnswer);
  dev.answer(Value(Value::Map{{Value(3), Value(-1)}}));
  EXPECT_THROW(pin.get_pin_retries(), MalformedAnswer);
  // A bare success status without a map.
  dev.answers.push_back({0x00});
  EXPECT_THROW(pin.get_pin_retries(), MalformedAnswer);
  // The client first needs the key's public point, expected under 1; a token under 2 does not
  // replace it.
  dev.answer(Value(Value::Map{{Value(2), Value(1)}}));
  EXPECT_THROW(pin.get_pin_token("1234"), MalformedAnswer);  // no key agreement
  // A key-agreement point that is not on the curve.
  dev.answer(Value(Value::Map{{Value(1), Value(Value::Map{{Value(1), Value(2)},
                                                          {Value(3), Value(-25)},
                                                          {Value(-1), Value(1)},
                                                          {Value(-2), Value(Bytes(32, 1))},
                                                          {Value(-3), Value(Bytes(32, 2))}})}}));
  // The map has the right form and both coordinates have 32 bytes, so it takes the curve check
  // itself to refuse it.
  EXPECT_THROW(pin.set_pin("1234"), MalformedAnswer);
}

}  // namespace
}  // namespace varkel::fido2
