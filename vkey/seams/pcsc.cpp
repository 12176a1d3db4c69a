// The PC/SC seam (pcsc-lite's calls): readers, connect, transmit, disconnect, and
// transactions as pcscd keeps them for a reader.
#include "vkey/seams/session.hpp"

namespace varkel::vkey::seams {

namespace sc = platform::scard;

namespace {

std::int32_t code(platform::PcscResult rc) { return static_cast<std::int32_t>(rc); }

void list(const Bus& bus, wire::Writer& out) {
  auto names = bus.readers();
  out.i32(code(names.empty() ? sc::E_NO_READERS_AVAILABLE : sc::S_SUCCESS));
  out.u32(static_cast<std::uint32_t>(names.size()));
  for (auto& n : names) out.str(n);
}

void connect(const Bus& bus, Session& s, wire::Reader& in, wire::Writer& out) {
  std::string reader = in.str();
  unsigned protocols = in.u32();
  s.close();
  auto k = bus.reader_lookup(reader);
  if (!k) {
    out.i32(code(sc::E_UNKNOWN_READER)).u32(0).bytes({});
    return;
  }
  unsigned chosen = 0;
  auto gen = k->generation();
  auto rc = k->ccid_connect(gen, protocols, chosen);
  if (rc == sc::S_SUCCESS) {
    s.kind = Session::Card;
    s.key = k;
    s.gen = gen;
    s.protocol = chosen;
    s.card.t0 = chosen == sc::PROTOCOL_T0;
  }
  out.i32(code(rc)).u32(chosen).bytes(rc == sc::S_SUCCESS ? k->atr() : std::vector<std::uint8_t>{});
}

Outcome transmit(Session& s, wire::Reader& in, wire::Writer& out) {
  auto apdu = in.bytes(wire::MAX_FRAME);
  if (s.kind != Session::Card) {
    out.i32(code(sc::E_INVALID_HANDLE)).bytes({});
    return Outcome::answer();
  }
  if (apdu.empty()) {
    out.i32(code(sc::E_INVALID_PARAMETER)).bytes({});
    return Outcome::answer();
  }
  std::vector<std::uint8_t> resp;
  auto rc = s.key->ccid_transmit(s.gen, s.card, apdu, resp, s.holder);
  out.i32(code(rc)).bytes(resp);
  if (rc == sc::S_SUCCESS) return Outcome::answer(s.key);
  return Outcome::answer();
}

// Waits while another connection holds the card; a client that goes away meanwhile gets no answer.
Outcome begin_transaction(Session& s, wire::Writer& out) {
  if (s.kind != Session::Card) {
    out.i32(code(sc::E_INVALID_HANDLE));
    return Outcome::answer();
  }
  auto rc = s.key->ccid_begin(s.gen, s.holder, [&s] { return s.peer_closed(); });
  if (!rc) return Outcome::hang_up();
  out.i32(code(*rc));
  return Outcome::answer();
}

}  // namespace

Outcome pcsc(const Bus& bus, Session& s, std::uint8_t type, wire::Reader& in, wire::Writer& out) {
  switch (type) {
    case wire::PCSC_LIST:
      list(bus, out);
      return Outcome::answer();
    case wire::PCSC_CONNECT:
      connect(bus, s, in, out);
      return Outcome::answer();
    case wire::PCSC_TRANSMIT:
      return transmit(s, in, out);
    case wire::PCSC_DISCONNECT:
      out.i32(code(s.kind == Session::Card ? sc::S_SUCCESS : sc::E_INVALID_HANDLE));
      s.close();
      return Outcome::answer();
    case wire::PCSC_BEGIN_TRANSACTION:
      return begin_transaction(s, out);
    case wire::PCSC_END_TRANSACTION:
      out.i32(code(s.kind == Session::Card ? s.key->ccid_end(s.gen, s.holder) : sc::E_INVALID_HANDLE));
      return Outcome::answer();
    default:
      return Outcome::unknown();
  }
}

}  // namespace varkel::vkey::seams
