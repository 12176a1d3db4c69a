#pragma once
// The HID vendor channel: command APDUs framed in 65-byte CTAPHID MSG reports
// on a key's FIDO interface, and the one feature-report command on its
// keyboard interface. One object per process (m_hid_obj); it remembers the
// interfaces it found until release().
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "channel/device.hpp"
#include "platform/backends.hpp"

namespace varkel {

class VQ_HID : public ApduDevice {
 public:
  static constexpr int RETRY_TIMES = 3;
  static constexpr std::uint32_t INITIAL_CHANNEL = 0x01000000;
  static constexpr std::uint32_t BROADCAST_CHANNEL = 0xFFFFFFFF;
  static constexpr std::uint8_t CMD_MSG = 0x83;
  static constexpr std::uint8_t CMD_INIT = 0x86;
  static constexpr std::uint8_t CMD_CANCEL = 0x91;
  static constexpr std::uint8_t CMD_ERROR = 0xBF;
  static constexpr std::uint8_t CMD_KEEPALIVE = 0xBB;
  static constexpr std::uint8_t ERR_CHANNEL_BUSY = 0x06;
  // Largest APDU the MSG framing can carry: 57 + 128 * 59 bytes (sequence
  // numbers 0..0x7F).
  static constexpr std::size_t MAX_APDU = 57 + 128 * 59;
  // Read passes of one exchange; the last one gives up. Keep-alives (the key is working,
  // or waits for a touch) do not count; KEEPALIVE_LIMIT bounds the whole wait.
  static constexpr int READ_PASSES = 150;
  static constexpr std::chrono::seconds KEEPALIVE_LIMIT{60};
  // Follow-up exchanges (61xx, 6Cxx) one opening may chain over all its requests
  // (MAX_LINE_FOLLOW_UPS, with the bytes bound MAX_LINE_FOLLOW_UP_BYTES); one answer is also
  // bounded by MAX_ANSWER_BYTES. Past any of them: ([], 0xFFFF).
  static constexpr int MAX_FOLLOW_UPS = MAX_LINE_FOLLOW_UPS;

  // backends: nullptr means the process-wide platform::backends() at each use.
  explicit VQ_HID(platform::Backends* backends = nullptr, Sleeper sleeper = real_sleeper());
  ~VQ_HID() override;
  VQ_HID(const VQ_HID&) = delete;
  VQ_HID& operator=(const VQ_HID&) = delete;

  // The key's accepted HID interfaces, one name each ("<manufacturer> HID
  // <product> <n>"); callers use the count. Answers from memory while
  // interfaces are remembered.
  std::vector<std::string> find();
  // Opens the FIDO interface and obtains a CTAPHID channel, or with isKB
  // opens the keyboard interface. False when absent or not answering. A new opening: no applet
  // is selected yet and the follow-up allowance is whole again.
  bool open(bool isKB = false);
  // Closes whatever handle is open.
  void close() override;
  // Forgets the found interfaces, serial number, version and transports.
  void release();

  // APDU text (blanks allowed) over the FIDO interface. Non-hex text or an
  // APDU longer than MAX_APDU raises Failure; a missing or silent key gives
  // ([], 0xFFFF). Nothing is sent twice: a request that went out and got no answer, when
  // on_lost_answer() says it may have changed the key's state or belongs to a chain, raises
  // AnswerLost. A console interrupt sends CANCEL and raises console::Interrupted.
  ApduResponse sendApdu(const std::string& apdu_str) override;
  ApduResponse sendApdu(const std::vector<std::uint8_t>& apdu) override;
  // One command to the keyboard interface by HID feature reports (Windows form).
  ApduResponse ctrlTransfer(const std::string& cmd);
  // The same command by USB SET_REPORT/GET_REPORT control transfers (other systems).
  ApduResponse ctrlTransfer_Mac(const std::string& cmd);

  // (serial_number, cos_version)
  std::pair<std::string, std::string> get_hid_info() const { return {serial_number, cos_version}; }
  // "OTP" (keyboard interface) and/or "FIDO", in the order found.
  std::vector<std::string> get_hid_transport() const { return transport_list; }

  // State, visible for the monitor and tests.
  std::uint32_t channelId = INITIAL_CHANNEL;
  std::uint8_t cmdTpe = CMD_MSG;
  std::vector<platform::HidDeviceInfo> device_list;
  std::string serial_number;
  std::string cos_version;
  std::vector<std::string> transport_list;
  std::optional<platform::HidDeviceInfo> dev_fido;
  std::optional<platform::HidDeviceInfo> dev_kb;

  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  // With a limit, an exchange also gives up when nothing of its answer (nor a keep-alive) has
  // come for that long: for queries a key answers at once. std::nullopt: READ_PASSES alone.
  void set_answer_wait(std::optional<std::chrono::milliseconds> limit) { answer_wait_ = limit; }
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  void set_clock(Clock clock) { clock_ = std::move(clock); }

 private:
  platform::Backends& be();
  // Writes one message as reports; false when a write fails.
  bool write_request(const std::vector<std::uint8_t>& payload);
  // Frames one message and reassembles the reply; no follow-ups. `unanswered` becomes true when
  // the message went out whole and no complete answer came (nor an error packet refusing it).
  ApduResponse exchange(const std::vector<std::uint8_t>& payload, bool* unanswered = nullptr);
  bool open_attempt(bool isKB);
  // CTAPHID CANCEL on our channel: the key stops working on our request.
  void send_cancel();
  std::optional<std::vector<std::uint8_t>> parse_cmd(const std::string& cmd);

  platform::Backends* backends_;
  Sleeper sleeper_;
  Clock clock_;
  std::optional<std::chrono::milliseconds> answer_wait_;
  std::unique_ptr<platform::HidDevice> dev_;
  std::unique_ptr<platform::UsbContext> usb_ctx_;
  std::unique_ptr<platform::UsbDeviceHandle> usb_dev_;
  // The AID the channel selected last, and whether the last request was a chained part.
  std::string applet_;
  bool in_chain_ = false;
  FollowUpBudget follow_ups_;
};

}  // namespace varkel
