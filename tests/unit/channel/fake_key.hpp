/*
 * Lets channel code run against in-memory devices that a test sets up beforehand and inspects
 * afterwards. FakeBackends hands out the HID, USB, PC/SC and FIDO fakes, and the HID, USB and card
 * handles they open share a state struct with the test through a shared_ptr, so the record
 * outlives the handle. On the HID path, FakeHidDevice joins output reports into one request,
 * passes it to on_message and queues the reports it returns for later reads. make_key supplies
 * such an on_message, answering from a KeyScript and cutting the answer up with frame_reply.
 * Nothing here takes a lock, so a test and the code it drives share one thread.
 */
#pragma once
// A scripted stand-in for the OS seams: HID interfaces with a CTAPHID-framing
// key behind them, a USB keyboard interface and PC/SC readers.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel/apdu.hpp"
#include "channel/definition.hpp"
#include "channel/device.hpp"
#include "platform/backends.hpp"

namespace varkel::test {

using platform::HidDeviceInfo;

// Splits a reply payload into 64-byte CTAPHID reports (no report ID).
inline std::vector<ByteVec> frame_reply(std::uint32_t cid_wire, std::uint8_t cmd, const ByteVec& payload,
                                        std::size_t announced = SIZE_MAX) {
  // The header can claim a length other than the payload's, to script a short or overlong message;
  // SIZE_MAX stands for the real size.
  const std::size_t len = announced == SIZE_MAX ? payload.size() : announced;
  std::vector<ByteVec> out;
  ByteVec r(64, 0);
  // The channel goes out lowest byte first, the order in which FakeHidDevice::write reads it, so
  // bytes 01 02 03 04 become 0x04030201 and come back unchanged.
  r[0] = static_cast<std::uint8_t>(cid_wire);
  r[1] = static_cast<std::uint8_t>(cid_wire >> 8);
  r[2] = static_cast<std::uint8_t>(cid_wire >> 16);
  r[3] = static_cast<std::uint8_t>(cid_wire >> 24);
  r[4] = cmd;
  // The length is high byte first, unlike the channel: 300 is sent as 01 2C.
  r[5] = static_cast<std::uint8_t>(len >> 8);
  r[6] = static_cast<std::uint8_t>(len);
  std::size_t pos = 0;
  std::size_t off = 7;
  std::uint8_t seq = 0;
  // The body runs at least once, so an empty payload still gives one report with its header. A
  // payload of 100 bytes gives two: 57 bytes after the 7-byte header, then 43 after the 5-byte
  // one.
  do {
    const std::size_t n = std::min<std::size_t>(64 - off, payload.size() - pos);
    std::copy_n(payload.begin() + static_cast<long>(pos), n, r.begin() + static_cast<long>(off));
    pos += n;
    out.push_back(r);
    // The next report starts from zeros so that its padding holds nothing of the last one; it
    // repeats the channel and carries a sequence number from 0 in place of the command. After the
    // last chunk it is simply dropped.
    r.assign(64, 0);
    std::copy_n(out.back().begin(), 4, r.begin());
    r[4] = seq++;
    off = 5;
  } while (pos < payload.size());
  return out;
}

// An open HID interface of the fake key. Reports written are kept; a full
// request message is handed to `on_message`, whose reply reports are read back.
struct FakeHidState {
  std::vector<ByteVec> written;  // every output report, with report ID
  // A positive entry forces nothing: that read goes on to the replies.
  std::deque<int> read_script;   // optional: forced read results (0 timeout, -1 error) before replies
  std::deque<ByteVec> replies;
  // Called with (channel bytes as written, command, payload) -> reply reports.
  std::function<std::vector<ByteVec>(std::uint32_t, std::uint8_t, const ByteVec&)> on_message;
  int reads = 0;
  int write_result = 0;  // when negative, writes fail
  // Keyboard interface by feature report.
  ByteVec feature_sent;
  ByteVec feature_answer;
  // Message assembly.
  ByteVec pending;
  // Zero together with an empty `pending` means that no message is under way, so the next report
  // is taken as a first one.
  std::size_t pending_len = 0;
  std::uint32_t pending_cid = 0;
  std::uint8_t pending_cmd = 0;
};

class FakeHidDevice : public platform::HidDevice {
 public:
  explicit FakeHidDevice(std::shared_ptr<FakeHidState> s) : s_(std::move(s)) {}
  int write(std::span<const std::uint8_t> data) override {
    // Kept before any check, so a test also sees the reports whose write failed.
    s_->written.emplace_back(data.begin(), data.end());
    if (s_->write_result < 0) return s_->write_result;
    // One report ID byte and 64 bytes of report; any other size raises, so a framing mistake ends
    // the test instead of being parsed.
    if (data.size() != 65) throw std::logic_error("report is not 65 bytes");
    // Offsets are one higher than in frame_reply because data[0] is the report ID. The top byte is
    // widened to unsigned first, as a promoted int shifted by 24 would reach the sign bit.
    const std::uint32_t cid = data[1] | data[2] << 8 | data[3] << 16 | static_cast<std::uint32_t>(data[4]) << 24;
    if (s_->pending.empty() && s_->pending_len == 0) {
      s_->pending_cid = cid;
      s_->pending_cmd = data[5];
      s_->pending_len = static_cast<std::size_t>(data[6]) << 8 | data[7];
      s_->pending.assign(data.begin() + 8, data.end());
    } else {
      // A continuation has data from byte 6 on, 59 bytes; the channel and command handed on are
      // those of the first report.
      s_->pending.insert(s_->pending.end(), data.begin() + 6, data.end());
    }
    // Padding counts until the message is complete and is then cut off: a 100-byte request holds
    // 57 bytes, then 116, and is resized to 100. A request of length 0 is complete with its first
    // report.
    if (s_->pending.size() >= s_->pending_len) {
      s_->pending.resize(s_->pending_len);
      // Without a handler the request is swallowed and later reads time out.
      if (s_->on_message) {
        for (auto& r : s_->on_message(s_->pending_cid, s_->pending_cmd, s_->pending)) s_->replies.push_back(r);
      }
      // Both fields are reset, since write tests both to recognise the start of a message.
      s_->pending.clear();
      s_->pending_len = 0;
    }
    return static_cast<int>(data.size());
  }
  // The timeout is ignored: with nothing queued the read returns 0 at once, so tests of timeouts
  // do not wait.
  int read_timeout(std::span<std::uint8_t> buf, int) override {
    ++s_->reads;
    if (!s_->read_script.empty()) {
      const int r = s_->read_script.front();
      s_->read_script.pop_front();
      if (r <= 0) return r;
    }
    if (s_->replies.empty()) return 0;
    ByteVec r = s_->replies.front();
    s_->replies.pop_front();
    // A buffer smaller than the report gets its beginning; the rest is gone, as the report has
    // already left the queue.
    const std::size_t n = std::min(buf.size(), r.size());
    std::copy_n(r.begin(), n, buf.begin());
    return static_cast<int>(n);
  }
  int send_feature_report(std::span<const std::uint8_t> data) override {
    s_->feature_sent.assign(data.begin(), data.end());
    return static_cast<int>(data.size());
  }
  int get_feature_report(std::span<std::uint8_t> buf) override {
    const std::size_t n = std::min(buf.size(), s_->feature_answer.size());
    std::copy_n(s_->feature_answer.begin(), n, buf.begin());
    return static_cast<int>(n);
  }
  std::string error() const override { return "fake I/O error"; }

 private:
  std::shared_ptr<FakeHidState> s_;
};

class FakeHidApi : public platform::HidApi {
 public:
  // Enumeration results, one per call; the last one repeats.
  std::vector<std::vector<HidDeviceInfo>> polls;
  int enumerations = 0;
  std::map<std::string, std::shared_ptr<FakeHidState>> keys;  // path -> state
  int open_failures = 0;                                      // the next n opens fail
  int opens = 0;

  std::vector<HidDeviceInfo> enumerate(std::uint16_t, std::uint16_t) override {
    ++enumerations;
    if (polls.empty()) return {};
    // The count was raised just above, so the first call reads index 0; with two polls, calls 1, 2
    // and 3 give entries 0, 1 and 1. The vendor and product filters are ignored, so a poll may
    // hold foreign records.
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(enumerations - 1), polls.size() - 1);
    return polls[i];
  }
  std::unique_ptr<platform::HidDevice> open_path(const std::string& path) override {
    ++opens;
    // Scripted failures are used up before the path is looked up, so an unknown path spends one
    // too.
    if (open_failures > 0) {
      --open_failures;
      return nullptr;
    }
    auto it = keys.find(path);
    if (it == keys.end()) return nullptr;
    // Each open of a path gets the same state, so replies left unread by one handle are read by
    // the next.
    return std::make_unique<FakeHidDevice>(it->second);
  }
  std::string error() const override { return "fake open error"; }
};

struct FakeUsbState {
  ByteVec control_out;
  ByteVec control_answer;
  std::vector<std::uint8_t> request_types;
  bool present = true;
};

class FakeUsbHandle : public platform::UsbDeviceHandle {
 public:
  explicit FakeUsbHandle(std::shared_ptr<FakeUsbState> s) : s_(std::move(s)) {}
  int control_transfer(std::uint8_t rt, std::uint8_t, std::uint16_t, std::uint16_t, std::span<std::uint8_t> data,
                       unsigned) override {
    s_->request_types.push_back(rt);
    // Bit 7 of the request type gives the direction: set, the device answers into `data`; clear,
    // `data` is what the host sends.
    if (rt & 0x80) {
      const std::size_t n = std::min(data.size(), s_->control_answer.size());
      std::copy_n(s_->control_answer.begin(), n, data.begin());
      return static_cast<int>(n);
    }
    s_->control_out.assign(data.begin(), data.end());
    return static_cast<int>(data.size());
  }

 private:
  std::shared_ptr<FakeUsbState> s_;
};

class FakeUsbContext : public platform::UsbContext {
 public:
  explicit FakeUsbContext(std::shared_ptr<FakeUsbState> s) : s_(std::move(s)) {}
  std::optional<std::vector<platform::UsbDeviceId>> list_devices() override {
    // The list is empty whatever `present` says; that flag only decides whether opening by vendor
    // and product succeeds.
    return std::vector<platform::UsbDeviceId>{};
  }
  std::unique_ptr<platform::UsbDeviceHandle> open_device_with_vid_pid(std::uint16_t, std::uint16_t) override {
    if (!s_->present) return nullptr;
    return std::make_unique<FakeUsbHandle>(s_);
  }

 private:
  std::shared_ptr<FakeUsbState> s_;
};

// A card behind a fake reader: answers with `on_apdu`, which may return an
// error code through `rc`.
struct FakeCardState {
  std::function<ByteVec(const ByteVec&, platform::PcscResult& rc)> on_apdu;
  std::vector<ByteVec> received;
  // Grows in step with `received`, so equal indexes belong to the same APDU.
  std::vector<bool> received_in_transaction;  // per APDU received
  bool in_transaction = false;
  int transactions = 0;
  ByteVec atr = {0x3B, 0x8F, 0x01};
  int disconnects = 0;
  std::function<void()> on_end_transaction;  // runs as the transaction ends (it may raise)
};

class FakeCard : public platform::PcscCard {
 public:
  FakeCard(std::shared_ptr<FakeCardState> s, unsigned proto) : s_(std::move(s)), proto_(proto) {}
  unsigned protocol() const override { return proto_; }
  std::vector<std::uint8_t> atr() const override { return s_->atr; }
  platform::PcscResult transmit(std::span<const std::uint8_t> command, std::vector<std::uint8_t>& response) override {
    s_->received.emplace_back(command.begin(), command.end());
    s_->received_in_transaction.push_back(s_->in_transaction);
    // Starts as success, so a handler touches it only to script a failure; without a handler each
    // APDU gets 90 00.
    platform::PcscResult rc = platform::scard::S_SUCCESS;
    response = s_->on_apdu ? s_->on_apdu(s_->received.back(), rc) : ByteVec{0x90, 0x00};
    return rc;
  }
  platform::PcscResult begin_transaction() override {
    ++s_->transactions;
    s_->in_transaction = true;
    return platform::scard::S_SUCCESS;
  }
  platform::PcscResult end_transaction() override {
    // The hook runs while in_transaction is still set; if it raises, the flag stays set.
    if (s_->on_end_transaction) s_->on_end_transaction();
    s_->in_transaction = false;
    return platform::scard::S_SUCCESS;
  }
  platform::PcscResult disconnect() override {
    ++s_->disconnects;
    // Disconnecting also ends an open transaction, but without running on_end_transaction.
    s_->in_transaction = false;
    return platform::scard::S_SUCCESS;
  }

 private:
  std::shared_ptr<FakeCardState> s_;
  unsigned proto_;
};

class FakePcsc : public platform::Pcsc {
 public:
  std::vector<std::vector<std::string>> polls;  // one per listing; the last repeats
  platform::PcscResult list_result = platform::scard::S_SUCCESS;
  int listings = 0;
  std::shared_ptr<FakeCardState> card = std::make_shared<FakeCardState>();
  // Protocols the card accepts (scard::PROTOCOL_T0 | PROTOCOL_T1).
  unsigned accepts = platform::scard::PROTOCOL_T0 | platform::scard::PROTOCOL_T1;
  std::vector<unsigned> connects;  // protocols asked for, in order

  platform::PcscResult list_readers(std::vector<std::string>& readers) override {
    ++listings;
    // A forced failure leaves the caller's list untouched, yet it counts as a listing and so moves
    // `polls` on by one.
    if (list_result != platform::scard::S_SUCCESS) return list_result;
    readers.clear();
    if (!polls.empty())
      readers = polls[std::min<std::size_t>(static_cast<std::size_t>(listings - 1), polls.size() - 1)];
    // No readers is reported as an error code, not as success with an empty list.
    return readers.empty() ? platform::scard::E_NO_READERS_AVAILABLE : platform::scard::S_SUCCESS;
  }
  platform::PcscResult connect(const std::string&, unsigned protocols,
                               std::unique_ptr<platform::PcscCard>& out) override {
    // Recorded before the check, so refused attempts show up and a test can follow a fallback from
    // one protocol to another.
    connects.push_back(protocols);
    if (!(protocols & accepts)) return platform::scard::E_PROTO_MISMATCH;
    // The card gets the protocols common to both sides: asked for T0 and T1 when only T1 is
    // accepted, it reports T1. If both are accepted, protocol() returns both bits.
    out = std::make_unique<FakeCard>(card, protocols & accepts);
    return platform::scard::S_SUCCESS;
  }
};

// Has no nodes to list; describing or opening one raises, so a test that strays onto this path
// fails visibly.
class FakeFidoHid : public platform::FidoHid {
 public:
  std::vector<std::string> list_paths() override { return {}; }
  platform::HidNodeInfo describe(const std::string&) override { throw std::runtime_error("no node"); }
  std::unique_ptr<platform::HidNode> open(const std::string&) override { throw std::runtime_error("no node"); }
};

class FakeBackends : public platform::Backends {
 public:
  FakeHidApi hid_api;
  FakePcsc pcsc_api;
  FakeFidoHid fido;
  std::shared_ptr<FakeUsbState> usb = std::make_shared<FakeUsbState>();

  platform::HidApi& hid() override { return hid_api; }
  // Each call makes a new context over the same `usb` state, so transfers made through any of them
  // are recorded in one place.
  std::unique_ptr<platform::UsbContext> usb_context() override { return std::make_unique<FakeUsbContext>(usb); }
  platform::Pcsc& pcsc() override { return pcsc_api; }
  platform::FidoHid& fido_hid() override { return fido; }
  std::string describe() const override { return "fake"; }
};

// Records the waits instead of sleeping.
struct FakeClock {
  std::vector<long> waits_ms;
  Sleeper sleeper() {
    // The returned function holds a pointer to this clock, which must stay alive and in place
    // while the function is in use.
    return [this](std::chrono::milliseconds d) { waits_ms.push_back(static_cast<long>(d.count())); };
  }
};

// A key's FIDO HID record.
inline HidDeviceInfo fido_record(std::uint16_t pid = 0x0853, const std::string& path = "/dev/hidraw0") {
  HidDeviceInfo r;
  r.path = path;
  r.vendor_id = maker::VENDOR_ID;
  r.product_id = pid;
  r.serial_number = "SN0001";
  r.release_number = 0x0512;
  r.manufacturer_string = "VQ";
  r.product_string = "DaZaz";
  r.usage_page = 0xF1D0;
  r.usage = 1;
  return r;
}

inline HidDeviceInfo keyboard_record(std::uint16_t pid = 0x0853, const std::string& path = "/dev/hidraw1") {
  HidDeviceInfo r = fido_record(pid, path);
  // Usage page 1 with usage 6 is the standard HID keyboard. The release number differs from the
  // FIDO record's, so a test can tell which of the two was read.
  r.usage_page = 1;
  r.usage = 6;
  r.release_number = 0x0999;
  return r;
}

// A key behind one HID path: answers INIT with `cid` and MSG with `apdu_handler`.
struct KeyScript {
  ByteVec cid = {0x01, 0x02, 0x03, 0x04};
  std::function<ByteVec(const ByteVec&)> apdu_handler = [](const ByteVec&) { return ByteVec{0x90, 0x00}; };
  std::vector<ByteVec> apdus;  // every MSG payload received
  ByteVec init_nonce;
  std::uint32_t init_channel = 0;
};

// The handler keeps a reference to `ks`, which must therefore outlive the returned state; in
// return, a test may change apdu_handler or `cid` between requests.
inline std::shared_ptr<FakeHidState> make_key(KeyScript& ks) {
  auto st = std::make_shared<FakeHidState>();
  st->on_message = [&ks](std::uint32_t cid, std::uint8_t cmd, const ByteVec& payload) {
    if (cmd == 0x86) {
      ks.init_nonce = payload;
      ks.init_channel = cid;
      // The reply echoes the nonce and then names the new channel, while the report itself still
      // goes out on the channel of the request. With an 8-byte nonce it is 8 + 4 + 5 = 17 bytes
      // and fits one report.
      ByteVec reply = payload;
      reply.insert(reply.end(), ks.cid.begin(), ks.cid.end());
      reply.insert(reply.end(), {0x02, 0x05, 0x01, 0x00, 0x05});
      return frame_reply(cid, 0x86, reply);
    }
    // Any command other than INIT is taken as MSG. The payload is stored before the handler runs,
    // so it is on record even if the handler raises.
    ks.apdus.push_back(payload);
    return frame_reply(cid, 0x83, ks.apdu_handler(payload));
  };
  return st;
}

}  // namespace varkel::test
