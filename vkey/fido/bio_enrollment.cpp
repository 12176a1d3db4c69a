// Bio enrollment (0x09, and the preview command 0x40) with the maker's enroll-verify
// and enroll-retry sub-commands, the maker's verification command 0x48, and the
// fingerprint sensor behind them.
#include <algorithm>
#include <thread>

#include "vkey/fido/state.hpp"

namespace varkel::vkey::fido {

namespace {

// The values are consecutive and bio_enrollment leans on that: one range check from ENROLL_BEGIN
// to VENDOR_ENROLL_RETRY covers them all. A sub-command added at the end must move that upper
// bound too.
constexpr uint64_t ENROLL_BEGIN = 0x01, ENROLL_CAPTURE_NEXT_SAMPLE = 0x02, CANCEL_CURRENT_ENROLLMENT = 0x03,
                   ENUMERATE_ENROLLMENTS = 0x04, SET_FRIENDLY_NAME = 0x05, REMOVE_ENROLLMENT = 0x06,
                   GET_FINGERPRINT_SENSOR_INFO = 0x07,
                   VENDOR_ENROLL_VERIFY = 0x08,  // the maker's: check a finger against the templates
    VENDOR_ENROLL_RETRY = 0x09;                  // the maker's: the sensor is ready for another try

constexpr uint64_t MODALITY_FINGERPRINT = 1;

// Cancelling, sensor info and the maker's verify and retry run without a pinUvAuthParam. A new
// sub-command goes unauthenticated unless it is added here as well as to the switch.
bool authenticated(uint64_t sub) {
  return sub == ENROLL_BEGIN || sub == ENROLL_CAPTURE_NEXT_SAMPLE || sub == ENUMERATE_ENROLLMENTS ||
         sub == SET_FRIENDLY_NAME || sub == REMOVE_ENROLLMENT;
}

// Refuses absent parameters itself, so a caller that has run it may dereference params afterwards,
// as set_friendly_name does.
Bytes template_id(const Value* params) {
  if (!params) refuse(status::MISSING_PARAMETER);
  return required_of(*params, 1, Value::Kind::Bytes).as_bytes();
}

// How long a capture may wait: the request's timeout, at most `limit`.
std::chrono::milliseconds sample_timeout(const Value* params, std::chrono::milliseconds limit) {
  std::chrono::milliseconds t = limit;
  // The requested value is cut to 600000 while still unsigned, so a huge number cannot turn
  // negative in the cast. With a limit of 30000, a request for 5000 gives 5000 ms and one for
  // 90000 gives 30000 ms.
  if (params)
    if (const Value* v = optional_of(*params, 3, Value::Kind::Integer))
      t = std::min(t, std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(as_unsigned(*v), 600000))));
  return t;
}

}  // namespace

Bytes Authenticator::State::bio_enrollment(uint8_t cmd, const Value& req, RequestContext& ctx, Lock& lock) {
  const bool preview = cmd == CMD_BIO_ENROLLMENT_PRE;
  if (!profile.fingerprint || !(preview ? profile.uv_mgmt_preview : profile.bio_enroll))
    refuse(status::INVALID_COMMAND);
  // Answered before the sub-command and modality are required, so a request with just this field
  // set to true succeeds without a token.
  if (const Value* gm = optional_of(req, 6, Value::Kind::Boolean); gm && gm->as_bool()) {
    Map out;
    out.emplace_back(1, MODALITY_FINGERPRINT);
    return with_status(Value(std::move(out)));
  }
  const uint64_t sub = as_unsigned(required_of(req, 2, Value::Kind::Integer));
  const uint64_t modality = as_unsigned(required_of(req, 1, Value::Kind::Integer));
  if (modality != MODALITY_FINGERPRINT) refuse(status::INVALID_PARAMETER);
  const Value* params = optional_of(req, 3, Value::Kind::Map);
  // Checked before authentication, so an unknown number gets INVALID_SUBCOMMAND whatever token
  // comes with it, and sub is known to fit the one-byte cast below.
  if (sub < ENROLL_BEGIN || sub > VENDOR_ENROLL_RETRY) refuse(status::INVALID_SUBCOMMAND);
  // The token authenticates modality, sub-command and encoded parameters; enumerating without
  // parameters covers just the bytes 01 04. The preview command passes permission 0, which makes
  // verify_token skip its permission test.
  if (authenticated(sub))
    check_management_auth(req, 5, 4, Bytes{static_cast<uint8_t>(modality), static_cast<uint8_t>(sub)}, params,
                          preview ? 0 : PERM_BE);

  switch (sub) {
    case ENROLL_BEGIN:
      return enroll_begin(params, ctx, lock);
    case ENROLL_CAPTURE_NEXT_SAMPLE:
      return enroll_capture_next_sample(params, ctx, lock);
    case CANCEL_CURRENT_ENROLLMENT:
      enrolling.reset();
      return {status::OK};
    case ENUMERATE_ENROLLMENTS:
      return enumerate_enrollments();
    case SET_FRIENDLY_NAME:
      return set_friendly_name(params);
    case REMOVE_ENROLLMENT:
      templates.erase(find_template(template_id(params)));
      return {status::OK};
    case GET_FINGERPRINT_SENSOR_INFO:
      return fingerprint_sensor_info();
    case VENDOR_ENROLL_VERIFY:
      return enroll_verify(ctx, lock);
    case VENDOR_ENROLL_RETRY:
      return {status::OK};  // the sensor is ready for another try
    default:
      refuse(status::INVALID_SUBCOMMAND);
  }
}

Bytes Authenticator::State::enroll_begin(const Value* params, RequestContext& ctx, Lock& lock) {
  if (templates.size() >= profile.max_templates) refuse(status::FP_DATABASE_FULL);
  // Drawn again until it differs from every stored template's id, because find_template stops at
  // the first match.
  Bytes id = random_bytes(2);
  while (std::any_of(templates.begin(), templates.end(), [&](const Template& t) { return t.id == id; }))
    id = random_bytes(2);
  // Replaces any enrollment still in progress, whose id is then no longer accepted. The first
  // sample is taken in this same call: with four needed and a good one now, the answer reports 3
  // remaining.
  enrolling = Enrolling{id, profile.samples_per_enrollment};
  return enroll_sample(true, ctx, lock, sample_timeout(params, timing.up_timeout));
}

Bytes Authenticator::State::enroll_capture_next_sample(const Value* params, RequestContext& ctx, Lock& lock) {
  const Bytes id = template_id(params);
  if (!enrolling || enrolling->id != id) refuse(status::INVALID_PARAMETER);
  return enroll_sample(false, ctx, lock, sample_timeout(params, timing.up_timeout));
}

// One sample of the enrollment in progress: a good one counts, any other is reported.
Bytes Authenticator::State::enroll_sample(bool first, RequestContext& ctx, Lock& lock,
                                          std::chrono::milliseconds timeout) {
  // capture gives up the lock while it waits, so enrolling must be looked at again afterwards.
  // When it refuses because of a timeout or a cancel, the sample count is left untouched.
  const uint8_t st = capture(ctx, lock, timeout);
  if (!enrolling) refuse(status::USER_ACTION_TIMEOUT);  // cancelled meanwhile by a power cycle
  // A bad sample costs nothing here, and the test against zero keeps a profile that needs no
  // samples from counting below zero.
  if (st == 0 && enrolling->remaining > 0) --enrolling->remaining;
  Map out;
  if (first) out.emplace_back(4, enrolling->id);  // the new template's id
  out.emplace_back(5, st);
  out.emplace_back(6, enrolling->remaining);
  // Until the last good sample the finger is in enrolling alone, unseen by enumeration and
  // find_template. Removing a template does not lower the serial: after two enrollments and one
  // removal the next is "Fingerprint 3".
  if (enrolling->remaining == 0) {
    templates.push_back({enrolling->id, "Fingerprint " + std::to_string(++template_serial)});
    enrolling.reset();
  }
  return with_status(Value(std::move(out)));
}

Bytes Authenticator::State::enumerate_enrollments() const {
  // Having no templates is an error to the platform, not an empty list.
  if (templates.empty()) refuse(status::INVALID_OPTION);
  Array infos;
  for (const Template& t : templates) {
    Map info;
    info.emplace_back(1, t.id);
    info.emplace_back(2, t.name);
    infos.emplace_back(std::move(info));
  }
  Map out;
  out.emplace_back(7, std::move(infos));
  return with_status(Value(std::move(out)));
}

Bytes Authenticator::State::set_friendly_name(const Value* params) {
  auto it = find_template(template_id(params));
  const std::string& name = required_of(*params, 2, Value::Kind::Text).as_text();
  // The limit counts bytes, not characters, so a name in a multi-byte script reaches it sooner.
  if (name.size() > 64) refuse(status::LIMIT_EXCEEDED);
  it->name = name;
  return {status::OK};
}

Bytes Authenticator::State::fingerprint_sensor_info() const {
  Map out;
  out.emplace_back(2, 1);  // touch sensor
  out.emplace_back(3, profile.samples_per_enrollment);
  return with_status(Value(std::move(out)));
}

// The maker's enroll-verify: a finger checked against the templates.
Bytes Authenticator::State::enroll_verify(RequestContext& ctx, Lock& lock) {
  if (const uint8_t st = match_finger(ctx, lock); st != status::OK) refuse(st);
  return {status::OK};
}

std::vector<Authenticator::State::Template>::iterator Authenticator::State::find_template(const Bytes& id) {
  // An unknown id is refused here, so callers get an iterator they can erase or write through at
  // once. It must not be kept across a change to templates.
  auto it = std::find_if(templates.begin(), templates.end(), [&](const Template& t) { return t.id == id; });
  if (it == templates.end()) refuse(status::INVALID_OPTION);
  return it;
}

// The maker's command 0x48: a makeCredential-shaped probe whose only effect is a
// fingerprint check; the answer is the check's status. A probe with an empty
// pinUvAuthParam is answered as makeCredential answers one after the check: with a PIN
// set, PIN_AUTH_INVALID (the platform is to ask for a token next).
Bytes Authenticator::State::vendor_verify(const Value& req, RequestContext& ctx, Lock& lock) {
  if (!profile.fingerprint) refuse(status::INVALID_COMMAND);
  // These four fields are checked for presence and type and their values dropped. A malformed
  // probe thus fails before a finger is asked for and costs no attempt.
  required_of(req, 1, Value::Kind::Bytes);
  required_of(req, 2, Value::Kind::Map);
  required_of(req, 3, Value::Kind::Map);
  required_of(req, 4, Value::Kind::Array);
  const Value* auth = optional_of(req, 8, Value::Kind::Bytes);
  const uint8_t st = match_finger(ctx, lock);
  if (st != status::OK) refuse(st);
  if (auth && auth->as_bytes().empty() && pin_set) refuse(status::PIN_AUTH_INVALID);
  return with_status(Value::map());
}

uint8_t Authenticator::State::match_finger(RequestContext& ctx, Lock& lock) {
  // Neither of these refusals asks for a finger or changes the counter. At zero even a good finger
  // no longer helps, since the refill below is not reached.
  if (templates.empty()) return status::NOT_ALLOWED;
  if (uv_retries == 0) return status::UV_BLOCKED;
  // A timeout or cancel leaves through refuse inside capture, before the decrement, so an absent
  // finger costs no attempt.
  const uint8_t sample = capture(ctx, lock, timing.up_timeout);
  if (sample == 0) {
    uv_retries = UV_RETRIES_MAX;
    return status::OK;
  }
  // The failure that uses up the last attempt already reports the lock: going from 2 to 1 answers
  // UV_INVALID, going from 1 to 0 answers UV_BLOCKED.
  --uv_retries;
  return uv_retries == 0 ? status::UV_BLOCKED : status::UV_INVALID;
}

uint8_t Authenticator::State::capture(RequestContext& ctx, Lock& lock, std::chrono::milliseconds timeout) {
  const uint64_t gen = generation;
  const auto start = SteadyClock::now();
  for (;;) {
    // Queued samples come before the default, and both are looked at again in every round, so one
    // supplied during the wait ends it. As the deadline is tested later, a zero timeout still
    // takes a sample that is ready.
    if (!finger_queue.empty()) {
      uint8_t st = finger_queue.front();
      finger_queue.pop_front();
      return st;
    }
    if (finger_default) return *finger_default;
    // Tested once per round, so the wait can overrun by about one period: with a 250 ms timeout
    // and 100 ms rounds, it ends near 300 ms.
    if (SteadyClock::now() - start >= timeout) refuse(status::USER_ACTION_TIMEOUT);
    if (ctx.cancelled()) refuse(status::KEEPALIVE_CANCEL);
    ctx.keepalive(2);
    // The state must be unlocked during the sleep, or calls from other threads that supply a
    // sample could not get in. It is locked again before anything is read, so the caller holds the
    // lock on each way out.
    lock.unlock();
    std::this_thread::sleep_for(timing.keepalive_every);
    lock.lock();
    // A changed generation means the state was restarted during the sleep. The wait ends before a
    // sample meant for the new session is taken from the queue.
    if (generation != gen) refuse(status::USER_ACTION_TIMEOUT);
  }
}

}  // namespace varkel::vkey::fido
