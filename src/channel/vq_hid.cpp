#include "channel/vq_hid.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "channel/apdu.hpp"
#include "channel/definition.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"
#include "base/logger.hpp"
#include "base/secret.hpp"

namespace varkel {

namespace {
constexpr std::size_t kReportSize = 65;  // report ID + 64 bytes
// 64 bytes less 4 of channel, 1 of command and 2 of length.
constexpr std::size_t kInitPayload = 57;
// 64 bytes less 4 of channel and 1 of sequence number.
constexpr std::size_t kContPayload = 59;
constexpr std::size_t kReadSize = 64;
constexpr int kReadTimeoutMs = 200;
constexpr unsigned kControlTimeoutMs = 2000;  // a feature report answers in milliseconds
constexpr auto kPollWait = std::chrono::milliseconds(100);
constexpr auto kRetryWait = std::chrono::milliseconds(300);
constexpr auto kBusyWait = std::chrono::milliseconds(100);
constexpr auto kReportWait = std::chrono::milliseconds(300);
constexpr int kEnumPolls = 10;
constexpr int kStableNeeded = 3;
constexpr std::uint16_t kFidoUsagePage = 0xF1D0;
constexpr std::uint16_t kUsageKeyboard = 6;
constexpr std::uint16_t kUsageFido = 1;

bool accepted_manufacturer(const std::string& m) {
  // The match is exact and case-sensitive; find() skips an interface with another manufacturer
  // string.
  return m == "VQ" || m == "RZ" || m == "NORVANE Technologies" || m == "Kestra-VX";
}

std::string entry_name(const platform::HidDeviceInfo& r, std::size_t index) {
  return r.manufacturer_string + " HID " + r.product_string + " " + std::to_string(index);
}

// Channel IDs travel least significant byte first, in both directions.
void put_channel(std::uint8_t* p, std::uint32_t cid) {
  // Example: channel 0x01000000 is written as 00 00 00 01.
  p[0] = static_cast<std::uint8_t>(cid);
  p[1] = static_cast<std::uint8_t>(cid >> 8);
  p[2] = static_cast<std::uint8_t>(cid >> 16);
  p[3] = static_cast<std::uint8_t>(cid >> 24);
}

std::uint32_t get_channel(const std::uint8_t* p) {
  // Each byte is widened before its shift; as a promoted int, a top byte of 0x80 or more would run
  // into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string strip_blanks(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}
}  // namespace

// The default clock is steady, so a change of the system time cannot shorten or stretch the wait
// in exchange().
VQ_HID::VQ_HID(platform::Backends* backends, Sleeper sleeper)
    : backends_(backends), sleeper_(std::move(sleeper)), clock_([] { return std::chrono::steady_clock::now(); }) {}

VQ_HID::~VQ_HID() = default;

platform::Backends& VQ_HID::be() { return backends_ ? *backends_ : platform::backends(); }

std::vector<std::string> VQ_HID::find() {
  std::vector<std::string> result;
  // Names are rebuilt from memory without enumerating, so a key unplugged or swapped goes
  // unnoticed until release().
  if (!device_list.empty()) {
    for (std::size_t i = 0; i < device_list.size(); ++i) result.push_back(entry_name(device_list[i], i));
    return result;
  }
  dev_fido.reset();
  dev_kb.reset();
  try {
    std::vector<platform::HidDeviceInfo> records;
    std::size_t previous = 0;
    int stable = 0;
    // Interfaces can show up one by one, so the count must match the previous poll three times.
    // Because previous starts at 0, an empty list ends after three polls and a steady non-empty
    // one after four.
    for (int poll = 0; poll < kEnumPolls; ++poll) {
      records = be().hid().enumerate();
      if (records.size() == previous) ++stable;
      previous = records.size();
      sleeper_(kPollWait);
      if (stable >= kStableNeeded) break;
    }
    for (const auto& r : records) {
      if (!is_supported(r.vendor_id, r.product_id)) continue;
      if (!accepted_manufacturer(r.manufacturer_string)) continue;
      // The second interface of these models is named "HID" and belongs to the same key.
      if ((r.product_id == 0x0866 || r.product_id == 0x085D) && r.product_string == "HID" && !result.empty()) continue;
      // For this model only interfaces on the FIDO usage page are kept; a keyboard interface is
      // dropped here and never reaches dev_kb.
      if (r.product_id == 0x0866 && r.usage_page != kFidoUsagePage) continue;

      const auto has = [&](const char* t) {
        return std::find(transport_list.begin(), transport_list.end(), t) != transport_list.end();
      };
      // The first keyboard and the first FIDO interface win. Later ones are still listed but do
      // not replace dev_kb or dev_fido.
      if (r.usage == kUsageKeyboard && !has("OTP")) {
        transport_list.emplace_back("OTP");
        dev_kb = r;
      } else if (r.usage == kUsageFido && !has("FIDO")) {
        transport_list.emplace_back("FIDO");
        dev_fido = r;
      }
      serial_number = r.serial_number;
      // Release 0x0512 becomes "0512". A zero release or a keyboard interface leaves the earlier
      // value alone.
      if (r.release_number != 0 && r.usage != kUsageKeyboard) cos_version = fmt::format("{:04X}", r.release_number);
      if (std::find(device_list.begin(), device_list.end(), r) == device_list.end()) device_list.push_back(r);
      result.push_back(entry_name(r, result.size()));
    }
  } catch (const std::exception& e) {
    VQ_Logger::d("VQ_HID find", std::string("Error: ") + e.what());
  }
  return result;
}

bool VQ_HID::open_attempt(bool isKB) {
  // open() has already checked that the record chosen by isKB exists.
  const platform::HidDeviceInfo& rec = isKB ? *dev_kb : *dev_fido;
#ifndef _WIN32
  // Elsewhere the keyboard takes its one command by USB control transfers (ctrlTransfer_Mac);
  // on Windows by feature reports on its HID handle (ctrlTransfer).
  if (isKB) {
    // The context is created once and kept across close(), as it must outlive the handles opened
    // from it.
    if (!usb_ctx_) usb_ctx_ = be().usb_context();
    usb_dev_ = usb_ctx_ ? usb_ctx_->open_device_with_vid_pid(rec.vendor_id, rec.product_id) : nullptr;
    if (!usb_dev_) throw Failure("cannot open the keyboard interface");
    return true;
  }
#endif
  VQ_Logger::d("HID OPEN", rec.path);
  dev_ = be().hid().open_path(rec.path);
  if (!dev_) {
    const std::string err = be().hid().error();
    throw Failure(err.empty() ? std::string("open failed") : err);
  }
  if (isKB) return true;  // the keyboard has no CTAPHID channel
  // INIT goes out on the broadcast channel because the key has not assigned one to us yet.
  channelId = BROADCAST_CHANNEL;
  cmdTpe = CMD_INIT;
  const std::vector<std::uint8_t> nonce = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const ApduResponse r = exchange(nonce);
  // exchange() cuts off the last two bytes as a status word, which an INIT answer does not have.
  // Its 17 bytes thus leave 15 in data: the nonce at 0 to 7 and the new channel at 8 to 11, hence
  // the minimum of 12.
  if (r.sw == SW_NO_ANSWER || r.data.size() < 12) return false;
  // Switched only after a usable INIT answer; from here sendApdu() frames its APDUs as MSG on the
  // assigned channel.
  cmdTpe = CMD_MSG;
  channelId = static_cast<std::uint32_t>(r.data[8]) | static_cast<std::uint32_t>(r.data[9]) << 8 |
              static_cast<std::uint32_t>(r.data[10]) << 16 | static_cast<std::uint32_t>(r.data[11]) << 24;
  return true;
}

bool VQ_HID::open(bool isKB) {
  applet_.clear();
  in_chain_ = false;
  follow_ups_.reset();
  for (int attempt = 0; attempt < RETRY_TIMES; ++attempt) {
    if (isKB ? !dev_kb : !dev_fido) return false;
    try {
      if (open_attempt(isKB)) {
        VQ_Logger::d("VQ_HID open", "Success");
        return true;
      }
    } catch (const std::exception& e) {
      VQ_Logger::d("VQ_HID open", std::string("Error OSError: ") + e.what());
      close();
      sleeper_(kRetryWait);
    }
  }
  VQ_Logger::d("VQ_HID open", "Error open device");
  return false;
}

void VQ_HID::close() {
  // Drops either kind of handle, whichever open() made. The found interfaces stay, so open() can
  // follow without a new find().
  dev_.reset();
  usb_dev_.reset();
}

void VQ_HID::release() {
  // Emptying this list is what makes the next find() enumerate again. Open handles are not
  // touched; close() ends those.
  device_list.clear();
  serial_number.clear();
  cos_version.clear();
  transport_list.clear();
  dev_fido.reset();
  dev_kb.reset();
}

void VQ_HID::send_cancel() {
  std::array<std::uint8_t, kReportSize> report{};
  // Index 0 is the report ID and stays 0, so the channel starts at 1. The length bytes stay 0 too,
  // since CANCEL carries no data.
  put_channel(report.data() + 1, channelId);
  report[5] = CMD_CANCEL;
  if (dev_) dev_->write(report);
}

bool VQ_HID::write_request(const std::vector<std::uint8_t>& payload) {
  // One initialisation report, then continuation reports.
  std::size_t sent = 0;
  std::uint8_t seq = 0;
  bool first = true;
  // A 100-byte payload announces length 00 64, puts 57 bytes in the first report and 43 in a
  // continuation numbered 0. An empty payload writes nothing and still returns true.
  while (sent < payload.size()) {
    std::array<std::uint8_t, kReportSize> report{};
    put_channel(report.data() + 1, channelId);
    std::size_t offset;
    std::size_t room;
    if (first) {
      report[5] = cmdTpe;
      report[6] = static_cast<std::uint8_t>(payload.size() >> 8);
      report[7] = static_cast<std::uint8_t>(payload.size());
      offset = 8;
      room = kInitPayload;
    } else {
      // MAX_APDU keeps this at 0x7F or below; a higher number would set the top bit that marks a
      // command byte.
      report[5] = seq++;
      offset = 6;
      room = kContPayload;
    }
    const std::size_t n = std::min(room, payload.size() - sent);
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(sent), n,
                report.begin() + static_cast<std::ptrdiff_t>(offset));
    sent += n;
    first = false;
    const int wrote = dev_->write(report);
    // Wiped before the result is examined, so a failed write is covered as well.
    wipe(report.data(), report.size());  // the report may hold a PIN or a key
    if (wrote < 0) return false;
  }
  return true;
}

ApduResponse VQ_HID::exchange(const std::vector<std::uint8_t>& payload, bool* unanswered) {
  ApduResponse none;
  if (unanswered) *unanswered = false;
  if (!dev_) return none;
  if (!write_request(payload)) return none;
  // From here on the key may be carrying the request out, until it answers or refuses it.
  if (unanswered) *unanswered = true;

  // Reply: reports of up to 64 bytes without report ID. Only reports on our channel count:
  // other programs may talk to the key at the same time, and every reader of the interface
  // sees their answers too. An INIT answer is ours only when it echoes our nonce.
  const bool init = cmdTpe == CMD_INIT;
  // A request the key may be working on is cancelled when the wait is given up.
  const bool cancellable = !init && !payload.empty();
  const auto give_up = [&] {
    if (cancellable) send_cancel();
    return none;
  };
  std::vector<std::uint8_t> gathered;
  std::size_t expected = 0;
  bool have_first = false;
  std::uint8_t next_seq = 0;
  int passes = 0;
  const auto started = clock_();
  auto heard = started;  // the last report of ours or keep-alive
  for (;;) {
    if (console::interrupt_requested()) {
      if (cancellable) send_cancel();
      throw console::Interrupted{};
    }
    if (++passes >= READ_PASSES || clock_() - started >= KEEPALIVE_LIMIT) return give_up();
    if (answer_wait_ && clock_() - heard >= *answer_wait_) return give_up();
    std::array<std::uint8_t, kReadSize> buf{};
    const int got = dev_->read_timeout(buf, kReadTimeoutMs);
    if (got < 0) {
      const std::string err = dev_->error();
      VQ_Logger::d("VQ_HID sendApdu", "Error sendApdu: " + (err.empty() ? std::string("read error") : err));
      return none;
    }
    if (got <= 8) continue;
    if (get_channel(buf.data()) != channelId) continue;
    if (answer_wait_) heard = clock_();
    const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(got), kReadSize);
    std::size_t start = 5;
    if (!have_first) {
      const std::uint8_t cmd = buf[4];
      if (cmd == CMD_KEEPALIVE) {
        --passes;  // the key is still working: not a silent pass
        continue;
      }
      if (cmd == CMD_ERROR) {
        // Busy with another program's request: ours was refused unread, so it is sent
        // again once the key is free (within the same limits).
        if (buf[7] != ERR_CHANNEL_BUSY || init) {
          if (unanswered) *unanswered = false;  // refused unread
          return none;
        }
        sleeper_(kBusyWait);
        if (!write_request(payload)) return none;
        continue;
      }
      if (cmd != cmdTpe) continue;
      if (init && !std::equal(payload.begin(), payload.end(), buf.begin() + 7)) continue;
      have_first = true;
      expected = static_cast<std::size_t>(buf[5]) << 8 | buf[6];
      start = 7;
      // A one-byte message cannot hold a status word.
      if (expected == 1) return none;
    } else {
      // Continuations come in order; anything else on our channel breaks the answer.
      if (buf[4] != next_seq) return give_up();
      next_seq = static_cast<std::uint8_t>((next_seq + 1) & 0x7F);
    }
    if (gathered.size() < expected || expected == 0)
      gathered.insert(gathered.end(), buf.begin() + static_cast<std::ptrdiff_t>(start),
                      buf.begin() + static_cast<std::ptrdiff_t>(len));
    if (expected >= 2 && gathered.size() >= expected) {
      gathered.resize(expected);
      ApduResponse r;
      r.sw = static_cast<std::uint32_t>(gathered[expected - 2]) << 8 | gathered[expected - 1];
      gathered.resize(expected - 2);
      r.data = std::move(gathered);
      if (unanswered) *unanswered = false;
      return r;
    }
    // An announced length of 0 never completes; bound the buffer meanwhile.
    if (expected == 0) gathered.clear();
  }
}

ApduResponse VQ_HID::sendApdu(const std::string& apdu_str) {
  const SecretBytes apdu(from_hex(apdu_str));  // it may carry a PIN or a key
  return sendApdu(apdu.bytes());
}

ApduResponse VQ_HID::sendApdu(const std::vector<std::uint8_t>& request) {
  if (request.size() > MAX_APDU) throw Failure("APDU too long for the HID channel");
  if (!dev_) return {};

  // Follow-ups carry no data of the request: the request itself is never copied.
  const LogSecrecy secrecy = log_secrecy(request);
  const OnLostAnswer rule = on_lost_answer(applet_, request, in_chain_);
  const std::optional<std::string> aid = selected_aid(request);
  in_chain_ = is_chained_part(request);
  std::vector<std::uint8_t> follow_up;
  const std::vector<std::uint8_t>* apdu = &request;
  ApduResponse result;
  bool unanswered = false;
  // A GET RESPONSE asked for by a layer above is one more round of the line's allowance.
  bool fetching = is_get_response(request);
  const auto out_of_allowance = [&] {
    VQ_Logger::d("VQ_HID sendApdu", "Error: too many follow-up rounds");
    result = ApduResponse{};
  };
  if (fetching && !follow_ups_.take_round()) {
    out_of_allowance();
    return result;
  }
  for (;;) {
    VQ_Logger::d("VQ_HID sendApdu", log_request(*apdu, secrecy));
    const ApduResponse r = exchange(*apdu, &unanswered);
    VQ_Logger::d("VQ_HID sendApdu", log_answer(r, secrecy));
    if (r.data.size() > MAX_ANSWER_BYTES - result.data.size()) {
      VQ_Logger::d("VQ_HID sendApdu", "Error: answer too long");
      result = ApduResponse{};
      break;
    }
    if (fetching && !follow_ups_.take_bytes(r.data.size())) {
      out_of_allowance();
      break;
    }
    result.data.insert(result.data.end(), r.data.begin(), r.data.end());
    result.sw = r.sw;
    if (r.sw == SW_NO_ANSWER) {
      // A lost answer to the request, or to one of its follow-ups: the request was carried out
      // or not, and the key cannot tell us which any more.
      break;
    }
    const std::uint8_t sw1 = static_cast<std::uint8_t>(r.sw >> 8);
    const std::uint8_t sw2 = static_cast<std::uint8_t>(r.sw);
    if (sw1 == 0x61) {
      follow_up = {0x00, 0xC0, 0x00, 0x00, sw2};
    } else if (sw1 == 0x6C) {
      std::vector<std::uint8_t> again(
          apdu->begin(), apdu->begin() + std::min<std::ptrdiff_t>(4, static_cast<std::ptrdiff_t>(apdu->size())));
      again.resize(4, 0x00);
      again.push_back(sw2);
      follow_up = std::move(again);
    } else {
      break;
    }
    if (!follow_ups_.take_round()) {
      out_of_allowance();
      break;
    }
    fetching = true;
    apdu = &follow_up;
  }
  if (aid && applet_selected(result.sw)) applet_ = *aid;
  if (result.sw == SW_NO_ANSWER) in_chain_ = false;
  if (unanswered && rule == OnLostAnswer::Raise) throw AnswerLost();
  return result;
}

std::optional<std::vector<std::uint8_t>> VQ_HID::parse_cmd(const std::string& cmd) {
  // Blanks go first, so that the even-length test below counts hex digits alone.
  const std::string text = strip_blanks(cmd);
  std::optional<std::vector<std::uint8_t>> bytes;
  if (!text.empty() && text.size() % 2 == 0) {
    try {
      bytes = from_hex(text);
    } catch (const std::exception&) {
      bytes.reset();
    }
  }
  // The command and its length byte must fit one 64-byte report.
  if (!bytes || bytes->size() > 63) {
    VQ_Logger::d("VQ_HID ctrlTransfer", "Error: cmd invalid");
    return std::nullopt;
  }
  return bytes;
}

ApduResponse VQ_HID::ctrlTransfer(const std::string& cmd) {
  const auto bytes = parse_cmd(cmd);
  if (!bytes || !dev_) return {};
  std::array<std::uint8_t, kReportSize> buf{};
  // Index 0 is the report ID, so the length sits at 1 and the command from 2; the longest command,
  // 63 bytes, ends at index 64, the last of the buffer.
  buf[1] = static_cast<std::uint8_t>(bytes->size());
  std::copy(bytes->begin(), bytes->end(), buf.begin() + 2);
  if (dev_->send_feature_report(buf) < 0) {
    VQ_Logger::d("VQ_HID ctrlTransfer", "Error: " + dev_->error());
    return {};
  }
  // The answer is fetched by a separate request, so the key gets time to carry out the command
  // first.
  sleeper_(kReportWait);
  std::array<std::uint8_t, kReportSize> answer{};
  const int got = dev_->get_feature_report(answer);
  if (got <= 0) {
    if (got < 0) VQ_Logger::d("VQ_HID ctrlTransfer", "Error: " + dev_->error());
    return {};
  }
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(got), kReportSize);
  const std::size_t m = n > 1 ? answer[1] : 0;
  // The length must cover a status word, and its last byte, at m + 1, must lie within the n bytes
  // received.
  if (m < 2 || m + 1 >= n) return {};
  ApduResponse r;
  // With length 4 the data is bytes 2 and 3 and the status word bytes 4 and 5; with length 2 there
  // is no data.
  r.data.assign(answer.begin() + 2, answer.begin() + static_cast<std::ptrdiff_t>(m));
  r.sw = static_cast<std::uint32_t>(answer[m]) << 8 | answer[m + 1];
  return r;
}

ApduResponse VQ_HID::ctrlTransfer_Mac(const std::string& cmd) {
  const auto bytes = parse_cmd(cmd);
  if (!bytes || !usb_dev_) return {};
  std::array<std::uint8_t, kReadSize> buf{};
  // No report ID is stored in this buffer, so length and command sit one place lower than in
  // ctrlTransfer().
  buf[0] = static_cast<std::uint8_t>(bytes->size());
  std::copy(bytes->begin(), bytes->end(), buf.begin() + 1);
  // 0x21 with 0x09 is SET_REPORT to an interface; 0x0300 selects feature report 0, and the 0 after
  // it is the interface number.
  const int wrote = usb_dev_->control_transfer(0x21, 0x09, 0x0300, 0, buf, kControlTimeoutMs);
  if (wrote < 0) {
    VQ_Logger::d("VQ_HID ctrlTransfer", "Error: " + std::to_string(wrote));
    return {};
  }
  sleeper_(kReportWait);
  std::array<std::uint8_t, kReadSize> answer{};
  // 0xA1 with 0x01 is GET_REPORT, reading back the same feature report from the same interface.
  const int got = usb_dev_->control_transfer(0xA1, 0x01, 0x0300, 0, answer, kControlTimeoutMs);
  if (got < 0) {
    VQ_Logger::d("VQ_HID ctrlTransfer", "Error: " + std::to_string(got));
    return {};
  }
  // The answer is a length byte, then SW1 SW2 for this command.
  if (got < 3 || answer[1] < 2) return {};
  ApduResponse r;
  r.sw = static_cast<std::uint32_t>(answer[1]) << 8 | answer[2];
  return r;
}

}  // namespace varkel
