#include "vkey/key.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "vkey/otp/applet.hpp"
#include "vkey/piv/applet.hpp"

namespace varkel::vkey {

void PacketQueue::push(const Packet& p) {
  {
    std::lock_guard lk(m_);
    if (dead_) return;
    if (q_.size() >= 4096) q_.pop_front();  // a host that never reads loses the oldest reports
    q_.push_back(p);
  }
  cv_.notify_all();
}

int PacketQueue::pop(Packet& out, int timeout_ms) {
  std::unique_lock lk(m_);
  auto ready = [&] { return dead_ || !q_.empty(); };
  if (timeout_ms < 0)
    cv_.wait(lk, ready);
  else if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), ready))
    return 0;
  if (q_.empty()) return -1;  // gone, and everything sent before was read
  out = q_.front();
  q_.pop_front();
  return 1;
}

void PacketQueue::kill() {
  {
    std::lock_guard lk(m_);
    dead_ = true;  // reports already sent can still be read
  }
  cv_.notify_all();
}

bool PacketQueue::empty() {
  std::lock_guard lk(m_);
  return q_.empty();
}

std::vector<std::uint8_t> fido_report_descriptor() {
  return {0x06, 0xD0, 0xF1, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95,
          0x40, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};
}

std::vector<std::uint8_t> keyboard_report_descriptor() {
  return {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01,
          0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01,
          0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65,
          0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0x09, 0x03, 0x75, 0x08, 0x95, 0x40, 0xB1, 0x02, 0xC0};
}

std::vector<std::uint8_t> vendor_report_descriptor() {
  return {0x06, 0xD0, 0xF1, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x20, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95,
          0x40, 0x81, 0x02, 0x09, 0x21, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0};
}

Key::Key(std::string id, Profile profile, int ordinal, KeyOptions options)
    : id_(std::move(id)), profile_(std::move(profile)), ordinal_(ordinal), options_(std::move(options)) {
  serial_ = profile_.serial;
  serial_[7] = static_cast<std::uint8_t>(serial_[7] + ordinal_);
  card_ = std::make_unique<Card>(profile_, serial_);
  if (!profile_.authenticator.empty()) {
    if (auto ap = fido::AuthenticatorProfile::named(profile_.authenticator)) {
      auth_ = options_.timing ? std::make_unique<fido::Authenticator>(*ap, *options_.timing)
                              : std::make_unique<fido::Authenticator>(*ap);
    }
  }
  if (auth_) card_->set_u2f([a = auth_.get()](std::span<const std::uint8_t> apdu) { return a->handle_u2f(apdu); });
  // One button per key: the OTP applet waits for the touch the authenticator's checks get.
  if (auth_) {
    otp::Presence presence{[a = auth_.get()] { return a->touch(); },
                           options_.timing ? options_.timing->late_touch : fido::Timing{}.late_touch};
    card_->with_applet("OTP", [&](Applet& a) {
      if (auto* o = dynamic_cast<otp::OtpApplet*>(&a)) o->set_presence(presence);
    });
    // The PIV applet tells whether fingerprints are enrolled in the authenticator.
    card_->with_applet("PIV", [&](Applet& a) {
      if (auto* p = dynamic_cast<piv::PivApplet*>(&a))
        p->set_fingerprints([au = auth_.get()] { return au->template_count() > 0; });
    });
  }
  interfaces_ = profile_.enabled_interfaces;
  ctaphid_ = std::make_unique<CtapHid>(*this);
}

// The worker may be inside detach() or answered() (a fault, an interface switch): it is
// joined while every member is still whole, and ctaphid_ itself is left alone until then.
Key::~Key() { ctaphid_->stop(); }

bool Key::attached() const {
  std::lock_guard lk(m_);
  return attached_;
}
std::uint64_t Key::generation() const {
  std::lock_guard lk(m_);
  return generation_;
}
std::uint8_t Key::interfaces() const {
  std::lock_guard lk(m_);
  return interfaces_;
}

std::vector<HidInterface> Key::hid_interfaces() const {
  std::lock_guard lk(m_);
  std::vector<HidInterface> v;
  if (!attached_) return v;
  int n = 0;
  auto add = [&](HidInterface::Kind k, std::uint16_t page, std::uint16_t usage, std::string product,
                 std::vector<std::uint8_t> desc) {
    HidInterface h;
    h.kind = k;
    h.number = n++;
    h.usage_page = page;
    h.usage = usage;
    h.product = std::move(product);
    h.report_descriptor = std::move(desc);
    h.path = "vkey:" + id_ + "." + std::to_string(generation_) + ":" + std::to_string(h.number);
    v.push_back(std::move(h));
  };
  if (interfaces_ & iface::KEYBOARD)
    add(HidInterface::Keyboard, 0x0001, 0x0006, profile_.product, keyboard_report_descriptor());
  if (interfaces_ & iface::FIDO) {
    add(HidInterface::Fido, 0xF1D0, 0x0001, profile_.product, fido_report_descriptor());
    if (profile_.extra_hid_interface) add(HidInterface::Vendor, 0xF1D0, 0x0002, "HID", vendor_report_descriptor());
  }
  return v;
}

bool Key::has_reader() const {
  std::lock_guard lk(m_);
  return attached_ && (interfaces_ & iface::CCID);
}

std::string Key::reader_name() const {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, " %02X 00", ordinal_ & 0xFF);
  return profile_.reader_name + suffix;
}

void Key::attach() {
  {
    std::lock_guard lk(m_);
    if (attached_) return;
  }
  ctaphid_->reset();
  card_->power_cycle();
  if (auth_) auth_->power_cycle();
  std::lock_guard lk(m_);
  attached_ = true;
  ++generation_;
  card_->set_interfaces(interfaces_);
  Card::reset(hid_session_);
  Card::reset(kb_session_);
  feature_answer_.clear();
}

void Key::go_off_bus() {
  attached_ = false;
  ++generation_;
  for (auto& w : subscribers_)
    if (auto q = w.lock()) q->kill();
  subscribers_.clear();
  feature_answer_.clear();
  txn_holder_ = 0;
  txn_depth_ = 0;
  txn_cv_.notify_all();
}

void Key::detach() {
  {
    std::lock_guard lk(m_);
    go_off_bus();
  }
  ctaphid_->reset();
}

void Key::unplug_now() { detach(); }

void Key::switch_interfaces(std::uint8_t mask) {
  {
    std::lock_guard lk(m_);
    go_off_bus();
    interfaces_ = mask;
  }
  ctaphid_->reset();
  std::weak_ptr<Key> self = weak_from_this();
  int delay = options_.replug_ms;
  std::thread([self, delay] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (auto k = self.lock()) k->attach();
  }).detach();
}

void Key::power_cycle() {
  detach();
  attach();
}

void Key::answered() {
  auto mask = card_->take_interface_switch();
  if (!mask) return;
  // Let the host read the answer before the key leaves the bus.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    bool drained = true;
    {
      std::lock_guard lk(m_);
      for (auto& w : subscribers_)
        if (auto q = w.lock(); q && !q->empty()) drained = false;
    }
    if (drained) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  switch_interfaces(*mask);
}

std::shared_ptr<PacketQueue> Key::subscribe(std::uint64_t gen) {
  std::lock_guard lk(m_);
  if (!attached_ || gen != generation_ || !(interfaces_ & iface::FIDO)) return nullptr;
  auto q = std::make_shared<PacketQueue>();
  std::erase_if(subscribers_, [](auto& w) { return w.expired(); });
  subscribers_.push_back(q);
  return q;
}

bool Key::fido_write(std::uint64_t gen, std::span<const std::uint8_t> report) {
  {
    std::lock_guard lk(m_);
    if (!attached_ || gen != generation_) return false;
  }
  ctaphid_->on_packet(report);
  return true;
}

void Key::emit(const Packet& p) {
  std::lock_guard lk(m_);
  for (auto& w : subscribers_)
    if (auto q = w.lock()) q->push(p);
}

void Key::note_command(std::span<const std::uint8_t> command) {
  const std::size_t head = std::min<std::size_t>(command.size(), 4);
  std::string line;
  for (std::size_t i = 0; i < head; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%02X ", command[i]);
    line += b;
  }
  line += "+" + std::to_string(command.size() - head);
  std::lock_guard lk(record_m_);
  if (received_.size() >= RECORD_LIMIT) received_.pop_front();
  received_.push_back(std::move(line));
}

void Key::cancel_received() {
  std::lock_guard lk(record_m_);
  ++cancels_;
}

std::vector<std::string> Key::received_apdus() const {
  std::lock_guard lk(record_m_);
  return {received_.begin(), received_.end()};
}

std::uint64_t Key::cancels_received() const {
  std::lock_guard lk(record_m_);
  return cancels_;
}

void Key::clear_record() {
  std::lock_guard lk(record_m_);
  received_.clear();
  cancels_ = 0;
}

std::vector<std::uint8_t> Key::apdu(std::span<const std::uint8_t> command) {
  note_command(command);
  CardSession s;
  {
    std::lock_guard lk(m_);
    s = hid_session_;
  }
  auto r = card_->transmit(s, command);
  if (take_lost_answer(command)) {
    leave_for_a_while();  // the answer is never sent: the request's channel is gone
    return r;
  }
  std::lock_guard lk(m_);
  hid_session_ = s;
  return r;
}

std::optional<std::vector<std::uint8_t>> Key::cbor(std::span<const std::uint8_t> request, fido::RequestContext& ctx) {
  if (!auth_ || card_->config().fido_state < 2) return std::nullopt;
  return auth_->handle_cbor(request, ctx);
}

int Key::set_feature(std::uint64_t gen, std::span<const std::uint8_t> report) {
  std::unique_lock lk(m_);
  if (!attached_ || gen != generation_ || !(interfaces_ & iface::KEYBOARD)) return -1;
  feature_answer_.clear();
  Fault f = fault_.load();
  std::size_t n = report.empty() ? 0 : report[0];
  const bool well_formed = n > 0 && n + 1 <= report.size();
  if (well_formed) note_command(report.subspan(1, n));
  if (f == Fault::Silent) return static_cast<int>(report.size());
  std::vector<std::uint8_t> resp;
  if (!well_formed) {
    resp = Response::status(sw::WRONG_LENGTH).bytes();
  } else {
    CardSession s = kb_session_;
    lk.unlock();
    resp = card_->transmit(s, report.subspan(1, n));
    lk.lock();
    if (gen != generation_) return -1;
    kb_session_ = s;
  }
  if (resp.size() > 63) resp = Response::status(sw::WRONG_LENGTH).bytes();
  switch (f) {
    case Fault::Garbage:
      RAND_bytes(resp.data(), static_cast<int>(resp.size()));
      break;
    case Fault::Len0:
      resp.clear();
      break;
    case Fault::Len1:
    case Fault::Truncated:
      resp.resize(1);
      break;
    case Fault::UnplugMid:
      go_off_bus();
      return static_cast<int>(report.size());
    default:
      break;
  }
  feature_answer_.assign(64, 0);
  feature_answer_[0] = static_cast<std::uint8_t>(resp.size());
  std::copy(resp.begin(), resp.end(), feature_answer_.begin() + 1);
  return static_cast<int>(report.size());
}

int Key::get_feature(std::uint64_t gen, std::span<std::uint8_t> out) {
  if (fault_.load() == Fault::Slow) std::this_thread::sleep_for(std::chrono::milliseconds(fault_ms_.load()));
  std::lock_guard lk(m_);
  if (!attached_ || gen != generation_ || !(interfaces_ & iface::KEYBOARD)) return -1;
  if (feature_answer_.empty()) return -1;  // nothing was answered
  std::size_t n = std::min(out.size(), feature_answer_.size());
  std::copy_n(feature_answer_.begin(), n, out.begin());
  return static_cast<int>(n);
}

platform::PcscResult Key::ccid_connect(std::uint64_t gen, unsigned protocols, unsigned& chosen) {
  namespace sc = platform::scard;
  {
    std::lock_guard lk(m_);
    if (!attached_ || gen != generation_ || !(interfaces_ & iface::CCID)) return sc::E_NO_SMARTCARD;
  }
  // A silent card still connects; it is its transmits that go unanswered.
  const bool t0 = profile_.t0 && (protocols & sc::PROTOCOL_T0);
  const bool t1 = profile_.t1 && (protocols & sc::PROTOCOL_T1);
  if (t1)
    chosen = sc::PROTOCOL_T1;
  else if (t0)
    chosen = sc::PROTOCOL_T0;
  else
    return sc::E_PROTO_MISMATCH;
  return sc::S_SUCCESS;
}

platform::PcscResult Key::ccid_transmit(std::uint64_t gen, CardSession& session, std::span<const std::uint8_t> cmd,
                                        std::vector<std::uint8_t>& out, std::uint64_t holder) {
  namespace sc = platform::scard;
  out.clear();
  {
    std::lock_guard lk(m_);
    if (!attached_ || gen != generation_ || !(interfaces_ & iface::CCID)) return sc::W_REMOVED_CARD;
    if (holder != 0 && txn_holder_ != 0 && txn_holder_ != holder) return sc::E_SHARING_VIOLATION;
    ++ccid_busy_;
  }
  struct Done {
    Key& k;
    ~Done() {
      std::lock_guard lk(k.m_);
      --k.ccid_busy_;
      k.txn_cv_.notify_all();
    }
  } done{*this};
  note_command(cmd);
  Fault f = fault_.load();
  if (f == Fault::Silent) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return sc::E_NOT_TRANSACTED;
  }
  if (f == Fault::Slow) std::this_thread::sleep_for(std::chrono::milliseconds(fault_ms_.load()));
  auto resp = card_->transmit(session, cmd);
  {
    std::lock_guard lk(m_);
    if (!attached_ || gen != generation_) return sc::W_REMOVED_CARD;
  }
  if (f == Fault::LostAnswer && take_lost_answer(cmd)) {
    leave_for_a_while();
    return sc::W_REMOVED_CARD;
  }
  switch (f) {
    case Fault::UnplugMid:
      detach();
      return sc::W_REMOVED_CARD;
    case Fault::Truncated:
    case Fault::Len1:
      resp.resize(1);
      break;
    case Fault::Len0:
      resp.clear();
      break;
    case Fault::Garbage: {
      std::uint8_t n = 0;
      RAND_bytes(&n, 1);
      resp.resize(2 + n % 16);
      RAND_bytes(resp.data(), static_cast<int>(resp.size()));
      break;
    }
    default:
      break;
  }
  out = std::move(resp);
  return sc::S_SUCCESS;
}

std::optional<platform::PcscResult> Key::ccid_begin(std::uint64_t gen, std::uint64_t holder,
                                                    const std::function<bool()>& give_up) {
  namespace sc = platform::scard;
  std::unique_lock lk(m_);
  for (;;) {
    if (!attached_ || gen != generation_ || !(interfaces_ & iface::CCID)) return sc::W_REMOVED_CARD;
    if (txn_holder_ == holder) {
      ++txn_depth_;
      return sc::S_SUCCESS;
    }
    if (txn_holder_ == 0 && ccid_busy_ == 0) {
      txn_holder_ = holder;
      txn_depth_ = 1;
      return sc::S_SUCCESS;
    }
    txn_cv_.wait_for(lk, std::chrono::milliseconds(200));
    lk.unlock();
    const bool gone = give_up();
    lk.lock();
    if (gone) return std::nullopt;
  }
}

platform::PcscResult Key::ccid_end(std::uint64_t gen, std::uint64_t holder) {
  namespace sc = platform::scard;
  std::lock_guard lk(m_);
  if (!attached_ || gen != generation_ || !(interfaces_ & iface::CCID)) return sc::W_REMOVED_CARD;
  if (txn_holder_ != holder) return sc::E_NOT_TRANSACTED;
  if (--txn_depth_ == 0) {
    txn_holder_ = 0;
    txn_cv_.notify_all();
  }
  return sc::S_SUCCESS;
}

void Key::ccid_release(std::uint64_t holder) {
  std::lock_guard lk(m_);
  if (holder == 0 || txn_holder_ != holder) return;
  txn_holder_ = 0;
  txn_depth_ = 0;
  txn_cv_.notify_all();
}

void Key::set_fault(Fault f, int ms, std::vector<std::uint8_t> prefix) {
  {
    std::lock_guard lk(m_);
    lost_prefix_ = std::move(prefix);
  }
  fault_ = f;
  if (ms > 0) fault_ms_ = ms;
}

bool Key::take_lost_answer(std::span<const std::uint8_t> command) {
  std::lock_guard lk(m_);
  if (fault_.load() != Fault::LostAnswer) return false;
  if (command.size() < lost_prefix_.size() || !std::equal(lost_prefix_.begin(), lost_prefix_.end(), command.begin()))
    return false;
  fault_ = Fault::Off;
  return true;
}

void Key::leave_for_a_while() {
  detach();
  std::weak_ptr<Key> self = weak_from_this();
  const int delay = fault_ms_.load();
  std::thread([self, delay] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (auto k = self.lock()) k->attach();
  }).detach();
}

void Key::set_touch(fido::TouchMode m) {
  if (auth_) auth_->set_touch(m);
}

}  // namespace varkel::vkey
