/*
 * Runs fingerprint enrollment and template management on a key through Ctap2's bio enrollment
 * command. The FPBioEnrollment constructor settles support and modality first, since request()
 * stamps that modality on every later sub-command and mixes it into the authenticated message.
 * Sub-commands go through call(), which turns the reply into a map, and uint_at() and bytes_at()
 * then pull out typed fields or throw MalformedAnswer. FPEnrollmentContext sits on top and keeps
 * the template ID between samples, which decides whether the next capture begins an enrollment or
 * continues one.
 */
#include "fido2/ctap2/bio.hpp"

#include <algorithm>
#include <cstdio>

#include "base/i18n.hpp"
#include "base/secret.hpp"

namespace varkel::fido2 {

namespace {

using cbor::Value;

// Indexed directly by the sample status, so the order must match the FEEDBACK enum: entry 0 is
// FP_GOOD and entry 14 is NO_UP_TRANSITION. A new status needs an entry in both places.
constexpr const char* FEEDBACK_NAMES[] = {"FP_GOOD",          "FP_TOO_HIGH",      "FP_TOO_LOW",       "FP_TOO_LEFT",
                                          "FP_TOO_RIGHT",     "FP_TOO_FAST",      "FP_TOO_SLOW",      "FP_POOR_QUALITY",
                                          "FP_TOO_SKEWED",    "FP_TOO_SHORT",     "FP_MERGE_FAILURE", "FP_EXISTS",
                                          "FP_DATABASE_FULL", "NO_USER_ACTIVITY", "NO_UP_TRANSITION"};

// Being noreturn lets the callers use a pointer or optional straight after the check that leads
// here.
[[noreturn]] void malformed(const std::string& what) { throw MalformedAnswer(_("Malformed answer: ") + what); }

// A missing key, a value of another type and a negative integer all count as malformed. The sign
// has to be tested here because arg is returned without it.
std::uint64_t uint_at(const Value& answer, std::int64_t key, const char* what) {
  const Value* v = answer.find(Value(key));
  if (v == nullptr || !v->is_int() || v->as_integer().negative) malformed(std::string("no ") + what);
  return v->as_integer().arg;
}

Bytes bytes_at(const Value& answer, std::int64_t key, const char* what) {
  const Value* v = answer.find(Value(key));
  if (v == nullptr || !v->is_bytes()) malformed(std::string("no ") + what);
  return v->as_bytes();
}

bool has_version(const Info& info, const char* version) {
  return std::find(info.versions.begin(), info.versions.end(), version) != info.versions.end();
}

}  // namespace

// Presence of bioEnroll is enough, even with the value false: in CTAP 2.1 false means the key
// supports the feature but has no fingerprint enrolled yet. The preview option, by contrast, must
// be present and true.
bool BioEnrollment::is_supported(const Info& info) {
  if (info.has_option("bioEnroll")) return true;
  return has_version(info, "FIDO_2_1_PRE") && info.option("credentialMgmtPreview").value_or(false);
}

// Goes to ctap_ directly instead of through FPBioEnrollment::call(), because the modality that
// call() would send is what this request finds out. An empty reply is an error here, while call()
// accepts one.
std::uint64_t BioEnrollment::get_modality() {
  const auto answer = ctap_.bio_enrollment({.get_modality = true});
  if (!answer || !answer->is_map()) malformed("no modality");
  return uint_at(*answer, RESULT::MODALITY, "modality");
}

// Status 2 gives "0x02 - FP_TOO_LOW" and status 15, one past the table, gives "0x0F - UNKNOWN".
// The longest head is 2 + 16 + 3 characters plus the terminator, 22 bytes, so 32 is enough for any
// 64-bit status.
std::string FPBioEnrollment::feedback_text(std::uint64_t status) {
  char head[32];
  std::snprintf(head, sizeof head, "0x%02llX - ", static_cast<unsigned long long>(status));
  return head + std::string(status < std::size(FEEDBACK_NAMES) ? FEEDBACK_NAMES[status] : "UNKNOWN");
}

FPBioEnrollment::FPBioEnrollment(Ctap2& ctap, std::shared_ptr<const PinProtocolV1> pin_uv_protocol,
                                 std::optional<Bytes> pin_uv_token)
    : BioEnrollment(ctap), protocol_(std::move(pin_uv_protocol)), token_(std::move(pin_uv_token)) {
  // Support is checked before the modality request, so a key without the feature gets no bio
  // enrollment command. Either check failing throws, and no object exists to send sub-commands
  // with.
  if (!is_supported(ctap_.info())) throw Failure(_("Authenticator does not support BioEnroll"));
  modality_ = get_modality();
  if (modality_ != MODALITY::FINGERPRINT) {
    throw Failure(_("Device does not support fingerprint enrollment (modality ") + std::to_string(modality_) + ")");
  }
}

FPBioEnrollment::~FPBioEnrollment() {
  // Clears the token bytes before the vector frees its memory.
  if (token_) wipe(token_->data(), token_->size());
}

BioEnrollmentRequest FPBioEnrollment::request(std::uint64_t sub_cmd, const std::optional<Value>& params,
                                              bool auth) const {
  BioEnrollmentRequest r{.modality = modality_, .sub_cmd = sub_cmd, .sub_cmd_params = params};
  if (auth && protocol_ && token_) {
    // The message starts with the modality and sub-command bytes. For remove_enrollment it is 01
    // 06 followed by the CBOR of the params. The casts lose nothing, since the constructor accepts
    // only modality 1 and the CMD values are at most 0x09.
    Bytes message{static_cast<std::uint8_t>(modality_), static_cast<std::uint8_t>(sub_cmd)};
    if (params) {
      // The key checks the parameter over the params as it receives them, so this encoding has to
      // match the bytes sent for sub_cmd_params. Change the params after this point and
      // authentication fails.
      const Bytes p = cbor::encode(*params);
      message.insert(message.end(), p.begin(), p.end());
    }
    r.pin_uv_protocol = protocol_->version();
    r.pin_uv_param = protocol_->authenticate(*token_, message);
  }
  return r;
}

Value FPBioEnrollment::call(std::uint64_t sub_cmd, const std::optional<Value>& params, bool auth,
                            const CancelEvent* event, const KeepaliveCallback& on_keepalive) {
  auto answer = ctap_.bio_enrollment(request(sub_cmd, params, auth), event, on_keepalive);
  // Sub-commands such as set_name have nothing to return, so an empty reply becomes an empty map.
  // Callers that need a field still fail, in uint_at() or bytes_at().
  if (!answer) return Value::map();
  if (!answer->is_map()) malformed("bio enrollment answer is not a map");
  return std::move(*answer);
}

Value FPBioEnrollment::get_fingerprint_sensor_info() { return call(CMD::GET_SENSOR_INFO); }

std::tuple<Bytes, std::uint64_t, std::uint64_t> FPBioEnrollment::enroll_begin(std::optional<std::uint64_t>,
                                                                              const CancelEvent* event,
                                                                              const KeepaliveCallback& on_keepalive) {
  Value params = Value::map();
  params.set(Value(PARAM::TIMEOUT_MS), Value(BEGIN_TIMEOUT_MS));
  const Value answer = call(CMD::ENROLL_BEGIN, params, true, event, on_keepalive);
  return {bytes_at(answer, RESULT::TEMPLATE_ID, "template ID"),
          uint_at(answer, RESULT::LAST_SAMPLE_STATUS, "sample status"),
          uint_at(answer, RESULT::REMAINING_SAMPLES, "remaining samples")};
}

std::pair<std::uint64_t, std::uint64_t> FPBioEnrollment::enroll_capture_next(const Bytes& template_id,
                                                                             std::optional<std::uint64_t> timeout,
                                                                             const CancelEvent* event,
                                                                             const KeepaliveCallback& on_keepalive) {
  Value params = Value::map();
  params.set(Value(PARAM::TEMPLATE_ID), Value(template_id));
  // Without a timeout the entry is left out of the map altogether, rather than sent as zero.
  if (timeout) params.set(Value(PARAM::TIMEOUT_MS), Value(*timeout));
  const Value answer = call(CMD::ENROLL_CAPTURE_NEXT, params, true, event, on_keepalive);
  return {uint_at(answer, RESULT::LAST_SAMPLE_STATUS, "sample status"),
          uint_at(answer, RESULT::REMAINING_SAMPLES, "remaining samples")};
}

void FPBioEnrollment::enroll_cancel() { call(CMD::ENROLL_CANCEL); }

FPEnrollmentContext FPBioEnrollment::enroll(std::optional<std::uint64_t> timeout) {
  return FPEnrollmentContext(*this, timeout);
}

void FPBioEnrollment::enroll_verify() { call(CMD::ENROLL_VERIFY); }

void FPBioEnrollment::enroll_retry() { call(CMD::ENROLL_RETRY); }

TemplateList FPBioEnrollment::enumerate_enrollments() {
  Value answer;
  try {
    answer = call(CMD::ENUMERATE_ENROLLMENTS, std::nullopt, true);
  } catch (const CtapError& e) {
    // The key answers INVALID_OPTION when it holds no enrollments, so that becomes an empty list.
    // Other errors go on to the caller.
    if (e.code() == ERR::INVALID_OPTION) return {};
    throw;
  }
  const Value* infos = answer.find(Value(RESULT::TEMPLATE_INFOS));
  if (infos == nullptr || !infos->is_array()) malformed("no template list");
  TemplateList out;
  for (const Value& info : infos->as_array()) {
    if (!info.is_map()) malformed("template info is not a map");
    Bytes id = bytes_at(info, TEMPLATE_INFO::ID, "template ID");
    std::string name;
    // The name is optional: a template without one is listed with an empty string, but a name of
    // another type rejects the whole answer.
    if (const Value* n = info.find(Value(TEMPLATE_INFO::NAME))) {
      if (!n->is_text()) malformed("template name is not text");
      name = n->as_text();
    }
    out.emplace_back(std::move(id), std::move(name));
  }
  return out;
}

void FPBioEnrollment::set_name(const Bytes& template_id, const std::string& name) {
  Value params = Value::map();
  params.set(Value(PARAM::TEMPLATE_ID), Value(template_id));
  params.set(Value(PARAM::TEMPLATE_NAME), Value(name));
  call(CMD::SET_NAME, params, true);
}

void FPBioEnrollment::remove_enrollment(const Bytes& template_id, bool auth) {
  Value params = Value::map();
  params.set(Value(PARAM::TEMPLATE_ID), Value(template_id));
  call(CMD::REMOVE_ENROLLMENT, params, auth);
}

CaptureError::CaptureError(std::uint64_t c)
    : Failure(_("Fingerprint capture error: ") + FPBioEnrollment::feedback_text(c)), code(c) {}

std::optional<Bytes> FPEnrollmentContext::capture(const CancelEvent* event, const KeepaliveCallback& on_keepalive) {
  std::uint64_t status = 0;
  // An empty template_id marks an enrollment not yet begun. The first call sends enroll_begin and
  // stores the ID; later calls send enroll_capture_next with it.
  if (!template_id) {
    auto [id, st, rem] = bio_.enroll_begin(timeout_, event, on_keepalive);
    template_id = std::move(id);
    status = st;
    remaining = rem;
  } else {
    auto [st, rem] = bio_.enroll_capture_next(*template_id, timeout_, event, on_keepalive);
    status = st;
    remaining = rem;
  }
  // template_id and remaining are already stored when this throws, so the caller can catch
  // CaptureError and call capture() again to go on with the same template. With good samples and
  // remaining going 2, 1, 0, the first two calls return nothing and the third returns the ID.
  if (status != static_cast<std::uint64_t>(FPBioEnrollment::FEEDBACK::FP_GOOD)) throw CaptureError(status);
  if (*remaining == 0) return template_id;
  return std::nullopt;
}

void FPEnrollmentContext::cancel() {
  // The reset comes after the request, so if the request throws, the ID is kept. Once it is
  // cleared, the next capture() begins a new enrollment.
  bio_.enroll_cancel();
  template_id.reset();
}

}  // namespace varkel::fido2
