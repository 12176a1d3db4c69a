#pragma once
// CTAPHID on the key's FIDO interface: channel allocation, message assembly with
// sequence checks and a transaction timeout, one request at a time on a worker
// thread (so CANCEL and other channels are served while a request runs), and the
// answer framing with the key's faults applied.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "vkey/fault.hpp"
#include "vkey/fido/authenticator.hpp"

namespace varkel::vkey {

namespace ctaphid {
inline constexpr std::size_t PACKET = 64;
inline constexpr std::size_t INIT_DATA = PACKET - 7;
inline constexpr std::size_t CONT_DATA = PACKET - 5;
inline constexpr std::size_t MAX_MESSAGE = INIT_DATA + 128 * CONT_DATA;  // 7609
inline constexpr std::uint32_t BROADCAST = 0xFFFFFFFF;
inline constexpr std::uint8_t PING = 0x01, MSG = 0x03, LOCK = 0x04, INIT = 0x06, WINK = 0x08, CBOR = 0x10,
                              CANCEL = 0x11, KEEPALIVE = 0x3B, ERROR = 0x3F;
inline constexpr std::uint8_t ERR_INVALID_CMD = 0x01, ERR_INVALID_PAR = 0x02, ERR_INVALID_LEN = 0x03,
                              ERR_INVALID_SEQ = 0x04, ERR_MSG_TIMEOUT = 0x05, ERR_CHANNEL_BUSY = 0x06,
                              ERR_INVALID_CHANNEL = 0x0B, ERR_OTHER = 0x7F;
inline constexpr std::uint8_t CAP_WINK = 0x01, CAP_CBOR = 0x04, CAP_NMSG = 0x08;
inline constexpr std::chrono::milliseconds TRANSACTION_TIMEOUT{500};
}  // namespace ctaphid

using Packet = std::array<std::uint8_t, ctaphid::PACKET>;

// What the CTAPHID layer needs from its key.
class CtapHidHost {
 public:
  virtual ~CtapHidHost() = default;
  virtual std::vector<std::uint8_t> apdu(std::span<const std::uint8_t> command) = 0;
  // A MSG APDU that a silent key takes in and never runs or answers.
  virtual void apdu_dropped(std::span<const std::uint8_t> command) = 0;
  // The host sent CTAPHID CANCEL on an allocated channel.
  virtual void cancel_received() = 0;
  // nullopt: the key has no CTAP2 (or it is switched off): ERR_INVALID_CMD.
  virtual std::optional<std::vector<std::uint8_t>> cbor(std::span<const std::uint8_t> request,
                                                        fido::RequestContext& ctx) = 0;
  virtual void emit(const Packet& p) = 0;
  virtual Fault fault() const = 0;
  virtual int fault_ms() const = 0;
  virtual void unplug_now() = 0;  // the key leaves the bus (fault)
  virtual void answered() = 0;    // an answer is out: a pending interface switch may happen
  virtual std::array<std::uint8_t, 3> version() const = 0;
};

class CtapHid {
 public:
  explicit CtapHid(CtapHidHost& host);
  ~CtapHid();
  CtapHid(const CtapHid&) = delete;
  CtapHid& operator=(const CtapHid&) = delete;

  // One output report from the host (64 bytes, without report ID; shorter is zero-filled).
  void on_packet(std::span<const std::uint8_t> packet);
  // The key lost power: channels, partial messages and the running request are dropped.
  void reset();
  // Cancels the running request and joins the worker; nothing reaches the host afterwards.
  // The owner calls it before tearing down what the worker uses (the destructor calls it too).
  void stop();

 private:
  struct Partial {
    std::uint32_t cid;
    std::uint8_t cmd;
    std::size_t length;
    std::uint8_t next_seq;
    std::vector<std::uint8_t> data;
    std::chrono::steady_clock::time_point started;
  };
  struct Job {
    std::uint32_t cid;
    std::uint8_t cmd;
    std::vector<std::uint8_t> data;
    std::uint64_t epoch;
  };
  class Context;

  void worker();
  void run(const Job& job);
  void finish(const Job& job);  // the job's channel is no longer busy
  void job_error(const Job& job, std::uint8_t code);
  void send(std::uint32_t cid, std::uint8_t cmd, std::span<const std::uint8_t> payload);
  void send_error(std::uint32_t cid, std::uint8_t code);
  void send_answer(const Job& job, std::vector<std::uint8_t> payload);
  bool stale(const Job& job) const;  // the key was reset (or stopped) since the job began
  // The slow fault's delay with PROCESSING keep-alives; false when the request was cancelled.
  bool delay(const Job& job);
  void init(std::uint32_t cid, std::span<const std::uint8_t> nonce);
  bool allocated(std::uint32_t cid) const;
  void start_job(std::uint32_t cid, std::uint8_t cmd, std::vector<std::uint8_t> data);

  CtapHidHost& host_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::uint32_t> channels_;  // allocated channel ids, newest last
  std::optional<Partial> partial_;
  std::optional<Job> job_;             // waiting for the worker
  std::optional<std::uint32_t> busy_;  // channel of the running request
  std::atomic<bool> cancel_{false};
  std::uint64_t epoch_ = 0;  // grows on reset; answers of an older epoch are dropped
  bool stop_ = false;
  std::mutex stop_m_;  // one joiner at a time
  std::mutex send_m_;  // keeps the packets of one message together
  std::thread thread_;
};

}  // namespace varkel::vkey
