// libfido2 (Debian's, an independent CTAP2 client) against the virtual key's
// authenticator. libfido2 must accept every answer; where it refuses one, the
// virtual key is wrong.
//
// libfido2 reaches the key through fido_dev_set_io_functions, two ways:
// - Libfido2Peer: a small CTAPHID framer in this file hands CTAPHID_CBOR
//   and CTAPHID_MSG (U2F) messages to an authenticator in process (each
//   authenticator profile);
// - Libfido2OverSocket: the virtual key process's own bus and socket server,
//   reached with the platform's virtual FIDO HID client, so the key's CTAPHID
//   transport is checked by libfido2 as well;
// - Libfido2Session: the varkel-vkey process, which the varkel binary uses at
//   the same time, so what one client stores the other must list.
#include <fido.h>
#include <fido/bio.h>
#include <fido/credman.h>
#include <fido/es256.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "platform/vkey_backends.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/vkey_process.hpp"
#include "vkey/bus.hpp"
#include "vkey/fido/authenticator.hpp"
#include "vkey/server.hpp"

namespace varkel::vkey::fido {
namespace {

using Packet = std::array<uint8_t, 64>;
using Bytes = std::vector<uint8_t>;

// One HID interface of a key: CTAPHID framing over an authenticator.
class CtapHidLink {
 public:
  // Wraps one authenticator without owning it. The authenticator must outlive the link, because
  // handling a message calls into it.
  explicit CtapHidLink(Authenticator& auth) : auth_(auth) {}

  // Takes one output report and reassembles messages from packets. An initialization packet
  // carries up to 57 bytes of payload and each continuation up to 59, so a 200-byte message
  // completes at the fourth packet: 57, 116, 175, 200. The packet that completes it also runs the
  // command before this call returns, so the answer is already queued when libfido2 next reads.
  int write(const unsigned char* buf, size_t len) {
    // The platform convention for HID writes puts the report ID in front of the packet, so 65
    // bytes arrive for 64 on the wire; any other size is reported as a failed write.
    if (len != 65 || buf[0] != 0) return -1;  // report ID 0 and one 64-byte packet
    const uint8_t* p = buf + 1;
    const uint32_t cid = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    // The top bit of byte 4 separates the two packet kinds: set, the low seven bits are a command;
    // clear, the byte is a sequence number from 0 to 127.
    if (p[4] & 0x80) {
      const uint8_t cmd = p[4] & 0x7F;
      // Returning before any field is touched keeps the state of the current message as it was. A
      // command runs to its end inside the write that completes it, so a cancel can never arrive
      // while one is running.
      if (cmd == 0x11) return static_cast<int>(len);  // CANCEL: nothing in flight here
      cid_ = cid;
      cmd_ = cmd;
      bcnt_ = size_t(p[5]) << 8 | p[6];
      seq_ = 0;
      // The copy stops at the announced length, so the zero padding of a short packet does not
      // become message data. A new initialization packet also discards whatever was collected
      // before it.
      msg_.assign(p + 7, p + 7 + std::min<size_t>(57, bcnt_));
    } else {
      // The sequence check advances the expected number as a side effect, but just when the
      // channel matches, since the second operand is not evaluated otherwise. A packet from a
      // foreign channel therefore leaves the count of the current message alone.
      if (cid != cid_ || p[4] != seq_++) {
        error(cid, 0x04);  // INVALID_SEQ
        return static_cast<int>(len);
      }
      // The subtraction cannot wrap, because neither insertion lets the message grow past the
      // announced length. With 200 bytes announced and 175 held, the minimum of 59 and 25 takes
      // the last 25 and leaves the padding.
      msg_.insert(msg_.end(), p + 5, p + 5 + std::min<size_t>(59, bcnt_ - msg_.size()));
    }
    // A message of zero length, such as a wink, is complete with its first packet, since 0 >= 0.
    if (msg_.size() >= bcnt_) dispatch();
    return static_cast<int>(len);
  }

  // Hands out one queued packet without the report ID byte that writes carry. An empty queue is an
  // immediate failure and not a wait: answers are produced inside write, so nothing could arrive
  // later.
  int read(unsigned char* buf, size_t len) {
    if (out_.empty() || len < 64) return -1;
    std::memcpy(buf, out_.front().data(), 64);
    out_.pop_front();
    return 64;
  }

 private:
  // Given to the authenticator while it handles a CBOR request. Keep-alives join the same queue as
  // the answer and are pushed while the handler still runs, so libfido2 reads them ahead of the
  // final response. Cancellation is never reported, which means a wait for touch ends by touch or
  // by timeout.
  struct QueueContext : RequestContext {
    CtapHidLink& link;
    explicit QueueContext(CtapHidLink& l) : link(l) {}
    void keepalive(uint8_t status) override { link.send(link.cid_, 0x3B, Bytes{status}); }
    bool cancelled() override { return false; }
  };

  // Runs the reassembled message and queues its answer on the channel that sent it. Returning the
  // result of a void call lets each case end in a single statement.
  void dispatch() {
    switch (cmd_) {
      case 0x06: {  // INIT
        // The request is a nonce of exactly 8 bytes, which the client uses to recognise its own
        // answer; another length gets an error packet instead.
        if (msg_.size() != 8) return error(cid_, 0x03);
        Bytes answer(msg_);
        const uint32_t cid = next_cid_++;
        // Appends the new channel number with its most significant byte first, so the first one
        // handed out reads 01 02 03 04. The answer is then 8 nonce bytes, 4 channel bytes and 5
        // bytes of version and capabilities, 17 in total.
        for (int s = 24; s >= 0; s -= 8) answer.push_back(static_cast<uint8_t>(cid >> s));
        answer.insert(answer.end(), {2, 1, 0, 0, 0x04 | 0x01});  // CBOR, WINK (MSG carries U2F)
        // The answer goes out on the channel the request came from, not on the new one, because
        // the client learns its number from this very message.
        return send(cid_, 0x06, answer);
      }
      case 0x10: {  // CBOR
        QueueContext ctx(*this);
        return send(cid_, 0x10, auth_.handle_cbor(msg_, ctx));
      }
      case 0x03:  // MSG: CTAP1/U2F APDUs
        return send(cid_, 0x03, auth_.handle_u2f(msg_));
      case 0x01:  // PING
        return send(cid_, 0x01, msg_);
      case 0x08:  // WINK
        return send(cid_, 0x08, {});
      default:
        return error(cid_, 0x01);
    }
  }

  void error(uint32_t cid, uint8_t code) { send(cid, 0x3F, Bytes{code}); }

  // Splits a message into 64-byte packets and appends them to the read queue. For 100 bytes the
  // first packet holds 57 and the second, with sequence number 0, the remaining 43.
  void send(uint32_t cid, uint8_t cmd, const Bytes& data) {
    size_t off = 0;
    uint8_t seq = 0;
    bool first = true;
    // The loop body runs before the test so that an empty message still produces one packet with
    // length 0; the answer to a wink depends on it.
    do {
      // Value initialization zeroes the packet, so the unused tail of the last one is padding and
      // not stale bytes.
      Packet pk{};
      for (int i = 0; i < 4; ++i) pk[i] = static_cast<uint8_t>(cid >> (24 - 8 * i));
      size_t room;
      uint8_t* dst;
      if (first) {
        pk[4] = 0x80 | cmd;
        // The length field has 16 bits, high byte first: 300 bytes are written as 01 2C. It stands
        // in the first packet alone and covers the whole message.
        pk[5] = static_cast<uint8_t>(data.size() >> 8);
        pk[6] = static_cast<uint8_t>(data.size());
        room = 57;
        dst = pk.data() + 7;
      } else {
        pk[4] = seq++;
        room = 59;
        dst = pk.data() + 5;
      }
      const size_t n = std::min(room, data.size() - off);
      // The guard skips the copy for an empty message, whose data pointer may be null.
      if (n) std::memcpy(dst, data.data() + off, n);
      off += n;
      first = false;
      out_.push_back(pk);
    } while (off < data.size());
  }

  // A reference, so replacing the authenticator means building a new link as well.
  Authenticator& auth_;
  std::deque<Packet> out_;
  // The channel of the message being collected, and the next number to hand out. Answers and
  // keep-alives use the former, which stays unchanged while a command runs because dispatch is
  // synchronous.
  uint32_t cid_ = 0, next_cid_ = 0x01020304;
  uint8_t cmd_ = 0, seq_ = 0;
  size_t bcnt_ = 0;
  Bytes msg_;
};

// libfido2's I/O hooks; the open path is ignored, the link comes from a global set by the test.
CtapHidLink* g_link = nullptr;
// The returned pointer becomes the handle passed to the other hooks. libfido2 treats null as a
// failed open, which is what a test gets when no link has been set.
void* io_open(const char*) { return g_link; }
// Closing does nothing because the handle is borrowed: the fixtures own the link or the node
// behind it and destroy it themselves.
void io_close(void*) {}
int io_read(void* h, unsigned char* buf, size_t len, int) { return static_cast<CtapHidLink*>(h)->read(buf, len); }
int io_write(void* h, const unsigned char* buf, size_t len) { return static_cast<CtapHidLink*>(h)->write(buf, len); }

// Closes the device before freeing it, so the close hook still runs with a live handle.
// fido_dev_free wants the address of a pointer and nulls it; here that is the local parameter,
// while the unique_ptr clears its own.
struct DevDeleter {
  void operator()(fido_dev_t* d) const {
    fido_dev_close(d);
    fido_dev_free(&d);
  }
};
using Dev = std::unique_ptr<fido_dev_t, DevDeleter>;

// Runs each test once per authenticator profile, with libfido2 and the authenticator in the same
// thread. SetUp builds the authenticator, then the link over it, then publishes the link through
// the global that io_open reads. Tests can therefore compare what libfido2 reports with the
// authenticator's own state.
class Libfido2Peer : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    fido_init(0);
    Timing t;
    // Half a second bounds the wait for a touch, so the case that expects a timeout finishes
    // quickly.
    t.up_timeout = std::chrono::milliseconds(500);
    // The lookup result is dereferenced at once, so each parameter of the suite must name an
    // existing profile.
    auth_ = std::make_unique<Authenticator>(*AuthenticatorProfile::named(GetParam()), t);
    link_ = std::make_unique<CtapHidLink>(*auth_);
    g_link = link_.get();
  }
  void TearDown() override { g_link = nullptr; }

  // Opens a device over the current link; a test that swaps the link has to do so before calling
  // this. The checks are EXPECT and not ASSERT because ASSERT can be used only in functions
  // returning void.
  Dev open() {
    Dev dev(fido_dev_new());
    static const fido_dev_io_t io = {io_open, io_close, io_read, io_write};
    EXPECT_EQ(fido_dev_set_io_functions(dev.get(), &io), FIDO_OK);
    EXPECT_EQ(fido_dev_open(dev.get(), "vkey"), FIDO_OK);
    return dev;
  }

  // Declared before the link so that it is destroyed after it; the link holds a reference to it.
  std::unique_ptr<Authenticator> auth_;
  std::unique_ptr<CtapHidLink> link_;
};

// Follows one key through its life: information, PIN, a resident credential, two kinds of
// assertion, then reset. The steps depend on each other: the PIN set early authorises the
// credential, and the reset at the end must erase both.
TEST_P(Libfido2Peer, InfoPinCredentialAssertionAndReset) {
  Dev dev = open();
  ASSERT_TRUE(fido_dev_is_fido2(dev.get()));

  // getInfo
  fido_cbor_info_t* ci = fido_cbor_info_new();
  ASSERT_EQ(fido_dev_get_cbor_info(dev.get(), ci), FIDO_OK);
  // Copies the strings, because the array belongs to the information object that is freed a few
  // lines below.
  std::vector<std::string> versions(fido_cbor_info_versions_ptr(ci),
                                    fido_cbor_info_versions_ptr(ci) + fido_cbor_info_versions_len(ci));
  EXPECT_NE(std::find(versions.begin(), versions.end(), "FIDO_2_0"), versions.end());
  EXPECT_EQ(fido_cbor_info_aaguid_len(ci), 16u);
  EXPECT_EQ(fido_cbor_info_maxmsgsiz(ci), auth_->profile().max_msg_size);
  std::vector<uint8_t> protocols(fido_cbor_info_protocols_ptr(ci),
                                 fido_cbor_info_protocols_ptr(ci) + fido_cbor_info_protocols_len(ci));
  EXPECT_EQ(protocols,
            std::vector<uint8_t>(auth_->profile().pin_uv_protocols.begin(), auth_->profile().pin_uv_protocols.end()));
  fido_cbor_info_free(&ci);
  // The permissions flavour of PIN tokens must be announced exactly for the profiles that
  // implement it.
  EXPECT_EQ(fido_dev_supports_permissions(dev.get()), auth_->profile().pin_uv_auth_token);

  // PIN: set, change, wrong old PIN, retries
  int retries = -1;
  ASSERT_EQ(fido_dev_set_pin(dev.get(), "1234", nullptr), FIDO_OK);
  // Either view is enough: libfido2's own notion of whether a PIN exists, or the authenticator's
  // state.
  EXPECT_TRUE(fido_dev_has_pin(dev.get()) || auth_->pin_set());
  ASSERT_EQ(fido_dev_set_pin(dev.get(), "567890", "1234"), FIDO_OK);
  // The wrong old PIN costs one try and leaves the PIN at 567890. The counter starts at 8 and the
  // successful change before it used none up, so 7 must remain.
  EXPECT_EQ(fido_dev_set_pin(dev.get(), "24680", "0000"), FIDO_ERR_PIN_INVALID);
  ASSERT_EQ(fido_dev_get_retry_count(dev.get(), &retries), FIDO_OK);
  EXPECT_EQ(retries, 7);
  // Three characters are below the minimum of four. The refused change again leaves 567890 in
  // force, which the credential and assertion calls below rely on.
  EXPECT_EQ(fido_dev_set_pin(dev.get(), "123", "567890"), FIDO_ERR_PIN_POLICY_VIOLATION);

  // makeCredential: resident ES256 with the PIN, packed self attestation
  const unsigned char cdh[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  const unsigned char user_id[] = {0xAA, 0xBB, 0xCC};
  fido_cred_t* cred = fido_cred_new();
  ASSERT_EQ(fido_cred_set_type(cred, COSE_ES256), FIDO_OK);
  ASSERT_EQ(fido_cred_set_clientdata_hash(cred, cdh, sizeof cdh), FIDO_OK);
  ASSERT_EQ(fido_cred_set_rp(cred, "peer.example", "Peer"), FIDO_OK);
  ASSERT_EQ(fido_cred_set_user(cred, user_id, sizeof user_id, "alice", "Alice", nullptr), FIDO_OK);
  ASSERT_EQ(fido_cred_set_rk(cred, FIDO_OPT_TRUE), FIDO_OK);
  ASSERT_EQ(fido_dev_make_cred(dev.get(), cred, "567890"), FIDO_OK);
  EXPECT_STREQ(fido_cred_fmt(cred), "packed");
  // In self attestation the signature is made with the new credential's own private key and no
  // certificate is sent, so it is checked against the public key in the same answer.
  EXPECT_EQ(fido_cred_verify_self(cred), FIDO_OK);
  // 0x45 is 0x01 for user present, 0x04 for user verified and 0x40 for attested credential data.
  // Passing the PIN is what sets the middle one.
  EXPECT_EQ(fido_cred_flags(cred) & 0x45, 0x45);  // UP, UV, AT
  EXPECT_EQ(auth_->resident_count(), 1u);

  // getAssertion (discoverable) with the PIN, signature checked with the credential's key
  es256_pk_t* pk = es256_pk_new();
  ASSERT_EQ(es256_pk_from_ptr(pk, fido_cred_pubkey_ptr(cred), fido_cred_pubkey_len(cred)), FIDO_OK);
  fido_assert_t* as = fido_assert_new();
  ASSERT_EQ(fido_assert_set_clientdata_hash(as, cdh, sizeof cdh), FIDO_OK);
  ASSERT_EQ(fido_assert_set_rp(as, "peer.example"), FIDO_OK);
  // No allow list is set, so the authenticator has to find the credential by relying party alone;
  // that works because it was created as resident.
  ASSERT_EQ(fido_dev_get_assert(dev.get(), as, "567890"), FIDO_OK);
  ASSERT_EQ(fido_assert_count(as), 1u);
  EXPECT_EQ(fido_assert_verify(as, 0, COSE_ES256, pk), FIDO_OK);
  EXPECT_EQ(fido_assert_flags(as, 0) & 0x05, 0x05);
  ASSERT_EQ(fido_assert_user_id_len(as, 0), sizeof user_id);
  EXPECT_EQ(std::memcmp(fido_assert_user_id_ptr(as, 0), user_id, sizeof user_id), 0);
  EXPECT_STREQ(fido_assert_user_name(as, 0), "alice");
  fido_assert_free(&as);

  // getAssertion by allow list, without PIN: user present only
  as = fido_assert_new();
  ASSERT_EQ(fido_assert_set_clientdata_hash(as, cdh, sizeof cdh), FIDO_OK);
  ASSERT_EQ(fido_assert_set_rp(as, "peer.example"), FIDO_OK);
  ASSERT_EQ(fido_assert_allow_cred(as, fido_cred_id_ptr(cred), fido_cred_id_len(cred)), FIDO_OK);
  ASSERT_EQ(fido_dev_get_assert(dev.get(), as, nullptr), FIDO_OK);
  EXPECT_EQ(fido_assert_verify(as, 0, COSE_ES256, pk), FIDO_OK);
  // Same mask as before but a different result: without a PIN the user-verified bit 0x04 must be
  // clear, leaving 0x01.
  EXPECT_EQ(fido_assert_flags(as, 0) & 0x05, 0x01);
  fido_assert_free(&as);
  es256_pk_free(&pk);
  fido_cred_free(&cred);

  // reset: the key was powered up moments ago and is touched at once
  ASSERT_EQ(fido_dev_reset(dev.get()), FIDO_OK);
  EXPECT_FALSE(auth_->pin_set());
  EXPECT_EQ(auth_->resident_count(), 0u);
  ci = fido_cbor_info_new();
  ASSERT_EQ(fido_dev_get_cbor_info(dev.get(), ci), FIDO_OK);
  // Starts as true so that the check fails if the option is absent: the key must list clientPin
  // and give it as false, meaning supported but not set.
  bool client_pin = true;
  for (size_t i = 0; i < fido_cbor_info_options_len(ci); ++i)
    if (std::string(fido_cbor_info_options_name_ptr(ci)[i]) == "clientPin")
      client_pin = fido_cbor_info_options_value_ptr(ci)[i];
  EXPECT_FALSE(client_pin);
  fido_cbor_info_free(&ci);

  // reset without a touch times out
  auth_->set_touch(TouchMode::Never);
  // The expected code is the timeout and not the refusal for a late reset, so the reset window
  // must still be open at this point.
  EXPECT_EQ(fido_dev_reset(dev.get()), FIDO_ERR_USER_ACTION_TIMEOUT);
}

// Replaces the authenticator from SetUp with one whose reset window is zero. The link and the
// global are rebuilt with it, before the device is opened, since the old link refers to the
// authenticator just destroyed.
TEST_P(Libfido2Peer, ResetLongAfterPowerUpIsNotAllowed) {
  Timing t;
  t.reset_window = std::chrono::milliseconds(0);
  auth_ = std::make_unique<Authenticator>(*AuthenticatorProfile::named(GetParam()), t);
  link_ = std::make_unique<CtapHidLink>(*auth_);
  g_link = link_.get();
  // Lets some time pass, so the key's age is clearly above the zero window when the reset arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Dev dev = open();
  EXPECT_EQ(fido_dev_reset(dev.get()), FIDO_ERR_NOT_ALLOWED);
}

// Stores one credential for each of two relying parties and then walks through credential
// management: counts, relying parties, credentials of one party, deletion.
TEST_P(Libfido2Peer, CredentialManagement) {
  Dev dev = open();
  ASSERT_EQ(fido_dev_set_pin(dev.get(), "1234", nullptr), FIDO_OK);
  const unsigned char cdh[32] = {7};
  for (const char* rp : {"a.example", "b.example"}) {
    fido_cred_t* cred = fido_cred_new();
    // The user ID is the first letter of the relying party, so the two credentials belong to
    // different users.
    const unsigned char uid[] = {static_cast<unsigned char>(rp[0])};
    ASSERT_EQ(fido_cred_set_type(cred, COSE_ES256), FIDO_OK);
    ASSERT_EQ(fido_cred_set_clientdata_hash(cred, cdh, sizeof cdh), FIDO_OK);
    ASSERT_EQ(fido_cred_set_rp(cred, rp, nullptr), FIDO_OK);
    ASSERT_EQ(fido_cred_set_user(cred, uid, sizeof uid, "user", nullptr, nullptr), FIDO_OK);
    ASSERT_EQ(fido_cred_set_rk(cred, FIDO_OPT_TRUE), FIDO_OK);
    ASSERT_EQ(fido_dev_make_cred(dev.get(), cred, "1234"), FIDO_OK);
    fido_cred_free(&cred);
  }

  fido_credman_metadata_t* meta = fido_credman_metadata_new();
  ASSERT_EQ(fido_credman_get_dev_metadata(dev.get(), meta, "1234"), FIDO_OK);
  EXPECT_EQ(fido_credman_rk_existing(meta), 2u);
  // Existing and remaining slots must add up to the profile's capacity, so two stored credentials
  // lower the remaining count by two.
  EXPECT_EQ(fido_credman_rk_remaining(meta), auth_->profile().max_resident_credentials - 2);
  fido_credman_metadata_free(&meta);

  fido_credman_rp_t* rps = fido_credman_rp_new();
  ASSERT_EQ(fido_credman_get_dev_rp(dev.get(), rps, "1234"), FIDO_OK);
  ASSERT_EQ(fido_credman_rp_count(rps), 2u);
  EXPECT_STREQ(fido_credman_rp_id(rps, 0), "a.example");
  EXPECT_STREQ(fido_credman_rp_id(rps, 1), "b.example");
  fido_credman_rp_free(&rps);

  fido_credman_rk_t* rks = fido_credman_rk_new();
  ASSERT_EQ(fido_credman_get_dev_rk(dev.get(), "a.example", rks, "1234"), FIDO_OK);
  ASSERT_EQ(fido_credman_rk_count(rks), 1u);
  const fido_cred_t* rk = fido_credman_rk(rks, 0);
  EXPECT_STREQ(fido_cred_user_name(rk), "user");
  // The credential points into the list, so its ID is copied before the list is freed; the
  // deletion below needs it.
  std::vector<unsigned char> id(fido_cred_id_ptr(rk), fido_cred_id_ptr(rk) + fido_cred_id_len(rk));
  fido_credman_rk_free(&rks);

  ASSERT_EQ(fido_credman_del_dev_rk(dev.get(), id.data(), id.size(), "1234"), FIDO_OK);
  EXPECT_EQ(auth_->resident_count(), 1u);
  rks = fido_credman_rk_new();
  // Deleting the one credential of this party leaves nothing to list, and libfido2 reports that as
  // an error code and not as an empty success.
  EXPECT_EQ(fido_credman_get_dev_rk(dev.get(), "a.example", rks, "1234"), FIDO_ERR_NO_CREDENTIALS);
  fido_credman_rk_free(&rks);
}

// A credential with the strictest protection level must stay hidden from anyone who has not
// entered the PIN, even when the caller already knows its ID.
TEST_P(Libfido2Peer, CredProtectUserVerificationRequired) {
  const auto& ext = auth_->profile().extensions;
  if (std::find(ext.begin(), ext.end(), "credProtect") == ext.end()) GTEST_SKIP() << "profile without credProtect";
  Dev dev = open();
  ASSERT_EQ(fido_dev_set_pin(dev.get(), "1234", nullptr), FIDO_OK);
  const unsigned char cdh[32] = {5};
  const unsigned char uid[] = {0x42};
  fido_cred_t* cred = fido_cred_new();
  ASSERT_EQ(fido_cred_set_type(cred, COSE_ES256), FIDO_OK);
  ASSERT_EQ(fido_cred_set_clientdata_hash(cred, cdh, sizeof cdh), FIDO_OK);
  ASSERT_EQ(fido_cred_set_rp(cred, "prot.example", nullptr), FIDO_OK);
  ASSERT_EQ(fido_cred_set_user(cred, uid, sizeof uid, "carol", nullptr, nullptr), FIDO_OK);
  ASSERT_EQ(fido_cred_set_rk(cred, FIDO_OPT_TRUE), FIDO_OK);
  ASSERT_EQ(fido_cred_set_prot(cred, FIDO_CRED_PROT_UV_REQUIRED), FIDO_OK);
  ASSERT_EQ(fido_dev_make_cred(dev.get(), cred, "1234"), FIDO_OK);
  EXPECT_EQ(fido_cred_prot(cred), FIDO_CRED_PROT_UV_REQUIRED);
  EXPECT_EQ(fido_cred_verify_self(cred), FIDO_OK);

  fido_assert_t* as = fido_assert_new();
  ASSERT_EQ(fido_assert_set_clientdata_hash(as, cdh, sizeof cdh), FIDO_OK);
  ASSERT_EQ(fido_assert_set_rp(as, "prot.example"), FIDO_OK);
  ASSERT_EQ(fido_assert_allow_cred(as, fido_cred_id_ptr(cred), fido_cred_id_len(cred)), FIDO_OK);
  // The ID is in the allow list, yet the answer is the same as for an unknown credential. The same
  // assertion object then succeeds with the PIN, which shows that verification alone makes the
  // difference.
  EXPECT_EQ(fido_dev_get_assert(dev.get(), as, nullptr), FIDO_ERR_NO_CREDENTIALS);
  EXPECT_EQ(fido_dev_get_assert(dev.get(), as, "1234"), FIDO_OK);
  fido_assert_free(&as);
  fido_cred_free(&cred);
}

TEST_P(Libfido2Peer, U2fRegisterAndAuthenticate) {
  Dev dev = open();
  // From here on libfido2 speaks U2F, so its requests arrive as MSG frames and reach the
  // authenticator through handle_u2f and not handle_cbor.
  fido_dev_force_u2f(dev.get());
  const unsigned char cdh[32] = {0x55};
  const unsigned char uid[] = {0x01};
  fido_cred_t* cred = fido_cred_new();
  ASSERT_EQ(fido_cred_set_type(cred, COSE_ES256), FIDO_OK);
  ASSERT_EQ(fido_cred_set_clientdata_hash(cred, cdh, sizeof cdh), FIDO_OK);
  ASSERT_EQ(fido_cred_set_rp(cred, "u2f.example", nullptr), FIDO_OK);
  // The names stay null: a U2F registration has no user entity to carry them, nor a PIN.
  ASSERT_EQ(fido_cred_set_user(cred, uid, sizeof uid, nullptr, nullptr, nullptr), FIDO_OK);
  ASSERT_EQ(fido_dev_make_cred(dev.get(), cred, nullptr), FIDO_OK);
  EXPECT_STREQ(fido_cred_fmt(cred), "fido-u2f");
  EXPECT_GT(fido_cred_x5c_len(cred), 0u);
  EXPECT_EQ(fido_cred_verify(cred), FIDO_OK);  // attestation signature by the certificate's key

  es256_pk_t* pk = es256_pk_new();
  ASSERT_EQ(es256_pk_from_ptr(pk, fido_cred_pubkey_ptr(cred), fido_cred_pubkey_len(cred)), FIDO_OK);
  fido_assert_t* as = fido_assert_new();
  ASSERT_EQ(fido_assert_set_clientdata_hash(as, cdh, sizeof cdh), FIDO_OK);
  ASSERT_EQ(fido_assert_set_rp(as, "u2f.example"), FIDO_OK);
  // U2F has no discoverable credentials, so the key handle from the registration must be supplied.
  ASSERT_EQ(fido_assert_allow_cred(as, fido_cred_id_ptr(cred), fido_cred_id_len(cred)), FIDO_OK);
  ASSERT_EQ(fido_dev_get_assert(dev.get(), as, nullptr), FIDO_OK);
  EXPECT_EQ(fido_assert_verify(as, 0, COSE_ES256, pk), FIDO_OK);
  fido_assert_free(&as);
  es256_pk_free(&pk);
  fido_cred_free(&cred);
}

INSTANTIATE_TEST_SUITE_P(Profiles, Libfido2Peer, ::testing::Values("fido21", "fido21-strict", "fido20"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // hyphen is dropped: fido21-strict becomes fido21strict.
                           std::string n = info.param;
                           std::erase(n, '-');
                           return n;
                         });

// ---- through the virtual key's socket ---------------------------------------------------

varkel::platform::HidNode* g_node = nullptr;
// The node was opened by the fixture before libfido2 is asked to open the device, so the path is
// ignored here too.
void* node_open(const char*) { return g_node; }
// A negative timeout means waiting without limit in libfido2; it is capped at 30 seconds so that a
// silent key fails the test instead of hanging it. No data within the time is reported as -1.
int node_read(void* h, unsigned char* buf, size_t len, int ms) {
  auto r = static_cast<varkel::platform::HidNode*>(h)->read(len, ms < 0 ? 30000 : ms);
  if (r.empty()) return -1;
  std::memcpy(buf, r.data(), std::min(len, r.size()));
  return static_cast<int>(std::min(len, r.size()));
}
// Passes the buffer on unchanged, including the leading report ID byte that libfido2 puts there.
int node_write(void* h, const unsigned char* buf, size_t len) {
  return static_cast<int>(static_cast<varkel::platform::HidNode*>(h)->write(std::span<const uint8_t>(buf, len)));
}

// Runs the bus and its socket server on a second thread while libfido2 acts as a client on the
// test's thread. Plugging a key and changing its touch behaviour go through control lines on the
// same socket.
class Libfido2OverSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    fido_init(0);
    dir_.emplace("vkeypeer");
    socket_ = dir_->file("vkey.sock");
    varkel::vkey::KeyOptions opts;
    Timing t;
    // The touch timeout must be longer than the delay of a late touch: 400 ms falls well inside
    // 1500 ms, so a late touch still succeeds, while no touch at all fails after a second and a
    // half.
    t.up_timeout = std::chrono::milliseconds(1500);
    t.late_touch = std::chrono::milliseconds(400);
    opts.timing = t;
    bus_ = std::make_unique<varkel::vkey::Bus>(opts);
    server_ = std::make_unique<varkel::vkey::Server>(*bus_);
    // Listening starts on this thread before the server loop is launched, so a test can connect as
    // soon as SetUp returns.
    server_->listen(socket_);
    thread_ = std::thread([this] { server_->run(); });
  }
  // Takes things down in reverse: the client's node first, then the server loop, then the objects
  // it uses. The thread must be joined before its object is destroyed, or the program would
  // terminate.
  void TearDown() override {
    g_node = nullptr;
    node_.reset();
    server_->stop();
    thread_.join();
    server_.reset();
    bus_.reset();
    dir_.reset();
  }
  std::string control(const std::string& line) {
    std::string answer;
    EXPECT_TRUE(varkel::platform::vkey_control(socket_, line, answer)) << line << ": " << answer;
    return answer;
  }
  // Plugs a key of `profile` and opens libfido2 on its FIDO interface.
  Dev plug_and_open(const std::string& profile) {
    // The key has to be plugged before the interfaces are listed, otherwise there is no FIDO
    // interface to find.
    control("plug " + profile);
    fido_hid_ = varkel::platform::make_vkey_fido_hid(socket_);
    std::string path;
    for (const auto& p : fido_hid_->list_paths()) {
      try {
        auto info = fido_hid_->describe(p);
        const auto& rd = info.report_descriptor;
        // A FIDO interface is recognised by the start of its report descriptor: item 0x06 sets a
        // two-byte usage page, low byte first, so D0 F1 reads as page 0xF1D0. Other interfaces of
        // the key are passed over, as are those whose description throws.
        if (rd.size() > 4 && rd[0] == 0x06 && rd[1] == 0xD0 && rd[2] == 0xF1) path = p;
      } catch (const std::exception&) {
      }
    }
    EXPECT_FALSE(path.empty()) << "no FIDO interface listed";
    node_ = fido_hid_->open(path);
    // Must be set before fido_dev_open below, because node_open returns this pointer.
    g_node = node_.get();
    Dev dev(fido_dev_new());
    static const fido_dev_io_t io = {node_open, io_close, node_read, node_write};
    EXPECT_EQ(fido_dev_set_io_functions(dev.get(), &io), FIDO_OK);
    EXPECT_EQ(fido_dev_open(dev.get(), path.c_str()), FIDO_OK);
    return dev;
  }

  std::optional<varkel::test::TempDir> dir_;
  std::string socket_;
  std::unique_ptr<varkel::vkey::Bus> bus_;
  std::unique_ptr<varkel::vkey::Server> server_;
  std::thread thread_;
  std::unique_ptr<varkel::platform::FidoHid> fido_hid_;
  std::unique_ptr<varkel::platform::HidNode> node_;
};

// Repeats the main steps of the in-process test with the key's own CTAPHID transport in between,
// and adds the touch modes, which need real waiting.
TEST_F(Libfido2OverSocket, PinCredentialAssertionAndResetThroughTheKeyProcess) {
  Dev dev = plug_and_open("full");
  ASSERT_TRUE(fido_dev_is_fido2(dev.get()));
  fido_cbor_info_t* ci = fido_cbor_info_new();
  ASSERT_EQ(fido_dev_get_cbor_info(dev.get(), ci), FIDO_OK);
  EXPECT_EQ(fido_cbor_info_aaguid_len(ci), 16u);
  fido_cbor_info_free(&ci);

  int retries = -1;
  ASSERT_EQ(fido_dev_set_pin(dev.get(), "1234", nullptr), FIDO_OK);
  ASSERT_EQ(fido_dev_set_pin(dev.get(), "4321", "1234"), FIDO_OK);
  EXPECT_EQ(fido_dev_set_pin(dev.get(), "5555", "0000"), FIDO_ERR_PIN_INVALID);
  ASSERT_EQ(fido_dev_get_retry_count(dev.get(), &retries), FIDO_OK);
  EXPECT_EQ(retries, 7);

  // A credential message longer than one packet travels in continuation packets.
  const unsigned char cdh[32] = {9, 8, 7};
  const unsigned char uid[] = {1, 2, 3, 4};
  fido_cred_t* cred = fido_cred_new();
  ASSERT_EQ(fido_cred_set_type(cred, COSE_ES256), FIDO_OK);
  ASSERT_EQ(fido_cred_set_clientdata_hash(cred, cdh, sizeof cdh), FIDO_OK);
  ASSERT_EQ(fido_cred_set_rp(cred, "socket.example", "Socket"), FIDO_OK);
  ASSERT_EQ(fido_cred_set_user(cred, uid, sizeof uid, "bob", "Bob", nullptr), FIDO_OK);
  ASSERT_EQ(fido_cred_set_rk(cred, FIDO_OPT_TRUE), FIDO_OK);
  ASSERT_EQ(fido_dev_make_cred(dev.get(), cred, "4321"), FIDO_OK);
  EXPECT_EQ(fido_cred_verify_self(cred), FIDO_OK);

  es256_pk_t* pk = es256_pk_new();
  ASSERT_EQ(es256_pk_from_ptr(pk, fido_cred_pubkey_ptr(cred), fido_cred_pubkey_len(cred)), FIDO_OK);
  fido_assert_t* as = fido_assert_new();
  ASSERT_EQ(fido_assert_set_clientdata_hash(as, cdh, sizeof cdh), FIDO_OK);
  ASSERT_EQ(fido_assert_set_rp(as, "socket.example"), FIDO_OK);
  ASSERT_EQ(fido_dev_get_assert(dev.get(), as, "4321"), FIDO_OK);
  ASSERT_EQ(fido_assert_count(as), 1u);
  EXPECT_EQ(fido_assert_verify(as, 0, COSE_ES256, pk), FIDO_OK);
  fido_assert_free(&as);
  es256_pk_free(&pk);
  fido_cred_free(&cred);

  // A late touch: the key sends keep-alives until it comes, libfido2 waits them out.
  control("touch late");
  // The touch comes after 400 ms, within the timeout, so the reset goes through and clears the
  // PIN.
  ASSERT_EQ(fido_dev_reset(dev.get()), FIDO_OK);
  control("touch never");
  // Without a touch this second reset runs into the 1500 ms limit. Touching is switched back to
  // immediate afterwards.
  EXPECT_EQ(fido_dev_reset(dev.get()), FIDO_ERR_USER_ACTION_TIMEOUT);
  control("touch now");
  ci = fido_cbor_info_new();
  ASSERT_EQ(fido_dev_get_cbor_info(dev.get(), ci), FIDO_OK);
  for (size_t i = 0; i < fido_cbor_info_options_len(ci); ++i) {
    if (std::string(fido_cbor_info_options_name_ptr(ci)[i]) == "clientPin") {
      EXPECT_FALSE(fido_cbor_info_options_value_ptr(ci)[i]);
    }
  }
  fido_cbor_info_free(&ci);
}

// ---- libfido2 and the varkel program on one key ------------------------------------------
//
// The shipped virtual key process serves the key; the varkel binary talks to it through
// VARKEL_VKEY as a front-end would, and libfido2 through the same socket between the lines.
// What one of them stores, the other must see.

varkel::platform::FidoHid* g_opener = nullptr;
// Opens a fresh node for each session and gives up ownership, since the handle is a raw pointer
// kept by libfido2 until close_node. Exceptions are turned into null here because they must not
// travel through the C library that calls this hook.
void* opened_node(const char* path) {
  try {
    return g_opener->open(path).release();
  } catch (const std::exception&) {
    return nullptr;
  }
}
// Counterpart of opened_node: takes back the ownership released there, so the handle must not be
// used after it.
void close_node(void* h) {
  auto* node = static_cast<varkel::platform::HidNode*>(h);
  node->close();
  delete node;
}

// libfido2 on the key's FIDO interface for as long as the object lives. A session ends before
// varkel's next line, so no report of one client waits in the other's connection.
class Libfido2Session {
 public:
  // Finds the FIDO interface by its usage page, publishes the opener and opens the device. The
  // opener is a global, so sessions must not overlap: a second one would replace it and clear it
  // when it ends.
  explicit Libfido2Session(const std::string& socket) : hid_(varkel::platform::make_vkey_fido_hid(socket)) {
    for (const auto& p : hid_->list_paths()) {
      try {
        const auto rd = hid_->describe(p).report_descriptor;
        if (rd.size() > 4 && rd[0] == 0x06 && rd[1] == 0xD0 && rd[2] == 0xF1) path_ = p;
      } catch (const std::exception&) {
      }
    }
    EXPECT_FALSE(path_.empty()) << "no FIDO interface listed";
    g_opener = hid_.get();
    static const fido_dev_io_t io = {opened_node, close_node, node_read, node_write};
    EXPECT_EQ(fido_dev_set_io_functions(dev_.get(), &io), FIDO_OK);
    EXPECT_EQ(fido_dev_open(dev_.get(), path_.c_str()), FIDO_OK);
  }
  ~Libfido2Session() {
    // Closing first ends the connection while the opener still exists. The member order gives the
    // same guarantee, as the device is declared after the opener it came from.
    dev_.reset();
    g_opener = nullptr;
  }
  fido_dev_t* get() const { return dev_.get(); }

 private:
  std::unique_ptr<varkel::platform::FidoHid> hid_;
  std::string path_;
  Dev dev_{fido_dev_new()};
};

// Two digits per byte, high half first: the bytes A1 CE become "A1CE". An empty input gives an
// empty string.
std::string upper_hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A record as the shell writes it, with the blank line that follows.
std::string answer(const std::string& record) { return record + "\n\n"; }

// A text as the records write it: in single quotes, or in double quotes when it holds a single one.
std::string quoted(const std::string& s) {
  // Double quotes are chosen just when the text has a single quote and no double one: b' is
  // written as "b'", alice as 'alice'. A text with both kinds gets single quotes, and nothing is
  // escaped.
  const char q = s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
  return q + s + q;
}

// Builds the exact text of one listed credential. The tests compare whole strings, so the order of
// the keys and the spacing matter.
std::string credential_entry(const std::string& user, const std::string& rp, const std::string& id) {
  return "{'USER_NAME': " + quoted(user) + ", 'RP_ID': " + quoted(rp) + ", 'CREDENTIAL_ID': '" + id +
         "', 'CREDENTIAL_TYPE': 'public-key'}";
}

std::string data_record(const std::vector<std::string>& entries) {
  // With nothing to list the record has no DATA key at all, not an empty list.
  if (entries.empty()) return "{'SW': '9000'}";
  std::string s = "{'SW': '9000', 'DATA': [";
  for (size_t i = 0; i < entries.size(); ++i) s += (i ? ", " : "") + entries[i];
  return s + "]}";
}

// Shared by both clients: start sets it through varkel, and the libfido2 helpers below present the
// same one.
const char* const PIN = "246813";

// Holds the key process and a shell that stays open for the whole test. Tests alternate between
// shell lines and short libfido2 sessions, each in its own block so that it closes before the next
// line runs.
class Libfido2AndVarkel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!varkel::test::HAVE_VKEY) GTEST_SKIP() << "varkel-vkey is not built";
    fido_init(0);
  }
  // The key process with one key of `profile`, and a shell that has set the PIN on it.
  void start(const std::string& profile) {
    vkey_ = std::make_unique<varkel::test::VkeyProcess>(std::vector<std::string>{profile});
    shell_ = std::make_unique<varkel::test::ShellProcess>(vkey_->env());
    // Consumes what the shell writes at startup, so the first run call gets the answer to its own
    // line.
    shell_->read_answer();
    ASSERT_EQ(run(std::string("fido set-pin -p ") + PIN), answer("{'SW': '9000'}"));
  }
  std::string run(const std::string& line) { return shell_->run(line); }
  // The session can be neither copied nor moved; it is built directly in the caller's variable.
  // That matters because its destructor closes the device and clears the global opener.
  Libfido2Session peer() const { return Libfido2Session(vkey_->socket()); }

  // libfido2 makes a resident ES256 credential with the PIN; returns its ID in upper-case hex.
  static std::string make_resident(fido_dev_t* dev, const char* rp, const std::vector<unsigned char>& user_id,
                                   const char* name) {
    const unsigned char cdh[32] = {0x11, 0x22};
    fido_cred_t* cred = fido_cred_new();
    EXPECT_EQ(fido_cred_set_type(cred, COSE_ES256), FIDO_OK);
    EXPECT_EQ(fido_cred_set_clientdata_hash(cred, cdh, sizeof cdh), FIDO_OK);
    EXPECT_EQ(fido_cred_set_rp(cred, rp, nullptr), FIDO_OK);
    EXPECT_EQ(fido_cred_set_user(cred, user_id.data(), user_id.size(), name, nullptr, nullptr), FIDO_OK);
    EXPECT_EQ(fido_cred_set_rk(cred, FIDO_OPT_TRUE), FIDO_OK);
    EXPECT_EQ(fido_dev_make_cred(dev, cred, PIN), FIDO_OK) << rp;
    // Converted to a string before the credential is freed, as the ID pointer belongs to it.
    std::string id = upper_hex(fido_cred_id_ptr(cred), fido_cred_id_len(cred));
    fido_cred_free(&cred);
    return id;
  }

  // libfido2's view of the stored credentials, as varkel's entries: relying parties in the
  // key's order, the credentials of each in the key's order.
  static std::vector<std::string> libfido2_listing(fido_dev_t* dev) {
    std::vector<std::string> entries;
    fido_credman_rp_t* rps = fido_credman_rp_new();
    EXPECT_EQ(fido_credman_get_dev_rp(dev, rps, PIN), FIDO_OK);
    for (size_t i = 0; i < fido_credman_rp_count(rps); ++i) {
      const std::string rp = fido_credman_rp_id(rps, i);
      fido_credman_rk_t* rks = fido_credman_rk_new();
      EXPECT_EQ(fido_credman_get_dev_rk(dev, rp.c_str(), rks, PIN), FIDO_OK) << rp;
      for (size_t j = 0; j < fido_credman_rk_count(rks); ++j) {
        const fido_cred_t* c = fido_credman_rk(rks, j);
        // A credential stored without a user name yields a null pointer, which varkel shows as an
        // empty name.
        std::string name = fido_cred_user_name(c) ? fido_cred_user_name(c) : "";
        // varkel shows a name of the form b'...' without that wrapping, so it is removed here too:
        // b'dave' has 7 characters, and 4 from position 2 give dave. The length test leaves a bare
        // b' unchanged, since its single quote would otherwise count as both the opening and the
        // closing one.
        if (name.size() >= 3 && name.rfind("b'", 0) == 0 && name.back() == '\'') name = name.substr(2, name.size() - 3);
        entries.push_back(credential_entry(name, rp, upper_hex(fido_cred_id_ptr(c), fido_cred_id_len(c))));
      }
      fido_credman_rk_free(&rks);
    }
    fido_credman_rp_free(&rps);
    return entries;
  }

  // The IDs libfido2 lists for one relying party (none: the key has no credential for it).
  static std::vector<std::string> libfido2_ids(fido_dev_t* dev, const char* rp) {
    std::vector<std::string> ids;
    fido_credman_rk_t* rks = fido_credman_rk_new();
    const int r = fido_credman_get_dev_rk(dev, rp, rks, PIN);
    // Having no credentials is a valid result here; the list then stays empty and so does the
    // returned vector.
    EXPECT_TRUE(r == FIDO_OK || r == FIDO_ERR_NO_CREDENTIALS) << fido_strerr(r);
    for (size_t j = 0; j < fido_credman_rk_count(rks); ++j)
      ids.push_back(upper_hex(fido_cred_id_ptr(fido_credman_rk(rks, j)), fido_cred_id_len(fido_credman_rk(rks, j))));
    fido_credman_rk_free(&rks);
    return ids;
  }

  std::unique_ptr<varkel::test::VkeyProcess> vkey_;
  std::unique_ptr<varkel::test::ShellProcess> shell_;
};

TEST_F(Libfido2AndVarkel, ACredentialLibfido2MakesIsListedByVarkel) {
  start("full");
  // Checks the empty key first, so the entry seen later can come only from libfido2.
  EXPECT_EQ(run(std::string("fido get-resident-credentials -p ") + PIN), answer("{'SW': '9000'}"));
  std::string id;
  {
    auto p = peer();
    id = make_resident(p.get(), "example.com", {0xA1, 0xCE}, "alice");
  }
  EXPECT_EQ(run(std::string("fido get-resident-credentials -p ") + PIN),
            answer(data_record({credential_entry("alice", "example.com", id)})));
}

// On a CTAP 2.1 key (credential management) and a 2.0 key (its preview, PIN protocol one).
class Libfido2AndVarkelOnBothKeys : public Libfido2AndVarkel, public ::testing::WithParamInterface<const char*> {};

// Compares full listings on a key with several credentials per party. The parties are interleaved
// on creation, so grouping and order are put to the test as well as content.
TEST_P(Libfido2AndVarkelOnBothKeys, ListingsAgreeForSeveralRelyingPartiesAndUsers) {
  start(GetParam());
  // rp, user ID, user name (nullptr: a user entity without "name")
  struct Made {
    const char* rp;
    std::vector<unsigned char> user;
    const char* name;
  };
  const std::vector<Made> made = {
      {"a.example", {1}, "alice"},      {"b.example", {2}, "bob"},     {"a.example", {3}, "carol"},
      {"c.example", {4}, nullptr},      {"b.example", {5}, "b'dave'"}, {"a.example", {6}, "b'"},
      {"login.c.example", {7}, "erin"},
  };
  std::vector<std::string> made_ids;
  std::vector<std::string> listed;
  {
    auto p = peer();
    // IDs are collected in the order of the table, so index i of both vectors describes the same
    // credential.
    for (const auto& m : made) made_ids.push_back(make_resident(p.get(), m.rp, m.user, m.name));
    listed = libfido2_listing(p.get());
  }
  ASSERT_EQ(listed.size(), made.size());
  for (size_t i = 0; i < made.size(); ++i) {
    // Mirrors what the listing does to names: a missing one is empty, b'dave' is shown as dave,
    // and b' stays as it is.
    const std::string shown = !made[i].name ? "" : std::string(made[i].name) == "b'dave'" ? "dave" : made[i].name;
    EXPECT_NE(std::find(listed.begin(), listed.end(), credential_entry(shown, made[i].rp, made_ids[i])), listed.end())
        << "libfido2 does not list " << made[i].rp << " " << shown;
  }
  // One comparison covers the set of entries and their order, because the expected text is built
  // from libfido2's own listing.
  EXPECT_EQ(run(std::string("fido get-resident-credentials -p ") + PIN), answer(data_record(listed)));
}

TEST_P(Libfido2AndVarkelOnBothKeys, ACredentialVarkelDeletesIsGoneForLibfido2) {
  start(GetParam());
  std::string alice, bob, other;
  {
    auto p = peer();
    alice = make_resident(p.get(), "example.com", {1}, "alice");
    bob = make_resident(p.get(), "example.com", {2}, "bob");
    // The same user ID and name under another relying party; deleting alice by credential ID must
    // not touch this one.
    other = make_resident(p.get(), "other.example", {1}, "alice");
  }
  const std::string del = std::string("fido delete-resident-credential -p ") + PIN + " -i ";
  // Another type than the stored one matches nothing; the ID's case does not matter.
  EXPECT_EQ(run(del + alice + " -t other-key"), answer("{'SW': '9000'}"));
  EXPECT_EQ(run(del + lower(alice) + " -t public-key"), answer("{'SW': '9000'}"));
  {
    auto p = peer();
    EXPECT_EQ(libfido2_ids(p.get(), "example.com"), std::vector<std::string>{bob});
    EXPECT_EQ(libfido2_ids(p.get(), "other.example"), std::vector<std::string>{other});
    fido_credman_metadata_t* meta = fido_credman_metadata_new();
    ASSERT_EQ(fido_credman_get_dev_metadata(p.get(), meta, PIN), FIDO_OK);
    // Three were made and one was deleted, so two must remain.
    EXPECT_EQ(fido_credman_rk_existing(meta), 2u);
    fido_credman_metadata_free(&meta);
  }
  // The last credential of a relying party takes the relying party with it.
  EXPECT_EQ(run(del + bob + " -t public-key"), answer("{'SW': '9000'}"));
  {
    auto p = peer();
    EXPECT_TRUE(libfido2_ids(p.get(), "example.com").empty());
    fido_credman_rp_t* rps = fido_credman_rp_new();
    ASSERT_EQ(fido_credman_get_dev_rp(p.get(), rps, PIN), FIDO_OK);
    ASSERT_EQ(fido_credman_rp_count(rps), 1u);
    EXPECT_STREQ(fido_credman_rp_id(rps, 0), "other.example");
    fido_credman_rp_free(&rps);
  }
  // The shell process has been running since before the deletions, so this also shows that its
  // listing follows the key's current state.
  EXPECT_EQ(run(std::string("fido get-resident-credentials -p ") + PIN),
            answer(data_record({credential_entry("alice", "other.example", other)})));
}

// The suite's profile names double as the readable part of the setup: each is passed to start,
// which launches a separate key process for it.
INSTANTIATE_TEST_SUITE_P(Keys, Libfido2AndVarkelOnBothKeys, ::testing::Values("full", "fido"));

// libfido2's view of the enrolled fingerprints: (ID in lower-case hex, name) in the key's order.
std::vector<std::pair<std::string, std::string>> libfido2_templates(fido_dev_t* dev) {
  std::vector<std::pair<std::string, std::string>> out;
  fido_bio_template_array_t* ta = fido_bio_template_array_new();
  const int r = fido_bio_dev_get_template_array(dev, ta, PIN);
  EXPECT_TRUE(r == FIDO_OK || r == FIDO_ERR_INVALID_OPTION) << fido_strerr(r);  // 0x2C: none enrolled
  for (size_t i = 0; i < fido_bio_template_array_count(ta); ++i) {
    const fido_bio_template_t* t = fido_bio_template(ta, i);
    // Lower case matches the way varkel prints template IDs, so the two can be compared directly.
    // A template without a name yields an empty string.
    out.emplace_back(lower(upper_hex(fido_bio_template_id_ptr(t), fido_bio_template_id_len(t))),
                     fido_bio_template_name(t) ? fido_bio_template_name(t) : "");
  }
  fido_bio_template_array_free(&ta);
  return out;
}

// Enrolls one finger through each client, then renames through libfido2 and removes through
// varkel, checking after each step that the other side sees the change.
TEST_F(Libfido2AndVarkel, FingerprintsEnrolledByEitherAreListedByTheOther) {
  start("bio");
  const std::string enumerate = std::string("fido enumerate -p ") + PIN;
  EXPECT_EQ(run(enumerate), answer("{'SW': '9000'}"));

  // varkel enrolls; libfido2 lists the template under the ID varkel reported.
  const std::string added = run(std::string("fido enrollment-add -p ") + PIN);
  const std::string head = "{'SW': '9000', 'INFO': \"Success, new template id is b'";
  // Searching backwards from position 0 can match only at the start, so this tests for the prefix.
  // The ID is cut out next, from the end of the prefix up to the closing quote.
  ASSERT_EQ(added.rfind(head, 0), 0u) << added;
  const std::string first = added.substr(head.size(), added.find('\'', head.size()) - head.size());
  ASSERT_FALSE(first.empty());
  using Templates = std::vector<std::pair<std::string, std::string>>;

  // libfido2 enrolls a second finger with the sensor's default good samples.
  std::string second;
  {
    auto p = peer();
    // The extra parentheses keep the comma inside the braces from being read as a separator
    // between macro arguments.
    EXPECT_EQ(libfido2_templates(p.get()), (Templates{{first, "Fingerprint 1"}}));
    fido_bio_info_t* bi = fido_bio_info_new();
    ASSERT_EQ(fido_bio_dev_get_info(p.get(), bi), FIDO_OK);
    EXPECT_EQ(fido_bio_info_type(bi), 1);  // a touch sensor
    fido_bio_info_free(&bi);

    fido_bio_template_t* t = fido_bio_template_new();
    fido_bio_enroll_t* e = fido_bio_enroll_new();
    ASSERT_EQ(fido_bio_dev_enroll_begin(p.get(), t, e, 10000, PIN), FIDO_OK);
    // Counting starts at 1 because beginning the enrollment already captures a sample. The limit
    // of 20 ends the loop if the sensor never reports completion, and the check after it then
    // fails.
    int samples = 1;
    while (fido_bio_enroll_remaining_samples(e) > 0 && samples < 20) {
      // Looks at the sample just taken before asking for another, so a bad one is named where it
      // happened.
      ASSERT_EQ(fido_bio_enroll_last_status(e), FIDO_BIO_ENROLL_FP_GOOD);
      ASSERT_EQ(fido_bio_dev_enroll_continue(p.get(), t, e, 10000), FIDO_OK);
      ++samples;
    }
    EXPECT_EQ(fido_bio_enroll_remaining_samples(e), 0);
    second = lower(upper_hex(fido_bio_template_id_ptr(t), fido_bio_template_id_len(t)));
    fido_bio_enroll_free(&e);
    fido_bio_template_free(&t);
  }
  EXPECT_NE(second, first);
  EXPECT_EQ(run(enumerate), answer("{'SW': '9000', 'DATA': [{'TEMP_NAME': 'Fingerprint 1'}, "
                                   "{'TEMP_NAME': 'Fingerprint 2'}]}"));

  // A name libfido2 gives is the name varkel shows; a template varkel removes is gone for libfido2.
  {
    auto p = peer();
    fido_bio_template_t* t = fido_bio_template_new();
    std::vector<unsigned char> id;
    // Turns the hex text back into bytes, two digits at a time: "a1" becomes 161. libfido2 needs
    // the raw ID to address the template.
    for (size_t i = 0; i < second.size(); i += 2) id.push_back(std::stoi(second.substr(i, 2), nullptr, 16));
    ASSERT_EQ(fido_bio_template_set_id(t, id.data(), id.size()), FIDO_OK);
    ASSERT_EQ(fido_bio_template_set_name(t, "right thumb"), FIDO_OK);
    ASSERT_EQ(fido_bio_dev_set_template_name(p.get(), t, PIN), FIDO_OK);
    fido_bio_template_free(&t);
  }
  EXPECT_EQ(run(enumerate), answer("{'SW': '9000', 'DATA': [{'TEMP_NAME': 'Fingerprint 1'}, "
                                   "{'TEMP_NAME': 'right thumb'}]}"));
  EXPECT_EQ(run(std::string("fido remove-enrollment -p ") + PIN + " -i " + first), answer("{'SW': '9000'}"));
  {
    auto p = peer();
    // Removing the first template must leave the second with its ID and its new name intact.
    EXPECT_EQ(libfido2_templates(p.get()), (Templates{{second, "right thumb"}}));
  }
  EXPECT_EQ(run(enumerate), answer("{'SW': '9000', 'DATA': [{'TEMP_NAME': 'right thumb'}]}"));
}

}  // namespace
}  // namespace varkel::vkey::fido
