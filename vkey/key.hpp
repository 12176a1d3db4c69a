#pragma once
// One virtual key: its USB identity and interfaces, its card, its CTAPHID layer
// and authenticator, its keyboard feature report, its faults, and its place on
// the bus (attached or not; a generation that grows with every re-enumeration so
// that handles opened before it go dead).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/pcsc.hpp"
#include "vkey/card.hpp"
#include "vkey/ctaphid.hpp"
#include "vkey/fault.hpp"
#include "vkey/fido/authenticator.hpp"
#include "vkey/profile.hpp"

namespace varkel::vkey {

// Input reports waiting for one open handle of the FIDO interface.
class PacketQueue {
 public:
  void push(const Packet& p);
  // 1: got one, 0: nothing within timeout_ms (negative: wait without limit), -1: device gone.
  int pop(Packet& out, int timeout_ms);
  void kill();
  bool empty();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Packet> q_;
  bool dead_ = false;
};

struct HidInterface {
  enum Kind { Fido, Keyboard, Vendor } kind = Fido;
  int number = 0;
  std::uint16_t usage_page = 0, usage = 0;
  std::string product;
  std::string path;
  std::vector<std::uint8_t> report_descriptor;
};

// Report descriptors of the key's HID interfaces.
std::vector<std::uint8_t> fido_report_descriptor();
std::vector<std::uint8_t> keyboard_report_descriptor();
std::vector<std::uint8_t> vendor_report_descriptor();

struct KeyOptions {
  int replug_ms = 300;                 // how long the key is away during an interface switch
  std::optional<fido::Timing> timing;  // authenticator time rules (tests shorten them)
};

class Key : public std::enable_shared_from_this<Key>, public CtapHidHost {
 public:
  Key(std::string id, Profile profile, int ordinal, KeyOptions options);
  ~Key() override;

  const std::string& id() const { return id_; }
  const Profile& profile() const { return profile_; }
  int ordinal() const { return ordinal_; }
  std::string serial() const { return serial_text(serial_); }

  // Bus presence.
  bool attached() const;
  std::uint64_t generation() const;
  std::uint8_t interfaces() const;
  std::vector<HidInterface> hid_interfaces() const;  // empty while detached
  bool has_reader() const;                           // CCID presented now
  std::string reader_name() const;                   // with the slot suffix
  void attach();                                     // power on and enumerate
  void detach();                                     // leave the bus, keep the state
  void switch_interfaces(std::uint8_t mask);         // leave, come back with `mask` after replug_ms

  // FIDO interface.
  std::shared_ptr<PacketQueue> subscribe(std::uint64_t gen);
  bool fido_write(std::uint64_t gen, std::span<const std::uint8_t> report);  // without report ID

  // Keyboard interface: the feature report, 64 bytes without report ID.
  int set_feature(std::uint64_t gen, std::span<const std::uint8_t> report);
  int get_feature(std::uint64_t gen, std::span<std::uint8_t> out);

  // CCID: connect, transmit (response into `out`), with the faults applied. `holder` names
  // the PC/SC connection sending (nonzero); while another connection holds a transaction
  // the command is refused with SCARD_E_SHARING_VIOLATION before it reaches the card.
  // 0 is the vpcd path, where pcscd keeps the transactions itself.
  platform::PcscResult ccid_connect(std::uint64_t gen, unsigned protocols, unsigned& chosen);
  platform::PcscResult ccid_transmit(std::uint64_t gen, CardSession& session, std::span<const std::uint8_t> cmd,
                                     std::vector<std::uint8_t>& out, std::uint64_t holder = 0);
  // PC/SC transactions, as a reader behind pcscd keeps them: one connection at a time holds
  // the card; taking it again nests, and as many ends free it. Begin waits, in slices, while
  // another connection holds it or an exchange of another connection is under way;
  // std::nullopt once give_up() says the waiting client went away. The key leaving the bus
  // frees it, and a handle from before then gets SCARD_W_REMOVED_CARD.
  std::optional<platform::PcscResult> ccid_begin(std::uint64_t gen, std::uint64_t holder,
                                                 const std::function<bool()>& give_up);
  platform::PcscResult ccid_end(std::uint64_t gen, std::uint64_t holder);
  void ccid_release(std::uint64_t holder);  // the connection's card handle ends: whatever it held is freed
  std::vector<std::uint8_t> atr() const { return profile_.atr; }

  // An answer went out on CCID or the keyboard: a pending interface switch happens now.
  void answered() override;

  // Control.
  // `prefix`: for LostAnswer, the first bytes of the command to lose (empty: the next command).
  void set_fault(Fault f, int ms, std::vector<std::uint8_t> prefix = {});
  Fault fault() const override { return fault_.load(); }
  int fault_ms() const override { return fault_ms_.load(); }
  void set_touch(fido::TouchMode m);
  fido::Authenticator* authenticator() { return auth_.get(); }
  Card& card() { return *card_; }
  void power_cycle();  // off the bus and back, volatile state lost

  // What reached the key, for tests: the headers of the command APDUs it took in over any
  // transport ("CLA INS P1 P2 +N", N the bytes after the header; never the data), oldest
  // first, the last RECORD_LIMIT of them; and how many CTAPHID CANCELs arrived. Commands a
  // fault then loses are recorded all the same.
  static constexpr std::size_t RECORD_LIMIT = 1000;
  std::vector<std::string> received_apdus() const;
  std::uint64_t cancels_received() const;
  void clear_record();  // both

 private:
  std::vector<std::uint8_t> apdu(std::span<const std::uint8_t> command) override;
  void apdu_dropped(std::span<const std::uint8_t> command) override { note_command(command); }
  void cancel_received() override;
  void note_command(std::span<const std::uint8_t> command);
  std::optional<std::vector<std::uint8_t>> cbor(std::span<const std::uint8_t> request,
                                                fido::RequestContext& ctx) override;
  void emit(const Packet& p) override;
  void unplug_now() override;
  std::array<std::uint8_t, 3> version() const override { return profile_.version; }
  void go_off_bus();  // under m_
  // LostAnswer: true (and the fault off) when this command is the one to lose.
  bool take_lost_answer(std::span<const std::uint8_t> command);
  // Off the bus now, back after fault_ms_ with the key's state kept.
  void leave_for_a_while();

  const std::string id_;
  const Profile profile_;
  const int ordinal_;
  const KeyOptions options_;
  std::array<std::uint8_t, 8> serial_;
  std::unique_ptr<Card> card_;
  std::unique_ptr<fido::Authenticator> auth_;
  std::atomic<Fault> fault_{Fault::Off};
  std::atomic<int> fault_ms_{1500};
  std::vector<std::uint8_t> lost_prefix_;  // under m_

  mutable std::mutex m_;
  bool attached_ = false;
  std::uint64_t generation_ = 0;
  std::uint8_t interfaces_ = 0;
  std::vector<std::weak_ptr<PacketQueue>> subscribers_;
  CardSession hid_session_;
  CardSession kb_session_;
  std::vector<std::uint8_t> feature_answer_;  // 64 bytes once a command was answered
  std::uint64_t txn_holder_ = 0;              // the PC/SC connection holding a transaction, 0: none
  unsigned txn_depth_ = 0;                    // how often it took it
  unsigned ccid_busy_ = 0;                    // CCID exchanges under way
  std::condition_variable txn_cv_;            // with m_: a transaction or an exchange ended

  mutable std::mutex record_m_;  // taken last, after m_ or CtapHid's locks
  std::deque<std::string> received_;
  std::uint64_t cancels_ = 0;

  // Last, and stopped first in ~Key: its worker calls into the members above.
  std::unique_ptr<CtapHid> ctaphid_;
};

}  // namespace varkel::vkey
