#include "otp/application.hpp"

#include <chrono>

#include "base/failure.hpp"
#include "base/i18n.hpp"
#include "base/secret.hpp"
#include "base/sw.hpp"

namespace varkel::otp {

namespace {
// Reason of a TOTP challenge that cannot be made, and the hint the user gets with it.
constexpr const char* kTimeHint = "...challenage must like this 2020-02-02 00:02:00";
// Tries for each slot in list; a slot that refuses all three adds nothing to the listing.
constexpr int kListAttempts = 3;

// A secret without its blanks, in a text that is wiped.
SecretText secret_without_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());  // one buffer: none given back with part of the secret in it
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  return SecretText(std::move(out));
}

// The record of a listing that ends without 9000: the key's status with its message, also for a
// status that alone would read as a success (0, the CTAP one).
Record listing_failed(std::uint32_t sw) {
  Record r = SW::get_info(sw);
  if (!r.contains(RES_INFO)) r = SW::with_info(sw, Value(_("Unknown error.")));
  return r;
}

}  // namespace

// Each copy of a request wipes its own challenge. A moved-from one holds an empty vector, so wipe
// gets size 0.
CalcRequest::~CalcRequest() { wipe(challenge.data(), challenge.size()); }

PutRequest check_put(const PutOptions& o) {
  PutRequest r;
  r.slot = check_slot(o.slot);
  // The temporary SecretText lives to the end of this statement, so its view stays valid while
  // check_key parses it.
  r.key = check_key(secret_without_blanks(o.key).view());
  r.hash = check_hash(o.hash);
  r.type = check_type(o.type);
  r.digits = check_digits(o.digits);
  check_name(o.name);
  r.name = o.name;
  // Left unset when the user gave no value, and put_apdu then leaves the element out altogether.
  if (o.onkeydown) r.onkeydown = check_onkeydown(*o.onkeydown);
  return r;
}

// The length limits count what is left of the name once its blanks are gone; check_set_default
// counts and sends the name as given.
NameRequest check_delete(std::int64_t slot, const std::string& name) {
  NameRequest r;
  r.name = strip_blanks(name);
  r.slot = check_slot(slot);
  check_name(r.name);
  return r;
}

NameRequest check_set_default(std::int64_t slot, const std::string& name) {
  NameRequest r;
  r.slot = check_slot(slot);
  check_name(name);
  r.name = name;
  return r;
}

CalcRequest check_calc(const CalcOptions& o) {
  CalcRequest r;
  r.slot = check_slot(o.slot);
  r.type = check_type(o.type);
  check_name(o.name);
  r.name = o.name;
  // Only this type parses the challenge text; for the others a given one is ignored and
  // r.challenge stays empty.
  if (r.type == OTP_TYPE_CHALLENGE_RESPONSE)
    r.challenge = check_challenge(secret_without_blanks(o.challenge.value_or("")).view());
  if (r.type == OTP_TYPE_TOTP) {
    r.period = o.period.value_or(30);
    // calculate divides the clock by the period, so a zero must be stopped here.
    if (r.period <= 0) throw Failure(std::string("the period must be a positive number of seconds") + kTimeHint);
  }
  return r;
}

Record put(ApduDevice& dev, const PutRequest& r) {
  const SecretBytes apdu(put_apdu(r));
  return SW::get_info(dev.sendApdu(apdu.bytes()).sw);
}

Record remove(ApduDevice& dev, const NameRequest& r) {
  return SW::get_info(dev.sendApdu(delete_apdu(r.slot, r.name)).sw);
}

// A key that answers WRONG_LENGTH gets the bare four-byte command instead, and the record then
// shows the status of that second try.
Record reset(ApduDevice& dev) {
  ApduResponse a = dev.sendApdu(reset_apdu());
  if (a.sw == SW::WRONG_LENGTH) a = dev.sendApdu(reset_apdu_old());
  return SW::get_info(a.sw);
}

Record swap(ApduDevice& dev) { return SW::get_info(dev.sendApdu(swap_apdu()).sw); }

Record set_default(ApduDevice& dev, const NameRequest& r) {
  return SW::get_info(dev.sendApdu(set_default_apdu(r.slot, r.name)).sw);
}

Record get_default(ApduDevice& dev, std::uint8_t slot) {
  const ApduResponse a = dev.sendApdu(get_default_apdu(slot));
  Record record = SW::get_info(a.sw);
  // The record has a data entry only when the key answered OK and parse_default found a name.
  if (a.sw == SW::OK) {
    if (const auto name = parse_default(a.data)) record.set(RES_DATA, Value(*name));
  }
  return record;
}

Record list(ApduDevice& dev) {
  std::string slot_names;
  std::vector<Credential> credentials;
  bool older_key = false;
  for (const auto& [slot, slot_name] : DICT_SLOT) {
    std::uint32_t status = SW_NO_ANSWER;
    for (int attempt = 0; attempt < kListAttempts; ++attempt) {
      ApduResponse a = dev.sendApdu(list_apdu(slot));
      if (a.sw == SW::WRONG_LENGTH) {
        older_key = true;
        a = dev.sendApdu(list_apdu_old());
      }
      status = a.sw;
      if (a.sw != SW::OK) {
        dev.sendApdu(select_apdu());
        continue;
      }
      slot_names += slot_name;
      const auto found = parse_list(slot, a.data);
      // An answer that is not a list of credentials ends the listing with its status only.
      if (!found) return SW::get_info(a.sw);
      credentials.insert(credentials.end(), found->begin(), found->end());
      break;
    }
    // A slot that could not be listed leaves the list incomplete: the line fails with the last
    // status rather than pass off the slots read so far (or none) as the key's credentials.
    if (status != SW::OK) return listing_failed(status);
    if (older_key) break;
  }

  // The active credential of slot 0 stands for the slot's other credentials. A name may be
  // stored with a 6-character prefix the active name lacks. A key that refuses the question has
  // no active credential; one that no longer answers leaves the list unknown.
  std::vector<Credential> kept;
  const ApduResponse a = dev.sendApdu(get_default_apdu(SLOT_1));
  if (a.sw == SW_NO_ANSWER) return SW::get_info(a.sw);
  if (a.sw == SW::OK) {
    if (const auto active = parse_default(a.data)) {
      std::string short_name;
      std::size_t chars = 0;
      for (std::size_t i = 0; i < active->size(); ++i) {
        if ((static_cast<unsigned char>((*active)[i]) & 0xC0) != 0x80 && chars++ == 6) {
          short_name = active->substr(i);
          break;
        }
      }
      for (const Credential& c : credentials)
        if (c.slot == SLOT_1 && (c.name == *active || c.name == short_name)) kept.push_back(c);
    }
  }
  List data;
  if (!kept.empty()) {
    for (const Credential& c : kept) data.emplace_back(c.entry());
    for (const Credential& c : credentials)
      if (c.slot != SLOT_1) data.emplace_back(c.entry());
  } else {
    for (const Credential& c : credentials) data.emplace_back(c.entry());
  }
  return Record{{std::string(RES_SW), Value("9000")},
                {std::string(RES_INFO), Value(slot_names)},
                {std::string(RES_DATA), Value(data)}};
}

// TOTP needs calendar time: system_clock counts from the Unix epoch, while steady_clock has an
// arbitrary start.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Record calculate(ApduDevice& dev, const CalcRequest& r, const Clock& now) {
  ByteVec time;
  std::span<const std::uint8_t> challenge;
  std::uint8_t p1 = 0;
  // P1 also decides below how the answer is read: 1 means a numeric code, 0 means raw bytes.
  if (r.type == OTP_TYPE_HOTP || r.type == OTP_TYPE_TOTP) p1 = 1;
  if (r.type == OTP_TYPE_TOTP) {
    // The challenge is the number of whole periods since 1970: 59 s with a period of 30 gives 1,
    // sent as seven zero bytes and 01. HOTP leaves the challenge empty.
    const std::int64_t t = now() / r.period;
    if (t < 0) throw Failure(std::string("the clock is before 1970") + kTimeHint);
    for (int shift = 56; shift >= 0; shift -= 8) time.push_back(static_cast<std::uint8_t>(t >> shift));
    // The span is taken only after the loop, because push_back may move the vector's storage.
    challenge = time;
  } else if (r.type == OTP_TYPE_CHALLENGE_RESPONSE) {
    challenge = r.challenge;
  }

  // The answer is the code, or a stored password: the log keeps its status word only.
  const SecretExchange secret;
  const SecretBytes apdu(calculate_apdu(p1, r.slot, challenge, r.name));
  const ApduResponse a = dev.sendApdu(apdu.bytes());
  Record record = SW::get_info(a.sw);
  if (a.sw != SW::OK) return record;
  if (p1 == 1) {
    const std::string code = parse_code(a.data);
    // The digits are shown as the hex of their ASCII text: code "123456" becomes 313233343536.
    record.set(RES_INFO,
               Value(to_hex_compact(std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()))));
  } else {
    // subspan(3) is undefined on a shorter span; an answer of exactly three bytes gives an empty
    // value.
    if (a.data.size() < 3)
      throw Failure("The key's answer is too short (" + std::to_string(a.data.size()) + " bytes).");
    record.set(RES_INFO, Value(to_hex_compact(std::span(a.data).subspan(3))));
  }
  return record;
}

Record set_language(ApduDevice& dev, const ByteVec& layout) {
  return SW::get_info(dev.sendApdu(set_language_apdu(layout)).sw);
}

Record get_language(ApduDevice& dev) {
  const ApduResponse a = dev.sendApdu(get_language_apdu());
  // The key's own status word is dropped here and ERR_CUSTOMER stands in for any refusal.
  if (a.sw != SW::OK) return SW::with_info(SW::ERR_CUSTOMER, Value(""));
  return SW::with_info(SW::OK, Value(parse_language(a.data)));
}

}  // namespace varkel::otp
