// The authenticator's front: request decoding and the command dispatch, reset and
// selection, and the public interface. The command handlers are one file per
// concern; see state.hpp.
#include "vkey/fido/authenticator.hpp"

#include <exception>

#include "vkey/fido/state.hpp"

namespace varkel::vkey::fido {

namespace {

// The parameters of a CTAP2 request: an empty map when there are none; canonical
// CBOR encoding a map, or the request is refused.
Value decode_params(std::span<const uint8_t> body) {
  Value params = Value::map();
  if (body.empty()) return params;
  bool canonical = false;
  try {
    canonical = cb::is_canonical(body);
    if (canonical) params = cb::decode(body);
  } catch (const std::exception&) {
    canonical = false;
  }
  if (!canonical) refuse(status::INVALID_CBOR);
  if (!params.is_map()) refuse(status::CBOR_UNEXPECTED_TYPE);
  return params;
}

}  // namespace

Bytes Authenticator::State::dispatch(uint8_t cmd, const Value& params, RequestContext& ctx, Lock& lock) {
  switch (cmd) {
    case CMD_GET_INFO:
      return get_info();
    case CMD_CLIENT_PIN:
      return client_pin(params);
    case CMD_MAKE_CREDENTIAL:
      return make_credential(params, ctx, lock);
    case CMD_GET_ASSERTION:
      return get_assertion(params, ctx, lock);
    case CMD_GET_NEXT_ASSERTION:
      return get_next_assertion();
    case CMD_RESET:
      return reset(ctx, lock);
    case CMD_SELECTION:
      return selection(ctx, lock);
    case CMD_CREDENTIAL_MGMT:
    case CMD_CREDENTIAL_MGMT_PRE:
      return credential_mgmt(cmd, params);
    case CMD_BIO_ENROLLMENT:
    case CMD_BIO_ENROLLMENT_PRE:
      return bio_enrollment(cmd, params, ctx, lock);
    case CMD_VENDOR_VERIFY:
      return vendor_verify(params, ctx, lock);
    default:
      refuse(status::INVALID_COMMAND);
  }
}

Bytes Authenticator::State::reset(RequestContext& ctx, Lock& lock) {
  if (now() - powered_up > timing.reset_window) refuse(status::NOT_ALLOWED);
  wait_for_touch(ctx, lock);
  creds.clear();
  pin_set = false;
  wipe(pin_hash);
  pin_retries = PIN_RETRIES_MAX;
  pin_failures = 0;
  new_agreement_key();
  reset_token();
  pending.reset();
  enumeration.reset();
  templates.clear();
  enrolling.reset();
  uv_retries = UV_RETRIES_MAX;
  return {status::OK};
}

Bytes Authenticator::State::selection(RequestContext& ctx, Lock& lock) {
  if (!profile.is_fido21()) refuse(status::INVALID_COMMAND);
  wait_for_touch(ctx, lock);
  return {status::OK};
}

// ---- public interface ----------------------------------------------------------

Authenticator::Authenticator(AuthenticatorProfile profile) : Authenticator(std::move(profile), Timing{}) {}

Authenticator::Authenticator(AuthenticatorProfile profile, Timing timing, Clock clock) : s_(std::make_unique<State>()) {
  s_->profile = std::move(profile);
  s_->timing = timing;
  s_->clock = std::move(clock);
  s_->power_up();
}

Authenticator::~Authenticator() {
  if (s_) {
    wipe(s_->pin_hash);
    wipe(s_->token);
  }
}

std::vector<uint8_t> Authenticator::handle_cbor(std::span<const uint8_t> request, RequestContext& ctx) {
  std::lock_guard work(s_->work);
  Lock lock(s_->m);
  try {
    if (request.empty()) refuse(status::INVALID_LENGTH);
    if (request.size() > s_->profile.max_msg_size) refuse(status::REQUEST_TOO_LARGE);
    const uint8_t cmd = request[0];
    const auto body = request.subspan(1);
    const Value params = decode_params(body);
    // Only getNextAssertion continues an assertion, only credential management an enumeration.
    if (cmd != CMD_GET_NEXT_ASSERTION) s_->pending.reset();
    if (cmd != CMD_CREDENTIAL_MGMT && cmd != CMD_CREDENTIAL_MGMT_PRE) s_->enumeration.reset();
    if ((cmd == CMD_MAKE_CREDENTIAL || cmd == CMD_GET_ASSERTION) && body.empty()) refuse(status::MISSING_PARAMETER);
    return s_->dispatch(cmd, params, ctx, lock);
  } catch (const Status& st) {
    return {st.code};
  } catch (const std::exception&) {
    return {status::OTHER};
  }
}

std::vector<uint8_t> Authenticator::handle_u2f(std::span<const uint8_t> apdu) {
  std::lock_guard work(s_->work);
  std::lock_guard lock(s_->m);
  try {
    s_->pending.reset();
    s_->enumeration.reset();
    return s_->u2f(apdu);
  } catch (const std::exception&) {
    return {0x6F, 0x00};
  }
}

void Authenticator::power_cycle() {
  std::lock_guard lock(s_->m);
  s_->power_up();
}

void Authenticator::set_touch(TouchMode m) { s_->touch.store(m); }
TouchMode Authenticator::touch() const { return s_->touch.load(); }
const AuthenticatorProfile& Authenticator::profile() const { return s_->profile; }

bool Authenticator::pin_set() const {
  std::lock_guard lock(s_->m);
  return s_->pin_set;
}
uint8_t Authenticator::pin_retries() const {
  std::lock_guard lock(s_->m);
  return s_->pin_retries;
}
void Authenticator::queue_finger_samples(std::vector<uint8_t> statuses) {
  std::lock_guard lock(s_->m);
  s_->finger_queue.insert(s_->finger_queue.end(), statuses.begin(), statuses.end());
}
void Authenticator::set_finger_default(std::optional<uint8_t> status) {
  std::lock_guard lock(s_->m);
  s_->finger_default = status;
}
std::optional<std::vector<uint8_t>> Authenticator::add_resident(const std::string& rp_id,
                                                                const std::optional<std::string>& name) {
  std::lock_guard lock(s_->m);
  return s_->add_resident(rp_id, name);
}
void Authenticator::set_uv_retries(uint8_t n) {
  std::lock_guard lock(s_->m);
  s_->uv_retries = std::min<uint8_t>(n, UV_RETRIES_MAX);
}
size_t Authenticator::template_count() const {
  std::lock_guard lock(s_->m);
  return s_->templates.size();
}
uint8_t Authenticator::uv_retries() const {
  std::lock_guard lock(s_->m);
  return s_->uv_retries;
}

size_t Authenticator::resident_count() const {
  std::lock_guard lock(s_->m);
  return s_->resident_count();
}

}  // namespace varkel::vkey::fido
