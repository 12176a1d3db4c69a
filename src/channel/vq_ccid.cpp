#include "channel/vq_ccid.hpp"

#include <fmt/format.h>

#include "channel/apdu.hpp"
#include "base/failure.hpp"
#include "base/logger.hpp"
#include "base/secret.hpp"

namespace varkel {

namespace {
constexpr auto kPollWait = std::chrono::milliseconds(100);
constexpr auto kConnectWait = std::chrono::milliseconds(200);
constexpr int kListPolls = 10;
constexpr int kStableNeeded = 3;

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }
}  // namespace

bool spends_pin_try(const std::vector<std::uint8_t>& apdu) {
  // The instruction is the second byte, so anything shorter names none and counts as spending
  // nothing.
  if (apdu.size() < 2) return false;
  const std::uint8_t ins = apdu[1];
  return ins == INS_VERIFY || ins == INS_CHANGE_REFERENCE || ins == INS_RESET_RETRY_COUNTER;
}

bool is_key_reader(const std::string& name) {
  // The blank in "VQ " is part of the match: "VQ Test CCID 0" passes, "VQTest CCID 0" does not.
  if ((has(name, "VQ ") || has(name, "RZ ") || has(name, "NORVANE")) && has(name, "CCID")) return true;
  if (has(name, "VQ ") && has(name, "Dactra")) return true;
  return has(name, "NorVane Ltd JavaCard Token");
}

VQ_CCID::VQ_CCID(platform::Backends* backends, Sleeper sleeper) : backends_(backends), sleeper_(std::move(sleeper)) {}

VQ_CCID::~VQ_CCID() { close(); }

platform::Backends& VQ_CCID::be() { return backends_ ? *backends_ : platform::backends(); }

std::map<std::string, std::string> VQ_CCID::find() {
  std::map<std::string, std::string> result;
  // A remembered reader is returned without asking PC/SC, so a key unplugged meanwhile is still
  // listed.
  if (reader) {
    result[*reader] = "CCID";
    return result;
  }
  try {
    std::vector<std::string> readers;
    bool failed = false;
    std::size_t previous = 0;
    int stable = 0;
    // Readers may appear one after another, so polling goes on until the count has matched the
    // previous poll three times. previous starts at 0: with no reader at all the third poll ends
    // the loop, with one steady reader the fourth.
    for (int poll = 0; poll < kListPolls; ++poll) {
      readers.clear();
      const platform::PcscResult rc = be().pcsc().list_readers(readers);
      // Having no reader is a normal listing and takes part in the count; other errors end the
      // search with an empty result.
      if (rc == platform::scard::E_NO_READERS_AVAILABLE) {
        readers.clear();
      } else if (rc != platform::scard::S_SUCCESS) {
        VQ_Logger::d("VQ_CCID find", "Error: " + platform::pcsc_result_text(rc));
        failed = true;
        break;
      }
      if (readers.size() == previous) ++stable;
      previous = readers.size();
      sleeper_(kPollWait);
      if (stable >= kStableNeeded) break;
    }
    if (!failed) {
      for (const auto& name : readers) {
        if (!is_key_reader(name)) continue;
        // With several key readers the last name stays here until the size check below clears it.
        reader = name;
        result[name] = "CCID";
        type = TYPE_DEVICE;
      }
    }
  } catch (const std::exception& e) {
    VQ_Logger::d("VQ_CCID find", std::string("Error: ") + e.what());
    result.clear();
  }
  // Exactly one key reader is kept. Otherwise the state is dropped, so open() refuses and the next
  // find() lists afresh.
  if (result.size() == 1) {
    if (transport_list.empty()) transport_list.emplace_back("CCID");
  } else {
    type = 0;
    atr.clear();
    transport_list.clear();
    reader.reset();
  }
  return result;
}

bool VQ_CCID::open() {
  applet_select_.clear();
  applet_.clear();
  follow_ups_.reset();
  return connect();
}

bool VQ_CCID::connect() {
  in_chain_ = false;
  if (!reader) return false;
  close();
  for (int pass = 0; pass < RETRY_TIMES; ++pass) {
    for (unsigned proto : {platform::scard::PROTOCOL_T0, platform::scard::PROTOCOL_T1}) {
      std::unique_ptr<platform::PcscCard> card;
      platform::PcscResult rc = platform::scard::E_INVALID_HANDLE;
      try {
        rc = be().pcsc().connect(*reader, proto, card);
      } catch (const std::exception& e) {
        VQ_Logger::d("VQ_CCID open", std::string("Error: ") + e.what());
      }
      if (rc == platform::scard::S_SUCCESS && card) {
        // The line's exchanges run inside one transaction: no other program's APDUs
        // reach the card between them.
        const platform::PcscResult tr = card->begin_transaction();
        if (tr != platform::scard::S_SUCCESS) {
          VQ_Logger::d("VQ_CCID open", "Error: " + platform::pcsc_result_text(tr));
          card->disconnect();
          sleeper_(kConnectWait);
          continue;
        }
        card_ = std::move(card);
        protocol = card_->protocol() ? card_->protocol() : proto;
        atr = to_hex_compact(card_->atr());
        VQ_Logger::d("VQ_CCID ATR", atr);
        return true;
      }
      sleeper_(kConnectWait);
    }
  }
  return false;
}

void VQ_CCID::close() {
  if (card_) {
    // A close runs at the end of every line, also while an interrupt or a failure unwinds it:
    // whatever the card's calls raise ends here.
    try {
      card_->end_transaction();
      card_->disconnect();
    } catch (...) {
      // the card is gone; nothing more to do
    }
    card_.reset();
  }
}

void VQ_CCID::release() {
  close();
  reader.reset();
  protocol = 0;
  atr.clear();
  transport_list.clear();
  type = 0;
}

bool VQ_CCID::reconnect(bool selecting) {
  if (!connect()) return false;
  if (selecting || applet_select_.empty()) return true;
  // The new connection starts with no applet selected: what follows was meant for the line's.
  VQ_Logger::d("VQ_CCID sendApdu", "reconnected: selecting " + applet_ + " again");
  try {
    const ApduResponse r = try_exchange(applet_select_);
    if (applet_selected(r.sw)) return true;
    VQ_Logger::d("VQ_CCID sendApdu", fmt::format("Error: SELECT again answered {:04X}", r.sw));
  } catch (const std::exception& e) {
    VQ_Logger::d("VQ_CCID sendApdu", std::string("Error: SELECT again: ") + e.what());
  }
  close();
  return false;
}

ApduResponse VQ_CCID::try_exchange(const std::vector<std::uint8_t>& apdu) {
  if (!card_) throw Failure("no card connection");
  ApduResponse r;
  // A command may carry a PIN or a key: the copy sent is wiped when it goes.
  const SecretBytes first(apdu);
  std::vector<std::uint8_t> follow_up;
  const std::vector<std::uint8_t>* command = &first.bytes();
  // A GET RESPONSE asked for by a layer above is one more round of the line's allowance.
  bool fetching = is_get_response(apdu);
  if (fetching && !follow_ups_.take_round()) throw AnswerTooLong();
  for (;;) {
    std::vector<std::uint8_t> answer;
    const platform::PcscResult rc = card_->transmit(*command, answer);
    if (rc != platform::scard::S_SUCCESS) throw Failure("transmit failed: " + platform::pcsc_result_text(rc));
    if (answer.size() < 2) throw Failure("answer without status word");
    const std::uint8_t sw1 = answer[answer.size() - 2];
    const std::uint8_t sw2 = answer[answer.size() - 1];
    if (answer.size() - 2 > MAX_ANSWER_BYTES - r.data.size()) throw AnswerTooLong();
    if (fetching && !follow_ups_.take_bytes(answer.size() - 2)) throw AnswerTooLong();
    r.data.insert(r.data.end(), answer.begin(), answer.end() - 2);
    r.sw = static_cast<std::uint32_t>(sw1) << 8 | sw2;
    if (sw1 != 0x61) break;
    if (!follow_ups_.take_round()) throw AnswerTooLong();
    fetching = true;
    follow_up = {0x00, 0xC0, 0x00, 0x00, sw2};
    command = &follow_up;
  }
  return r;
}

ApduResponse VQ_CCID::sendApdu(const std::string& apdu) {
  SecretBytes bytes;
  try {
    bytes = SecretBytes(from_hex(apdu));
  } catch (const std::exception&) {
    // Text that is not hexadecimal never reaches the card: no answer.
    VQ_Logger::d("VQ_CCID sendApdu", "------>: invalid APDU text");
    VQ_Logger::d("VQ_CCID sendApdu", "<------:  FFFF");
    return {};
  }
  return sendApdu(bytes.bytes());
}

ApduResponse VQ_CCID::sendApdu(const std::vector<std::uint8_t>& bytes) {
  ApduResponse result;
  const LogSecrecy secrecy = log_secrecy(bytes);
  VQ_Logger::d("VQ_CCID sendApdu", log_request(bytes, secrecy));
  const std::optional<std::string> aid = selected_aid(bytes);
  // A lost answer is retried on a new connection only for a command that changes nothing: one
  // that spends a PIN try, changes what the key stores or belongs to a chain goes once.
  const OnLostAnswer rule = on_lost_answer(applet_, bytes, in_chain_);
  const bool continues_chain = in_chain_;
  const int tries = rule == OnLostAnswer::Resend ? RETRY_TIMES : 1;
  bool lost = false;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (!card_) {
      // The rest of a chain never goes alone to a connection that did not see its start.
      if (continues_chain || !reconnect(aid.has_value())) {
        lost = false;
        result = ApduResponse{};
        continue;
      }
    }
    try {
      result = try_exchange(bytes);
      lost = false;
      break;
    } catch (const AnswerTooLong& e) {
      // The key answered, at a length no command here asks for: asking again gives the same.
      VQ_Logger::d("VQ_CCID sendApdu", std::string("Error: ") + e.what());
      result = ApduResponse{};
      lost = false;
      break;
    } catch (const std::exception& e) {
      VQ_Logger::d("VQ_CCID sendApdu", std::string("Error: ") + e.what());
      result = ApduResponse{};
      lost = true;
      close();
    }
  }
  in_chain_ = card_ && is_chained_part(bytes) && !lost;
  if (aid && applet_selected(result.sw)) {
    applet_select_ = bytes;
    applet_ = *aid;
  }
  VQ_Logger::d("VQ_CCID sendApdu", log_answer(result, secrecy));
  if (lost && rule == OnLostAnswer::Raise) throw AnswerLost();
  return result;
}

}  // namespace varkel
