// The virtual key's CTAPHID receive path: output reports from the input, as a host would write
// them to the key's FIDO interface, through channel allocation and message assembly.
//
// Input: reports, each a byte B and then (B & 0x3F) + 1 bytes (a report shorter than 64 bytes
// is filled with zeros). B bit 7 writes the channel the key handed out last over the report's
// first four bytes, bit 6 the broadcast channel.
//
// The host side here follows the key's rules to know when a request is complete, and waits for
// its answer before the next report goes in, so every run is the same. Checked: the key's
// packets are well formed (an initialization packet, then continuations counting from 0, the
// announced length filled exactly); INIT is answered with the nonce and a usable channel; every
// complete request gets one answer on its channel, and PING gives back exactly the data sent,
// MSG hands the key exactly the APDU sent.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vkey/ctaphid.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using varkel::vkey::CtapHid;
using varkel::vkey::Fault;
using varkel::vkey::Packet;
namespace ch = varkel::vkey::ctaphid;

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint32_t cid_of(std::span<const std::uint8_t> p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

struct Message {
  std::uint32_t cid;
  std::uint8_t cmd;
  Bytes data;
};

// The key's side of the transport: answers MSG with 9000 and CBOR with an empty map, and
// reassembles what the key emits.
class Host : public varkel::vkey::CtapHidHost {
 public:
  Bytes apdu(std::span<const std::uint8_t> c) override {
    std::lock_guard lk(m);
    apdus.emplace_back(c.begin(), c.end());
    return {0x90, 0x00};
  }
  void apdu_dropped(std::span<const std::uint8_t>) override { check(false); }  // never silent here
  void cancel_received() override {}
  std::optional<Bytes> cbor(std::span<const std::uint8_t>, varkel::vkey::fido::RequestContext&) override {
    return Bytes{0x00, 0xA0};
  }
  void emit(const Packet& p) override {
    std::lock_guard lk(m);
    if (p[4] & 0x80) {
      check(!partial);  // the previous message was whole
      Message msg{cid_of(p), static_cast<std::uint8_t>(p[4] & 0x7F), {}};
      const std::size_t len = static_cast<std::size_t>(p[5]) << 8 | p[6];
      check(len <= ch::MAX_MESSAGE);
      msg.data.assign(p.begin() + 7, p.begin() + 7 + static_cast<std::ptrdiff_t>(std::min(len, ch::INIT_DATA)));
      if (msg.data.size() == len) {
        done.push_back(std::move(msg));
        cv.notify_all();
      } else {
        partial = std::move(msg);
        expected = len;
        seq = 0;
      }
      return;
    }
    check(partial && cid_of(p) == partial->cid && p[4] == seq++);
    const std::size_t k = std::min(expected - partial->data.size(), ch::CONT_DATA);
    partial->data.insert(partial->data.end(), p.begin() + 5, p.begin() + 5 + static_cast<std::ptrdiff_t>(k));
    if (partial->data.size() == expected) {
      done.push_back(std::move(*partial));
      partial.reset();
      cv.notify_all();
    }
  }
  Fault fault() const override { return Fault::Off; }
  int fault_ms() const override { return 0; }
  void unplug_now() override {}
  void answered() override {}
  std::array<std::uint8_t, 3> version() const override { return {5, 7, 18}; }

  // The answers emitted since the last call; with `wait`, at least one within 2 s (or none).
  std::deque<Message> take(bool wait) {
    std::unique_lock lk(m);
    if (wait) cv.wait_for(lk, std::chrono::seconds(2), [&] { return !done.empty(); });
    std::deque<Message> out;
    out.swap(done);
    return out;
  }

  std::mutex m;
  std::condition_variable cv;
  std::deque<Message> done;
  std::optional<Message> partial;
  std::size_t expected = 0;
  std::uint8_t seq = 0;
  std::vector<Bytes> apdus;
};

// What the host knows of the key's state, by the transport's rules.
struct Model {
  std::vector<std::uint32_t> channels;  // handed out
  std::optional<Message> partial;       // a request being received
  std::size_t length = 0;
  std::uint8_t next_seq = 0;
  std::chrono::steady_clock::time_point started;

  bool allocated(std::uint32_t cid) const { return std::find(channels.begin(), channels.end(), cid) != channels.end(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Host host;
  CtapHid hid(host);
  Model model;
  std::uint32_t last_channel = ch::BROADCAST;

  for (std::size_t pos = 0; pos < size;) {
    // A machine too busy to send a request's reports within the key's transaction time: the key
    // may drop the request, and the model would no longer know; stop here.
    if (model.partial && std::chrono::steady_clock::now() - model.started > ch::TRANSACTION_TIMEOUT / 2) break;
    const std::uint8_t b = data[pos++];
    const std::size_t n = std::min<std::size_t>((b & 0x3F) + 1, size - pos);
    Packet p{};
    std::copy_n(data + pos, n, p.begin());
    pos += n;
    if (b & 0x80) {
      for (int i = 0; i < 4; ++i) p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(last_channel >> (24 - 8 * i));
    } else if (b & 0x40) {
      p[0] = p[1] = p[2] = p[3] = 0xFF;
    }
    const std::uint32_t cid = cid_of(p);

    // Does this report complete a request the key takes on?
    std::optional<Message> request;
    if (p[4] & 0x80) {
      const std::uint8_t cmd = p[4] & 0x7F;
      const std::size_t len = static_cast<std::size_t>(p[5]) << 8 | p[6];
      const bool usable = cid != 0 && cid != ch::BROADCAST && model.allocated(cid);
      if (cmd == ch::INIT && model.partial && model.partial->cid == cid && len == 8) model.partial.reset();
      if (usable && cmd != ch::INIT && cmd != ch::CANCEL) {
        if (model.partial) {
          if (model.partial->cid == cid) model.partial.reset();
        } else if (len <= ch::MAX_MESSAGE) {
          Message m{cid, cmd, Bytes(p.begin() + 7, p.begin() + 7 + static_cast<std::ptrdiff_t>(std::min(len, ch::INIT_DATA)))};
          if (m.data.size() == len) {
            request = std::move(m);
          } else {
            model.partial = std::move(m);
            model.length = len;
            model.next_seq = 0;
            model.started = std::chrono::steady_clock::now();
          }
        }
      }
    } else if (model.partial && model.partial->cid == cid) {
      if (p[4] != model.next_seq++) {
        model.partial.reset();
      } else {
        const std::size_t k = std::min(model.length - model.partial->data.size(), ch::CONT_DATA);
        model.partial->data.insert(model.partial->data.end(), p.begin() + 5, p.begin() + 5 + static_cast<std::ptrdiff_t>(k));
        if (model.partial->data.size() == model.length) {
          request = std::move(model.partial);
          model.partial.reset();
        }
      }
    }
    const std::size_t apdus_before = host.apdus.size();
    hid.on_packet(p);
    // Errors and INIT come at once; a request's answer from the key's worker.
    std::deque<Message> out = host.take(request.has_value());
    // The same: the key's transaction time ran out for a request (see above).
    if (std::any_of(out.begin(), out.end(), [](const Message& m) {
          return m.cmd == ch::ERROR && m.data == Bytes{ch::ERR_MSG_TIMEOUT};
        }))
      break;
    for (const Message& m : out) {
      if (m.cmd == ch::INIT) {
        check(m.data.size() == 17 && std::equal(p.begin() + 7, p.begin() + 15, m.data.begin()));
        const std::uint32_t assigned = cid_of(std::span(m.data).subspan(8, 4));
        check(assigned != 0 && assigned != ch::BROADCAST);
        if (cid == ch::BROADCAST) {
          model.channels.push_back(assigned);
          if (model.channels.size() > 64) model.channels.erase(model.channels.begin());
        } else {
          check(assigned == cid);
        }
        last_channel = assigned;
        continue;
      }
      check(m.cid == cid);
      if (m.cmd == ch::ERROR) check(m.data.size() == 1);
    }
    if (!request) continue;
    // Exactly one answer, on the request's channel.
    check(out.size() == 1 && out.front().cid == request->cid);
    const Message& a = out.front();
    switch (request->cmd) {
      case ch::PING:
        check(a.cmd == ch::PING && a.data == request->data);
        break;
      case ch::MSG:
        check(a.cmd == ch::MSG && host.apdus.size() == apdus_before + 1 && host.apdus.back() == request->data);
        break;
      case ch::CBOR:
        check(a.cmd == (request->data.empty() ? ch::ERROR : ch::CBOR));
        break;
      case ch::WINK:
        check(a.cmd == (request->data.empty() ? ch::WINK : ch::ERROR));
        break;
      default:
        check(a.cmd == ch::ERROR);
    }
  }
  hid.stop();
  return 0;
}
