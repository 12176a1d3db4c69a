#pragma once
// The server's side of the seams: one handler per seam, as src/platform's virtual
// backends call them (HID, USB, PC/SC, FIDO HID nodes, control), and the state of
// one connection they share. Private to vkey/server.cpp and vkey/seams.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/vkey_wire.hpp"
#include "vkey/bus.hpp"

namespace varkel::vkey::seams {

namespace wire = platform::wire;

// One connection: what it has open (at most one thing at a time) and the name its
// card handles carry in the key's transaction keeping.
struct Session {
  enum Kind { None, Hid, Usb, Card, Node };

  Session(int fd, std::uint64_t holder) : fd(fd), holder(holder) {}
  ~Session() { close(); }  // the connection ending frees its transaction
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const int fd;
  const std::uint64_t holder;
  Kind kind = None;
  std::shared_ptr<Key> key;
  HidInterface iface;
  std::uint64_t gen = 0;
  std::shared_ptr<PacketQueue> queue;
  CardSession card;
  unsigned protocol = 0;

  bool live() const { return key && key->attached() && key->generation() == gen; }
  // Whatever was open ends; a card handle frees its transaction.
  void close();
  bool peer_closed() const;  // the client went away

  // Report-style interfaces (kind Hid or Node), shared by the HID and FIDO HID seams.
  // 0, or the errno the path gets (EACCES for the mouse, ENOENT for anything unknown).
  int open_path(const Bus& bus, const std::string& path, Kind as);
  // Bytes written, or -errno: EBADF with nothing open, ENODEV for another kind, a key
  // gone, empty data or a report the key refused.
  int write_report(Kind as, std::span<const std::uint8_t> data);
  // Bytes read into `data` (0: none within timeout_ms), or -errno as write_report.
  // A FIDO interface's queue still hands out what the key sent before it left.
  int read_report(Kind as, int timeout_ms, std::uint32_t max, std::vector<std::uint8_t>& data);
};

// What a seam made of one request.
struct Outcome {
  enum Kind { Answer, HangUp, Unknown } kind = Answer;
  std::shared_ptr<Key> answered;  // a key whose pending interface switch may follow the answer

  static Outcome answer(std::shared_ptr<Key> answered = nullptr) { return {Answer, std::move(answered)}; }
  static Outcome hang_up() { return {HangUp, nullptr}; }   // the client went away: no answer
  static Outcome unknown() { return {Unknown, nullptr}; }  // no request of this seam
};

Outcome hid(const Bus& bus, Session& s, std::uint8_t type, wire::Reader& in, wire::Writer& out);
Outcome usb(const Bus& bus, Session& s, std::uint8_t type, wire::Reader& in, wire::Writer& out);
Outcome pcsc(const Bus& bus, Session& s, std::uint8_t type, wire::Reader& in, wire::Writer& out);
Outcome fido_hid(const Bus& bus, Session& s, std::uint8_t type, wire::Reader& in, wire::Writer& out);
// A request of any seam, handed to the seam its type belongs to.
Outcome dispatch(const Bus& bus, Session& s, std::uint8_t type, wire::Reader& in, wire::Writer& out);
// A control line: "shutdown" is the server's (the answer is "bye" and true comes
// back), every other verb the bus's.
bool control(Bus& bus, wire::Reader& in, wire::Writer& out);

}  // namespace varkel::vkey::seams
