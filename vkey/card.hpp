#pragma once
// The key's card layer: SELECT by AID, the maker's configuration (INS 0xE1) and
// identity (INS 0xE3) instructions, dispatch to the current applet, and the
// 61xx / 6Cxx answer shapes some models use. Every transport (HID MSG, CCID,
// keyboard feature report) has its own session: its own current applet and its
// own pending GET RESPONSE data.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vkey/applets/applet.hpp"
#include "vkey/applets/fido.hpp"

namespace varkel::vkey {

struct CardSession {
  Applet* current = nullptr;          // nullptr: the card manager
  std::vector<std::uint8_t> pending;  // answer data waiting for GET RESPONSE
  std::uint16_t pending_sw = sw::OK;
  bool t0 = false;  // T=0 connection: case-4 answers wait behind 61xx
};

class Card {
 public:
  Card(const Profile& profile, std::array<std::uint8_t, 8> serial);
  ~Card();

  // One command APDU in, one response APDU (data + SW) out. Malformed input gets a
  // status word, never an exception.
  std::vector<std::uint8_t> transmit(CardSession& session, std::span<const std::uint8_t> command);

  // The interfaces the key presents now, for INS 0xE1 P1 0xFF reads.
  void set_interfaces(std::uint8_t mask);
  // An accepted interface switch (INS 0xE1 P1 0xFF) waiting to take effect.
  std::optional<std::uint8_t> take_interface_switch();

  // CTAP1/U2F: raw APDU in, data + SW out; which commands go there is U2fRoute's rule.
  using U2fHandler = U2fRoute::Handler;
  void set_u2f(U2fHandler h);

  KeyConfig config() const;
  void power_cycle();
  // Runs f on the applet named `name` under the card lock (between commands); false when
  // the model has no such applet.
  bool with_applet(std::string_view name, const std::function<void(Applet&)>& f);
  static void reset(CardSession& s) { s = CardSession{nullptr, {}, sw::OK, s.t0}; }

 private:
  Response dispatch(CardSession& s, const Apdu& a);
  bool is_u2f(const CardSession& s, const Apdu& a) const;
  Response select(CardSession& s, const Apdu& a);
  Response configure(CardSession& s, const Apdu& a);
  Response identity(const Apdu& a);
  bool enabled(const Applet* a) const;

  mutable std::mutex m_;
  const Profile& profile_;
  KeyConfig config_;
  KeyEnv env_;
  std::unique_ptr<Applet> isd_;
  std::vector<std::unique_ptr<Applet>> applets_;
  std::uint8_t interfaces_ = 0;
  std::optional<std::uint8_t> switch_;
  U2fRoute u2f_;
};

}  // namespace varkel::vkey
