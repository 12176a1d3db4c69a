#include "vkey/ctaphid.hpp"

#include <openssl/rand.h>

#include <algorithm>

namespace varkel::vkey {

using namespace ctaphid;

namespace {
std::uint32_t read_cid(std::span<const std::uint8_t> p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void put_cid(Packet& p, std::uint32_t cid) {
  p[0] = static_cast<std::uint8_t>(cid >> 24);
  p[1] = static_cast<std::uint8_t>(cid >> 16);
  p[2] = static_cast<std::uint8_t>(cid >> 8);
  p[3] = static_cast<std::uint8_t>(cid);
}
}  // namespace

// Keep-alives and cancellation for one running request.
class CtapHid::Context final : public fido::RequestContext {
 public:
  Context(CtapHid& h, const Job& j) : h_(h), j_(j) {}
  void keepalive(std::uint8_t status) override {
    if (h_.stale(j_)) return;
    std::uint8_t s = status;
    h_.send(j_.cid, KEEPALIVE, std::span(&s, 1));
  }
  bool cancelled() override { return h_.cancel_.load() || h_.stale(j_); }

 private:
  CtapHid& h_;
  const Job& j_;
};

CtapHid::CtapHid(CtapHidHost& host) : host_(host), thread_([this] { worker(); }) {}

CtapHid::~CtapHid() { stop(); }

void CtapHid::stop() {
  {
    std::lock_guard lk(m_);
    stop_ = true;
    cancel_ = true;
    ++epoch_;  // whatever the running request still produces is dropped
  }
  cv_.notify_all();
  std::lock_guard lk(stop_m_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CtapHid::reset() {
  {
    std::lock_guard lk(m_);
    channels_.clear();
    partial_.reset();
    job_.reset();
    if (busy_) cancel_ = true;
    ++epoch_;
  }
  cv_.notify_all();
}

bool CtapHid::allocated(std::uint32_t cid) const {
  return std::find(channels_.begin(), channels_.end(), cid) != channels_.end();
}

void CtapHid::send(std::uint32_t cid, std::uint8_t cmd, std::span<const std::uint8_t> payload) {
  // A silent key hands out channels and answers nothing else, not even errors or keep-alives.
  if (cmd != INIT && host_.fault() == Fault::Silent) return;
  std::lock_guard lk(send_m_);
  Packet p{};
  put_cid(p, cid);
  p[4] = static_cast<std::uint8_t>(0x80 | cmd);
  p[5] = static_cast<std::uint8_t>(payload.size() >> 8);
  p[6] = static_cast<std::uint8_t>(payload.size());
  std::size_t n = std::min(payload.size(), INIT_DATA);
  std::copy_n(payload.begin(), n, p.begin() + 7);
  host_.emit(p);
  std::uint8_t seq = 0;
  while (n < payload.size()) {
    Packet c{};
    put_cid(c, cid);
    c[4] = seq++;
    std::size_t k = std::min(payload.size() - n, CONT_DATA);
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(n), k, c.begin() + 5);
    host_.emit(c);
    n += k;
  }
}

void CtapHid::send_error(std::uint32_t cid, std::uint8_t code) { send(cid, ERROR, std::span(&code, 1)); }

void CtapHid::init(std::uint32_t cid, std::span<const std::uint8_t> nonce) {
  std::uint32_t assigned = cid;
  if (cid == BROADCAST) {
    do {
      std::uint8_t r[4];
      RAND_bytes(r, 4);
      assigned = read_cid(r);
    } while (assigned == 0 || assigned == BROADCAST || allocated(assigned));
    channels_.push_back(assigned);
    if (channels_.size() > 64) channels_.pop_front();
  } else {
    if (partial_ && partial_->cid == cid) partial_.reset();
    if (busy_ && *busy_ == cid) {
      cancel_ = true;
      cv_.notify_all();
    }
  }
  std::vector<std::uint8_t> a(nonce.begin(), nonce.end());
  for (int s = 24; s >= 0; s -= 8) a.push_back(static_cast<std::uint8_t>(assigned >> s));
  auto v = host_.version();
  a.insert(a.end(), {2, v[0], v[1], v[2], static_cast<std::uint8_t>(CAP_WINK | CAP_CBOR)});
  send(cid, INIT, a);
}

void CtapHid::on_packet(std::span<const std::uint8_t> in) {
  Packet p{};
  std::copy_n(in.begin(), std::min(in.size(), PACKET), p.begin());
  const std::uint32_t cid = read_cid(p);
  std::unique_lock lk(m_);
  if (stop_) return;
  if (p[4] & 0x80) {
    const std::uint8_t cmd = p[4] & 0x7F;
    const std::size_t len = static_cast<std::size_t>(p[5]) << 8 | p[6];
    if (cid == 0) return send_error(cid, ERR_INVALID_CHANNEL);
    if (cmd == INIT) {
      if (len != 8) return send_error(cid, ERR_INVALID_LEN);
      if (cid != BROADCAST && !allocated(cid)) return send_error(cid, ERR_INVALID_CHANNEL);
      return init(cid, std::span(p).subspan(7, 8));
    }
    if (cid == BROADCAST || !allocated(cid)) return send_error(cid, ERR_INVALID_CHANNEL);
    if (cmd == CANCEL) {  // never answered itself
      host_.cancel_received();
      if (busy_ && *busy_ == cid) {
        cancel_ = true;
        cv_.notify_all();
      }
      return;
    }
    if (busy_ || job_) return send_error(cid, ERR_CHANNEL_BUSY);
    if (partial_) {
      if (partial_->cid != cid) return send_error(cid, ERR_CHANNEL_BUSY);
      partial_.reset();  // a new request in the middle of a message
      return send_error(cid, ERR_INVALID_SEQ);
    }
    if (len > MAX_MESSAGE) return send_error(cid, ERR_INVALID_LEN);
    std::size_t n = std::min(len, INIT_DATA);
    std::vector<std::uint8_t> data(p.begin() + 7, p.begin() + 7 + static_cast<std::ptrdiff_t>(n));
    if (n == len) return start_job(cid, cmd, std::move(data));
    partial_ = Partial{cid, cmd, len, 0, std::move(data), std::chrono::steady_clock::now()};
    cv_.notify_all();
    return;
  }
  // Continuation packet.
  if (!partial_) return;  // nothing to continue: ignored
  if (partial_->cid != cid) {
    if (allocated(cid)) send_error(cid, ERR_CHANNEL_BUSY);
    return;
  }
  if (p[4] != partial_->next_seq) {
    partial_.reset();
    return send_error(cid, ERR_INVALID_SEQ);
  }
  ++partial_->next_seq;
  std::size_t k = std::min(partial_->length - partial_->data.size(), CONT_DATA);
  partial_->data.insert(partial_->data.end(), p.begin() + 5, p.begin() + 5 + static_cast<std::ptrdiff_t>(k));
  if (partial_->data.size() == partial_->length) {
    Partial done = std::move(*partial_);
    partial_.reset();
    start_job(done.cid, done.cmd, std::move(done.data));
  }
}

void CtapHid::start_job(std::uint32_t cid, std::uint8_t cmd, std::vector<std::uint8_t> data) {
  job_ = Job{cid, cmd, std::move(data), epoch_};
  busy_ = cid;
  cancel_ = false;
  cv_.notify_all();
}

void CtapHid::worker() {
  std::unique_lock lk(m_);
  while (!stop_) {
    if (job_) {
      Job j = std::move(*job_);
      job_.reset();
      lk.unlock();
      run(j);
      lk.lock();
      if (!job_ && busy_ && *busy_ == j.cid) busy_.reset();
      continue;
    }
    if (partial_) {
      auto deadline = partial_->started + TRANSACTION_TIMEOUT;
      if (std::chrono::steady_clock::now() >= deadline) {
        std::uint32_t cid = partial_->cid;
        partial_.reset();
        send_error(cid, ERR_MSG_TIMEOUT);
        continue;
      }
      cv_.wait_until(lk, deadline);
      continue;
    }
    cv_.wait(lk);
  }
}

void CtapHid::finish(const Job& j) {
  std::lock_guard lk(m_);
  if (busy_ && *busy_ == j.cid && epoch_ == j.epoch) busy_.reset();
}

void CtapHid::job_error(const Job& j, std::uint8_t code) {
  finish(j);
  send_error(j.cid, code);
}

void CtapHid::run(const Job& j) {
  if (host_.fault() == Fault::Silent) {  // the request is taken in, and that is all
    if (j.cmd == MSG) host_.apdu_dropped(j.data);
    return;
  }
  std::vector<std::uint8_t> answer;
  switch (j.cmd) {
    case PING:
      answer = j.data;
      break;
    case WINK:
      if (!j.data.empty()) return job_error(j, ERR_INVALID_LEN);
      break;
    case MSG:
      answer = host_.apdu(j.data);
      break;
    case CBOR: {
      if (j.data.empty()) return job_error(j, ERR_INVALID_LEN);
      Context ctx(*this, j);
      auto r = host_.cbor(j.data, ctx);
      if (!r) return job_error(j, ERR_INVALID_CMD);
      answer = std::move(*r);
      break;
    }
    default:
      return job_error(j, ERR_INVALID_CMD);
  }
  send_answer(j, std::move(answer));
}

bool CtapHid::stale(const Job& j) const {
  std::lock_guard lk(m_);
  return epoch_ != j.epoch;
}

bool CtapHid::delay(const Job& j) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + std::chrono::milliseconds(host_.fault_ms());
  auto next_keepalive = clock::now();
  std::unique_lock lk(m_);
  auto interrupted = [&] { return cancel_.load() || epoch_ != j.epoch; };
  while (!interrupted()) {
    const auto now = clock::now();
    if (now >= until) return true;
    if (now >= next_keepalive) {
      lk.unlock();
      std::uint8_t s = 1;  // PROCESSING
      send(j.cid, KEEPALIVE, std::span(&s, 1));
      lk.lock();
      next_keepalive = now + std::chrono::milliseconds(100);
      continue;
    }
    cv_.wait_until(lk, std::min(until, next_keepalive), interrupted);
  }
  return false;
}

void CtapHid::send_answer(const Job& j, std::vector<std::uint8_t> payload) {
  if (stale(j)) return;  // the key was reset meanwhile
  const std::uint8_t cmd = j.cmd;
  const Fault fault = host_.fault();
  // The channel is free once the answer starts: the host may send its next request at once.
  if (fault != Fault::Slow) finish(j);
  switch (fault) {
    case Fault::Silent:
      return;
    case Fault::Slow: {
      if (!delay(j)) {
        // CANCEL (or INIT on the channel) during the delay: the answer never comes. A CTAP2
        // request ends with KEEPALIVE_CANCEL as the authenticator's own waits do.
        finish(j);
        if (cmd == CBOR && !stale(j)) {
          std::uint8_t st = fido::status::KEEPALIVE_CANCEL;
          send(j.cid, CBOR, std::span(&st, 1));
        }
        return;
      }
      finish(j);
      break;
    }
    case Fault::UnplugMid: {
      Packet p{};
      put_cid(p, j.cid);
      p[4] = 0x80 | cmd;
      std::size_t announced = std::max<std::size_t>(payload.size(), INIT_DATA + 1);
      p[5] = static_cast<std::uint8_t>(announced >> 8);
      p[6] = static_cast<std::uint8_t>(announced);
      std::copy_n(payload.begin(), std::min(payload.size(), INIT_DATA), p.begin() + 7);
      host_.emit(p);
      host_.unplug_now();
      return;
    }
    case Fault::Truncated: {
      Packet p{};
      put_cid(p, j.cid);
      p[4] = 0x80 | cmd;
      std::size_t announced = payload.size() + CONT_DATA;  // at least one continuation never comes
      p[5] = static_cast<std::uint8_t>(announced >> 8);
      p[6] = static_cast<std::uint8_t>(announced);
      std::copy_n(payload.begin(), std::min(payload.size(), INIT_DATA), p.begin() + 7);
      host_.emit(p);
      return;
    }
    case Fault::Garbage:
      if (payload.empty()) payload.resize(2);
      RAND_bytes(payload.data(), static_cast<int>(payload.size()));
      break;
    case Fault::Len0:
      payload.clear();
      break;
    case Fault::Len1:
      payload.resize(1);
      break;
    case Fault::LostAnswer:  // Key::apdu loses the answer of the command it picks
    case Fault::Off:
      break;
  }
  if (stale(j)) return;
  send(j.cid, cmd, payload);
  host_.answered();
}

}  // namespace varkel::vkey
