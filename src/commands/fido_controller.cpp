/*
 * Finds the supported FIDO HID devices and runs PIN, reset, resident credential and fingerprint
 * operations on one of them. Requests go from Ctap2 and ClientPin through a Watched wrapper to the
 * real device, so a transport failure can drop the controller from the shared cache before the
 * error reaches the caller. Construction order matters: device, wrapper, Ctap2, ClientPin, each
 * built over the one before. An enrollment spans several calls that share one kept PIN token,
 * wiped on close or when the next fingerprint request prepares its client. A cached controller is
 * tested with a ping and dropped when it does not answer properly.
 */
#include "commands/fido_controller.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "channel/definition.hpp"
#include "channel/opener.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"
#include "base/i18n.hpp"
#include "base/logger.hpp"
#include "base/secret.hpp"

namespace varkel {

std::vector<std::unique_ptr<fido2::hid::CtapHidDevice>> VQ_FIDO::find() {
  // A device is judged by its descriptor (vendor and product ID, read from the system, nothing
  // sent) before it is opened: another maker's authenticator never receives our INIT. One that
  // cannot be opened or answers INIT wrongly is passed over, so it never hides the keys after it.
  std::vector<std::unique_ptr<fido2::hid::CtapHidDevice>> found;
  std::vector<fido2::hid::HidDescriptor> descriptors;
  // A failed listing gives the same empty result as no key attached, so open_fido_controller()
  // then reports MSG_NO_KEY.
  try {
    descriptors = fido2::hid::list_descriptors();
  } catch (const std::exception& e) {
    VQ_Logger::d("VQ_FIDO find", std::string("Error: ") + e.what());
    return found;
  }
  for (const auto& d : descriptors) {
    if (!is_supported(d.vid, d.pid)) continue;
    try {
      found.push_back(std::make_unique<fido2::hid::CtapHidDevice>(d, fido2::hid::open_connection(d)));
    } catch (const console::Interrupted&) {
      // Caught ahead of the general handler so that Ctrl-C ends the whole search instead of
      // counting as one more skipped device.
      throw;
    } catch (const std::exception& e) {
      VQ_Logger::d("VQ_FIDO find", "Skip device " + d.path + ": " + e.what());
    }
  }
  return found;
}

VQ_FIDO& m_fido_obj() {
  static VQ_FIDO finder;
  return finder;
}

// The controller's device as its exchanges see it.
class Fido2Controller::Watched : public fido2::CtapDevice {
 public:
  // Keeps references only: both the device and the controller must outlive the wrapper. In the
  // controller, watched_ is declared after dev_ and so is destroyed before it.
  Watched(fido2::CtapDevice& inner, Fido2Controller& owner) : inner_(inner), owner_(owner) {}
  fido2::Bytes call(std::uint8_t cmd, std::span<const std::uint8_t> data, const fido2::CancelEvent* event,
                    const fido2::KeepaliveCallback& on_keepalive) override {
    try {
      return inner_.call(cmd, data, event, on_keepalive);
    } catch (const fido2::CtapError&) {
      throw;  // the key answered: its refusal
    } catch (const console::Interrupted&) {
      throw;  // the channel was cancelled and stays usable
    } catch (const std::system_error& e) {
      forget();
      VQ_Logger::d("Fido2Controller", std::string("Error: ") + e.what());
      throw Failure(MSG_NO_KEY);
    } catch (...) {
      // An exception of another kind leaves the channel in an unknown state, so the controller is
      // dropped too, but the error passes on unchanged.
      forget();
      throw;
    }
  }
  void close() override { inner_.close(); }

 private:
  void forget() {
    // Clears the cache only when it holds this very controller. A temporary one that fails, or one
    // still under construction and not yet cached, must not evict another that is kept.
    if (get_global_device().second.get() == &owner_) set_global_device("", nullptr);
  }

  fido2::CtapDevice& inner_;
  Fido2Controller& owner_;
};

void Fido2Controller::watch() { watched_ = std::make_unique<Watched>(*dev_, *this); }

Fido2Controller::Fido2Controller(std::unique_ptr<fido2::hid::CtapHidDevice> dev) {
  // Read before the move below, which leaves dev null.
  const std::uint8_t capabilities = dev->capabilities();
  dev_ = std::move(dev);
  watch();
  bind(capabilities);
}

Fido2Controller::Fido2Controller(std::unique_ptr<fido2::CtapDevice> dev, std::uint8_t capabilities)
    : dev_(std::move(dev)) {
  watch();
  bind(capabilities);
}

// Needs watch() to have run, since it dereferences watched_. The clientPin option is true when a
// PIN is set, false when the key supports one but has none, and absent without support; the last
// two both give _pin = false.
void Fido2Controller::bind(std::uint8_t capabilities) {
  ctap_ = std::make_unique<fido2::Ctap2>(*watched_, capabilities);
  pin_ = std::make_unique<fido2::ClientPin>(*ctap_);
  _info = ctap_->get_info();
  _pin = _info.option("clientPin").value_or(false);
}

// An exception leaving a destructor would end the program, so a failing close is swallowed here.
Fido2Controller::~Fido2Controller() {
  try {
    close();
  } catch (...) {
  }
}

fido2::ClientPin::Retries Fido2Controller::get_pin_retries() { return pin_->get_pin_retries(); }

void Fido2Controller::set_pin(std::string_view pin) {
  pin_->set_pin(pin);
  // Reached only when the key accepted the PIN; a throw above leaves the flag as it was. _info is
  // not read again and still shows the options from bind().
  _pin = true;
}

void Fido2Controller::change_pin(std::string_view old_pin, std::string_view new_pin) {
  pin_->change_pin(old_pin, new_pin);
}

// Runs the blocking reset on the calling thread while a timer thread waits to prompt. An answer
// after 200 ms sets done and the callback never runs; with no answer by 500 ms it runs once. The
// callback must not throw, as an exception leaving the thread function ends the program.
void Fido2Controller::reset(const std::function<void()>& touch_callback) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread timer;
  if (touch_callback) {
    timer = std::thread([&] {
      std::unique_lock<std::mutex> lock(m);
      // The predicate also covers a reset that finishes before this thread starts waiting: done is
      // already true and the wait returns at once, with no notification needed.
      if (!cv.wait_for(lock, TOUCH_PROMPT_DELAY, [&] { return done; })) {
        lock.unlock();
        touch_callback();
      }
    });
  }
  // Must run on both the success and the failure path: destroying a joinable std::thread
  // terminates the program, and the thread uses locals of this function. The join also waits for a
  // callback already running.
  auto cancel_timer = [&] {
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_all();
    if (timer.joinable()) timer.join();
  };
  try {
    ctap_->reset();
  } catch (...) {
    cancel_timer();
    throw;
  }
  cancel_timer();
  // A reset erases the PIN on the key; a failed one throws before this line and keeps the flag.
  _pin = false;
}

ResidentCredential::ResidentCredential(const fido2::cbor::Value& credential, const fido2::cbor::Value& rp) {
  using fido2::cbor::Value;
  using CM = fido2::CredentialManagement;
  const Value* id = credential.find(Value(CM::RESULT::CREDENTIAL_ID));
  if (id == nullptr || !id->is_map() || !id->find(Value("id")) || !id->at(Value("id")).is_bytes() ||
      !id->find(Value("type")) || !id->at(Value("type")).is_text()) {
    throw fido2::MalformedAnswer(_("Malformed answer: no credential descriptor"));
  }
  // The whole map is kept, not just id and type, so any further entry takes part when descriptors
  // are compared for deletion.
  credential_id_ = *id;
  const Value* rp_entity = rp.find(Value(CM::RESULT::RP));
  const Value* rp_id = rp_entity && rp_entity->is_map() ? rp_entity->find(Value("id")) : nullptr;
  if (rp_id == nullptr || !rp_id->is_text()) throw fido2::MalformedAnswer(_("Malformed answer: no relying party ID"));
  rp_id_ = rp_id->as_text();
  // A missing user entity is accepted here; only user_name() fails for it, so such a credential
  // can still be walked and deleted.
  if (const Value* user = credential.find(Value(CM::RESULT::USER))) user_ = *user;
}

std::string ResidentCredential::user_name() const {
  const fido2::cbor::Value* name = user_ && user_->is_map() ? user_->find(fido2::cbor::Value("name")) : nullptr;
  if (name == nullptr || !name->is_text()) throw Failure(_("The credential has no user name"));
  return name->as_text();
}

void Fido2Controller::get_resident_credentials(std::string_view pin,
                                               const std::function<void(const ResidentCredential&)>& visit) {
  fido2::CredentialManagement cm(*ctap_, pin_->protocol_ptr(), pin_->get_pin_token(pin));
  walk_credentials(cm, visit);
}

void Fido2Controller::walk_credentials(fido2::CredentialManagement& cm,
                                       const std::function<void(const ResidentCredential&)>& visit) {
  using fido2::cbor::Value;
  using CM = fido2::CredentialManagement;
  for (const Value& rp : cm.enumerate_rps()) {
    const Value* hash = rp.find(Value(CM::RESULT::RP_ID_HASH));
    // Ends the walk midway: visit has already seen the credentials of earlier relying parties, and
    // during a deletion their matches are already gone.
    if (hash == nullptr || !hash->is_bytes()) throw fido2::MalformedAnswer(_("Malformed answer: no RP ID hash"));
    for (const Value& credential : cm.enumerate_creds(hash->as_bytes())) visit(ResidentCredential(credential, rp));
  }
}

void Fido2Controller::delete_resident_credential(const fido2::cbor::Value& credential_id, std::string_view pin) {
  // One token for the walk and the deletes: a key hands out a new token on every request for
  // one, and the older one stops working.
  fido2::CredentialManagement cm(*ctap_, pin_->protocol_ptr(), pin_->get_pin_token(pin));
  walk_credentials(cm, [&](const ResidentCredential& c) {
    if (c.credential_id() == credential_id) cm.delete_cred(credential_id);
  });
}

void Fido2Controller::forget_pin_token() {
  if (_pin_token) {
    // Overwritten before the release, because freeing memory does not erase the token's bytes.
    wipe(_pin_token->data(), _pin_token->size());
    _pin_token.reset();
  }
}

std::unique_ptr<fido2::FPBioEnrollment> Fido2Controller::bio_with_pin(std::optional<std::string_view> pin) {
  // Done first, so that a throw further down leaves no token from an earlier request for
  // enrollment_next() to pick up.
  forget_pin_token();
  // A key without fingerprint support is told apart before a token is asked for (the key would
  // refuse the token's permission with a bare status).
  if (!fido2::BioEnrollment::is_supported(ctap_->info())) throw Failure(_("Authenticator does not support BioEnroll"));
  ctap_->bio_enrollment_cmd();
  if (!pin) return std::make_unique<fido2::FPBioEnrollment>(*ctap_);
  fido2::ClientPin client_pin(*ctap_);
  _pin_token = client_pin.get_pin_token(*pin, fido2::ClientPin::PERMISSION::BIO_ENROLL);
  return std::make_unique<fido2::FPBioEnrollment>(*ctap_, client_pin.protocol_ptr(), _pin_token);
}

fido2::TemplateList Fido2Controller::enumerate(std::optional<std::string_view> pin) {
  return bio_with_pin(pin)->enumerate_enrollments();
}

std::tuple<fido2::Bytes, std::uint64_t, std::uint64_t> Fido2Controller::enrollment_begin(
    std::optional<std::string_view> pin) {
  // A missing PIN is only logged here; the request still goes ahead.
  if (!ctap_->info().option("clientPin").value_or(false))
    VQ_Logger::d("enrollment_begin", "Error: PIN not set for the device!");
  return bio_with_pin(pin)->enroll_begin();
}

// Continues what enrollment_begin() started, without asking for the PIN again: the kept token is
// paired with the protocol of a new ClientPin over the same ctap_. Without a kept token the
// request goes out unauthenticated.
std::pair<std::uint64_t, std::uint64_t> Fido2Controller::enrollment_next(const fido2::Bytes& template_id) {
  if (!_pin_token) return fido2::FPBioEnrollment(*ctap_).enroll_capture_next(template_id);
  fido2::ClientPin client_pin(*ctap_);
  return fido2::FPBioEnrollment(*ctap_, client_pin.protocol_ptr(), _pin_token).enroll_capture_next(template_id);
}

void Fido2Controller::removeenrollment(const fido2::Bytes& template_id, std::optional<std::string_view> pin,
                                       bool auth) {
  if (!ctap_->info().option("clientPin").value_or(false))
    VQ_Logger::d("removeenrollment", "Error: PIN not set for the device!");
  bio_with_pin(pin)->remove_enrollment(template_id, auth);
}

// Sent without the kept token, which stays in place until the next bio_with_pin() or close().
void Fido2Controller::cancel_enrollment() {
  fido2::FPBioEnrollment bio(*ctap_);
  bio.enroll().cancel();
}

void Fido2Controller::verify_enrollment(const std::optional<fido2::cbor::Value>& sub_command) {
  fido2::FPBioEnrollment bio(*ctap_);
  // After a failed check the maker's key wants enroll-retry before the next one; its success
  // still leaves the check failed (code 0).
  auto retry_then_fail = [&bio] {
    // If the retry itself throws, that error goes out in place of code 0.
    bio.enroll_retry();
    throw fido2::CtapError(0);
  };
  if (!sub_command) {
    try {
      bio.enroll_verify();
    } catch (const console::Interrupted&) {
      throw;
    } catch (...) {
      retry_then_fail();
    }
    return;
  }
  try {
    ctap_->send_cbor(CMD_VENDOR_VERIFY, *sub_command);
  } catch (const fido2::CtapError& e) {
    // This status ends the check normally, just as a successful answer does.
    if (e.code() == fido2::ERR::PIN_AUTH_INVALID) return;
    const auto [uv_retries, power_cycle] = pin_->get_uv_retries();
    (void)power_cycle;
    // The code carries a count here, not a CTAP status: with 3 verification attempts left the
    // caller gets CtapError(3).
    throw fido2::CtapError(static_cast<long long>(uv_retries));
  } catch (const console::Interrupted&) {
    throw;
  } catch (...) {
    retry_then_fail();
  }
}

// The token is wiped first, so it is gone even if closing the device throws. The destructor calls
// this again after an explicit close, so the device's close() can be reached twice.
void Fido2Controller::close() {
  forget_pin_token();
  if (dev_) dev_->close();
}

bool Fido2Controller::answers() {
  static constexpr std::uint8_t PING = static_cast<std::uint8_t>(fido2::hid::CTAPHID::PING);
  static constexpr std::uint8_t HELLO[] = {'p', 'i', 'n', 'g'};
  try {
    // Sent through the wrapper, so a transport failure has already dropped this controller from
    // the cache when false is returned. A wrong echo also gives false, but leaves the cache alone.
    return watched_->call(PING, HELLO, nullptr, {}) == fido2::Bytes(std::begin(HELLO), std::end(HELLO));
  } catch (const fido2::CtapError& e) {
    // A refusal: the key is there, unless it no longer knows this controller's channel.
    return !(e.code() == fido2::ERR::INVALID_CHANNEL);
  } catch (const console::Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    VQ_Logger::d("Fido2Controller", std::string("The kept controller does not answer: ") + e.what());
    return false;
  }
}

bool kept_controller_gone() {
  auto [command, device] = get_global_device();
  auto* kept = dynamic_cast<Fido2Controller*>(device.get());
  // The checks run left to right: the ping is sent only when the cache really holds a fido
  // controller.
  if (command != "fido" || kept == nullptr || kept->answers()) return false;
  set_global_device("", nullptr);  // also when the key answered, but wrongly
  return true;
}

std::shared_ptr<Device> open_fido_controller() {
  // Only devices that could be opened are counted: with two supported keys attached and one
  // failing to open, the other is used and no MSG_MULTIPLE_KEYS is raised.
  auto devices = m_fido_obj().find();
  if (devices.empty()) throw Failure(MSG_NO_KEY);
  if (devices.size() > 1) throw Failure(MSG_MULTIPLE_KEYS);
  return std::make_shared<Fido2Controller>(std::move(devices.front()));
}

}  // namespace varkel
