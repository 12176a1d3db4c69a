#pragma once
// The CCID reader channel: the key's smart-card interface as a PC/SC reader.
// One object per process (m_ccid_obj); it remembers the key's reader until
// release() or until a listing finds a number of readers other than one.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/device.hpp"
#include "platform/backends.hpp"

namespace varkel {

class VQ_CCID : public ApduDevice {
 public:
  static constexpr int RETRY_TIMES = 3;
  static constexpr int TYPE_DEVICE = 1;
  // GET RESPONSE rounds one opening may chain, over all its exchanges (MAX_LINE_FOLLOW_UPS,
  // with the bytes bound MAX_LINE_FOLLOW_UP_BYTES); one answer is also bounded by
  // MAX_ANSWER_BYTES.
  static constexpr int MAX_FOLLOW_UPS = MAX_LINE_FOLLOW_UPS;

  // backends: nullptr means the process-wide platform::backends() at each use.
  explicit VQ_CCID(platform::Backends* backends = nullptr, Sleeper sleeper = real_sleeper());
  ~VQ_CCID() override;
  VQ_CCID(const VQ_CCID&) = delete;
  VQ_CCID& operator=(const VQ_CCID&) = delete;

  // Reader name -> "CCID" for every key reader; callers use the count and,
  // when it is 1, the name.
  std::map<std::string, std::string> find();
  // Connects to the card of the remembered reader (T=0, then T=1, three passes)
  // and begins a PC/SC transaction that close() ends. A new opening: no applet is selected
  // yet and the follow-up allowance is whole again.
  bool open();
  // Ends the transaction and disconnects the card connection. Never raises.
  void close() override;
  // Forgets the reader, the connection, the protocol, the ATR and the transports.
  void release();
  // APDU text (blanks allowed). A failing try closes the connection; the next try (or the next
  // command) connects anew and first selects again the applet last selected, and a command is
  // sent only once that SELECT succeeded. A read-only command is tried up to three times, then
  // ([], 0xFFFF); what on_lost_answer() does not let resend goes to the card once: a command
  // that spends a PIN or PUK try then gives ([], 0xFFFF), one that may change the key's state
  // or belongs to a chain raises AnswerLost. An answer longer than MAX_ANSWER_BYTES, or past
  // the opening's follow-up allowance, gives ([], 0xFFFF) at once.
  // Raises only AnswerLost and console::Interrupted.
  ApduResponse sendApdu(const std::string& apdu) override;
  ApduResponse sendApdu(const std::vector<std::uint8_t>& apdu) override;

  // The ATR (upper-case hex) while a key's reader is found, else "".
  std::string get_atr() const { return type == TYPE_DEVICE ? atr : std::string(); }
  std::vector<std::string> get_ccid_transport() const { return transport_list; }

  // State, visible for the monitor and tests.
  std::optional<std::string> reader;
  unsigned protocol = 0;  // 0 before the first connection, else scard::PROTOCOL_T0/T1
  std::string atr;
  std::vector<std::string> transport_list;
  int type = 0;

  bool connected() const { return card_ != nullptr; }
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

 private:
  platform::Backends& be();
  bool connect();
  // A new connection after a lost answer, with the line's applet selected again (unless the
  // command about to go is itself a SELECT by AID).
  bool reconnect(bool selecting);
  ApduResponse try_exchange(const std::vector<std::uint8_t>& apdu);

  platform::Backends* backends_;
  Sleeper sleeper_;
  std::unique_ptr<platform::PcscCard> card_;
  // The SELECT that chose the connection's applet, its AID, and whether the last command sent
  // was a chained part.
  std::vector<std::uint8_t> applet_select_;
  std::string applet_;
  bool in_chain_ = false;
  FollowUpBudget follow_ups_;
};

// Instructions that spend a PIN or PUK try (ISO 7816-4 VERIFY, CHANGE REFERENCE DATA,
// RESET RETRY COUNTER): never sent twice for one request.
inline constexpr std::uint8_t INS_VERIFY = 0x20;
inline constexpr std::uint8_t INS_CHANGE_REFERENCE = 0x24;
inline constexpr std::uint8_t INS_RESET_RETRY_COUNTER = 0x2C;
bool spends_pin_try(const std::vector<std::uint8_t>& apdu);

// True when a PC/SC reader name is one of the maker's key readers.
bool is_key_reader(const std::string& name);

}  // namespace varkel
