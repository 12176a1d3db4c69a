// The answer assembly of the HID vendor channel and of the CCID reader channel: one command APDU
// sent with sendApdu over a key whose answers come from the input, follow-up rounds (61xx GET
// RESPONSE, 6Cxx over HID) and retries included.
//
// Input: one byte choosing the channel (bit 0: 0 HID, 1 CCID) and the command (bits 1-2: a
// SELECT, a VERIFY (spends a PIN try), a two-byte command, a 300-byte command), then the key's
// side:
//   HID: input reports, each a byte L and then min(L & 0x7F, 64) bytes; L bit 7 writes our
//        channel ID over the report's first four bytes; L 0x7E is a read error, 0x7F a read
//        that times out. The INIT exchange of the opening is answered properly.
//   CCID: answers, each a byte L and then L bytes; L 0xFF is a failed transmit.
// When the input runs out the key stays silent.
//
// Checked: the HID channel writes 65-byte reports on its channel, and every message after the
// command is a 5-byte follow-up (GET RESPONSE or the command's header with the new Le); the CCID
// channel sends GET RESPONSE with the Le of each 61xx answer and nothing else between tries,
// tries a PIN-spending command or one that may change the key (which alone may end with
// AnswerLost) once and others at most three times, and gives no data with FFFF; a result never carries a 61xx (or over
// HID 6Cxx) status unless the follow-up rounds ran out, and holds no more data than the key sent.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/failure.hpp"
#include "channel/apdu.hpp"
#include "channel/vq_ccid.hpp"
#include "channel/vq_hid.hpp"
#include "tests/unit/channel/fake_key.hpp"

namespace {

using varkel::ByteVec;
using varkel::VQ_CCID;
using varkel::VQ_HID;
namespace platform = varkel::platform;
namespace scard = varkel::platform::scard;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::uint32_t CHANNEL = 0x04030201;  // 01 02 03 04 on the wire
constexpr std::uint8_t READ_ERROR = 0x7E;
constexpr std::uint8_t READ_TIMEOUT = 0x7F;

// Whether a lost answer to the command must not be resent (the channel's own rule, with no
// applet selected, as after the opening here).
bool changes_key(const ByteVec& request) {
  return varkel::on_lost_answer("", request, false) == varkel::OnLostAnswer::Raise;
}

ByteVec command(int choice) {
  switch (choice) {
    case 0:
      return varkel::from_hex("00A4040005A000000308");
    case 1:
      return varkel::from_hex("002000800831323334FFFFFFFF");
    case 2:
      return {0x00, 0xCA};
    default: {
      ByteVec c = varkel::APDU::bytes(0x00, 0xDB, 0x3F, 0xFF, ByteVec(296, 0xA5));
      c.resize(300);
      return c;
    }
  }
}

// ---- HID -----------------------------------------------------------------------------------

struct HidKey {
  std::deque<ByteVec> reports;  // what the key sends, in order
  std::deque<int> results;      // per report: >0 bytes, 0 timeout, -1 error
  std::size_t payload = 0;      // bytes of input reports past their headers
  // Messages the channel wrote, reassembled (command byte, payload).
  std::vector<std::pair<std::uint8_t, ByteVec>> messages;
  std::size_t pending = 0;  // bytes of the current message still to come
  bool init_answered = false;
};

class HidDevice : public platform::HidDevice {
 public:
  explicit HidDevice(HidKey& k) : k_(k) {}
  int write(std::span<const std::uint8_t> r) override {
    check(r.size() == 65 && r[0] == 0x00);
    const std::uint32_t cid = r[1] | r[2] << 8 | r[3] << 16 | static_cast<std::uint32_t>(r[4]) << 24;
    if (r[5] == VQ_HID::CMD_INIT) {
      // The opening: answer INIT with the nonce and our channel.
      check(cid == VQ_HID::BROADCAST_CHANNEL && !k_.init_answered);
      ByteVec a = {0xFF, 0xFF, 0xFF, 0xFF, VQ_HID::CMD_INIT, 0x00, 17};
      a.insert(a.end(), r.begin() + 8, r.begin() + 16);
      for (std::uint8_t b : {1, 2, 3, 4, 2, 5, 1, 0, 5}) a.push_back(b);
      a.resize(64);
      init_reply_ = a;
      return 65;
    }
    check(cid == CHANNEL);
    if (k_.pending == 0) {
      if (r[5] == VQ_HID::CMD_CANCEL) return 65;
      check(r[5] == VQ_HID::CMD_MSG);
      const std::size_t len = static_cast<std::size_t>(r[6]) << 8 | r[7];
      const std::size_t n = std::min<std::size_t>(len, 57);
      k_.messages.emplace_back(r[5], ByteVec(r.begin() + 8, r.begin() + 8 + static_cast<std::ptrdiff_t>(n)));
      k_.pending = len - n;
      seq_ = 0;
    } else {
      check(r[5] == seq_++);
      const std::size_t n = std::min<std::size_t>(k_.pending, 59);
      ByteVec& m = k_.messages.back().second;
      m.insert(m.end(), r.begin() + 6, r.begin() + 6 + static_cast<std::ptrdiff_t>(n));
      k_.pending -= n;
    }
    return 65;
  }
  int read_timeout(std::span<std::uint8_t> buf, int) override {
    if (init_reply_) {
      std::copy(init_reply_->begin(), init_reply_->end(), buf.begin());
      init_reply_.reset();
      k_.init_answered = true;
      return 64;
    }
    if (k_.results.empty()) return 0;
    const int result = k_.results.front();
    k_.results.pop_front();
    if (result <= 0) return result;
    const ByteVec r = std::move(k_.reports.front());
    k_.reports.pop_front();
    std::copy(r.begin(), r.end(), buf.begin());
    return static_cast<int>(r.size());
  }
  int send_feature_report(std::span<const std::uint8_t>) override { return -1; }
  int get_feature_report(std::span<std::uint8_t>) override { return -1; }
  std::string error() const override { return "fuzz read error"; }

 private:
  HidKey& k_;
  std::optional<ByteVec> init_reply_;
  std::uint8_t seq_ = 0;
};

class HidApi : public platform::HidApi {
 public:
  explicit HidApi(HidKey& k) : k_(k) {}
  std::vector<platform::HidDeviceInfo> enumerate(std::uint16_t, std::uint16_t) override {
    return {varkel::test::fido_record()};
  }
  std::unique_ptr<platform::HidDevice> open_path(const std::string&) override {
    return std::make_unique<HidDevice>(k_);
  }
  std::string error() const override { return "fuzz"; }

 private:
  HidKey& k_;
};

class Backends : public varkel::test::FakeBackends {
 public:
  explicit Backends(HidKey& k) : api(k) {}
  platform::HidApi& hid() override { return api; }
  HidApi api;
};

void hid(const ByteVec& request, std::span<const std::uint8_t> in) {
  HidKey key;
  for (std::size_t pos = 0; pos < in.size();) {
    const std::uint8_t l = in[pos++];
    const std::uint8_t n7 = l & 0x7F;
    if (n7 == READ_ERROR || n7 == READ_TIMEOUT) {
      key.results.push_back(n7 == READ_ERROR ? -1 : 0);
      continue;
    }
    const std::size_t n = std::min<std::size_t>({n7, 64, in.size() - pos});
    ByteVec r(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    if ((l & 0x80) && r.size() >= 4) r[0] = 0x01, r[1] = 0x02, r[2] = 0x03, r[3] = 0x04;
    if (r.empty()) {
      key.results.push_back(0);
      continue;
    }
    key.payload += r.size() > 5 ? r.size() - 5 : 0;
    key.results.push_back(static_cast<int>(r.size()));
    key.reports.push_back(std::move(r));
  }

  Backends be(key);
  varkel::test::FakeClock clock;
  VQ_HID channel(&be, clock.sleeper());
  // Each read pass takes its 200 ms timeout.
  auto now = std::chrono::steady_clock::time_point{};
  channel.set_clock([&now] { return now += std::chrono::milliseconds(200); });
  check(channel.find().size() == 1);
  check(channel.open());
  check(channel.channelId == CHANNEL);
  varkel::ApduResponse r;
  try {
    r = channel.sendApdu(request);
  } catch (const varkel::AnswerLost&) {
    // Only a command that may have changed the key gives up with this: the PUT DATA.
    check(changes_key(request));
    r.sw = varkel::SW_NO_ANSWER;
  }
  channel.close();

  check(!key.messages.empty() && key.messages.front().second == request);
  std::size_t follow_ups = 0;
  for (std::size_t i = 1; i < key.messages.size(); ++i) {
    const ByteVec& m = key.messages[i].second;
    if (m == key.messages[i - 1].second) continue;  // sent again after a busy answer
    check(m.size() == 5);
    const bool get_response = m[0] == 0x00 && m[1] == 0xC0 && m[2] == 0x00 && m[3] == 0x00;
    ByteVec header(request.begin(), request.begin() + std::min<std::ptrdiff_t>(4, std::ssize(request)));
    header.resize(4, 0x00);
    check(get_response || std::equal(header.begin(), header.end(), m.begin()));
    ++follow_ups;
  }
  check(follow_ups <= static_cast<std::size_t>(VQ_HID::MAX_FOLLOW_UPS));
  const std::uint8_t sw1 = static_cast<std::uint8_t>(r.sw >> 8);
  if (r.sw != varkel::SW_NO_ANSWER && (sw1 == 0x61 || sw1 == 0x6C))
    check(key.messages.size() > static_cast<std::size_t>(VQ_HID::MAX_FOLLOW_UPS));
  check(r.sw <= 0xFFFF && r.data.size() <= key.payload);
}

// ---- CCID ----------------------------------------------------------------------------------

void ccid(const ByteVec& request, std::span<const std::uint8_t> in) {
  struct Answer {
    ByteVec bytes;
    bool fails = false;
  };
  std::deque<Answer> answers;
  std::size_t sent_bytes = 0;
  bool says_ffff = false;  // an answer whose status word is FFFF cannot be told from none
  for (std::size_t pos = 0; pos < in.size();) {
    const std::uint8_t l = in[pos++];
    if (l == 0xFF) {
      answers.push_back({{}, true});
      continue;
    }
    const std::size_t n = std::min<std::size_t>(l, in.size() - pos);
    answers.push_back(
        {ByteVec(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(pos + n)),
         false});
    sent_bytes += n;
    pos += n;
    says_ffff = says_ffff || (n >= 2 && in[pos - 1] == 0xFF && in[pos - 2] == 0xFF);
  }

  varkel::test::FakeBackends be;
  be.pcsc_api.polls = {{"VQ Dactra CCID 00 00"}};
  int tries = 0;
  std::optional<std::uint8_t> expect_le;  // the last answer was 61xx: GET RESPONSE must follow
  be.pcsc_api.card->on_apdu = [&](const ByteVec& cmd, platform::PcscResult& rc) -> ByteVec {
    if (expect_le) {
      check(cmd == ByteVec({0x00, 0xC0, 0x00, 0x00, *expect_le}));
    } else {
      check(cmd == request);
      ++tries;
    }
    expect_le.reset();
    if (answers.empty()) {
      rc = scard::E_NOT_TRANSACTED;
      return {};
    }
    Answer a = std::move(answers.front());
    answers.pop_front();
    if (a.fails) {
      rc = scard::E_NOT_TRANSACTED;
      return {};
    }
    if (a.bytes.size() >= 2 && a.bytes[a.bytes.size() - 2] == 0x61) expect_le = a.bytes.back();
    return a.bytes;
  };
  varkel::test::FakeClock clock;
  VQ_CCID channel(&be, clock.sleeper());
  check(channel.find().size() == 1);
  check(channel.open());
  varkel::ApduResponse r;
  bool lost = false;
  try {
    r = channel.sendApdu(request);
  } catch (const varkel::AnswerLost&) {
    check(changes_key(request));
    lost = true;
    r.sw = varkel::SW_NO_ANSWER;
  }
  channel.close();

  // A command that spends a PIN try or may change the key goes once; others up to three times.
  const bool once = varkel::spends_pin_try(request) || changes_key(request);
  check(tries >= 1 && tries <= (once ? 1 : VQ_CCID::RETRY_TIMES));
  if (lost) check(r.data.empty());
  if (r.sw == varkel::SW_NO_ANSWER && !says_ffff) check(r.data.empty());
  if ((r.sw >> 8) == 0x61) check(expect_le.has_value());  // only when the rounds ran out
  check(r.data.size() <= sent_bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteVec request = command((data[0] >> 1) & 0x03);
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  if (data[0] & 0x01) {
    ccid(request, in);
  } else {
    hid(request, in);
  }
  return 0;
}
