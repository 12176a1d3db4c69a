#pragma once
// The FIDO side of the program: VQ_FIDO finds the attached keys' FIDO HID interfaces, and
// Fido2Controller wraps one of them with the CTAP2 client for the `fido` commands.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "channel/device.hpp"
#include "commands/command.hpp"
#include "fido2/ctap.hpp"
#include "fido2/ctap2/base.hpp"
#include "fido2/ctap2/bio.hpp"
#include "fido2/ctap2/credman.hpp"
#include "fido2/ctap2/pin.hpp"
#include "fido2/hid/device.hpp"

namespace varkel {

class VQ_FIDO {
 public:
  // The opened FIDO HID devices of supported keys, in enumeration order. Devices of other
  // vendors and products are never opened (their descriptor tells); a supported one that cannot
  // be opened or initialised is skipped (and logged), never ending the search.
  std::vector<std::unique_ptr<fido2::hid::CtapHidDevice>> find();
};

// The process-wide finder (device identification uses it).
VQ_FIDO& m_fido_obj();

// One resident credential: a view over a credential-management credential answer and the
// answer of its relying party.
class ResidentCredential {
 public:
  ResidentCredential(const fido2::cbor::Value& credential, const fido2::cbor::Value& rp);
  // The credential descriptor map {"id": bytes, "type": text}.
  const fido2::cbor::Value& credential_id() const { return credential_id_; }
  const std::string& rp_id() const { return rp_id_; }
  // The user entity's "name"; fails when the key stored none.
  std::string user_name() const;

 private:
  fido2::cbor::Value credential_id_;
  std::string rp_id_;
  std::optional<fido2::cbor::Value> user_;
};

class Fido2Controller : public Device {
 public:
  // Binds to an open device: Ctap2 (capability check and getInfo), ClientPin (support
  // check and protocol choice), then getInfo once more for `info`.
  explicit Fido2Controller(std::unique_ptr<fido2::hid::CtapHidDevice> dev);
  // The same over any CTAP device with the given CTAPHID capability flags.
  Fido2Controller(std::unique_ptr<fido2::CtapDevice> dev, std::uint8_t capabilities);
  ~Fido2Controller() override;

  const fido2::Info& info() const { return _info; }
  bool has_pin() const { return _pin; }

  fido2::ClientPin::Retries get_pin_retries();
  // PINs are taken as views of the caller's (wiped) text: no copy of one is made here.
  void set_pin(std::string_view pin);
  void change_pin(std::string_view old_pin, std::string_view new_pin);
  // authenticatorReset; touch_callback runs on a timer thread when the key has not
  // answered within 0.5 s (it waits for a touch). The callback must not use the device.
  void reset(const std::function<void()>& touch_callback = {});

  // Walks the resident credentials (relying parties in the key's order, the credentials of each
  // in the key's order) with a token got with the PIN; visit sees each one.
  void get_resident_credentials(std::string_view pin, const std::function<void(const ResidentCredential&)>& visit);
  // Deletes every stored credential whose descriptor equals credential_id ({"id", "type"});
  // none matching is no error.
  void delete_resident_credential(const fido2::cbor::Value& credential_id, std::string_view pin);

  // Fingerprint templates. With a PIN the requests are authenticated with a token that has the
  // bio-enrollment permission, which the controller keeps for enrollment_next.
  fido2::TemplateList enumerate(std::optional<std::string_view> pin = std::nullopt);
  std::tuple<fido2::Bytes, std::uint64_t, std::uint64_t> enrollment_begin(std::optional<std::string_view> pin);
  std::pair<std::uint64_t, std::uint64_t> enrollment_next(const fido2::Bytes& template_id);
  void removeenrollment(const fido2::Bytes& template_id, std::optional<std::string_view> pin, bool auth);
  void cancel_enrollment();
  // The maker's fingerprint check: without sub_command the enroll-verify sub-command (with
  // enroll-retry on failure); with it, that map sent as the maker's command 0x48.
  void verify_enrollment(const std::optional<fido2::cbor::Value>& sub_command);

  void close() override;

  // Whether the key still answers this controller's channel (a CTAPHID PING, which changes
  // nothing on the key). Interrupted by Ctrl-C as any exchange is.
  bool answers();

  // The device every exchange goes through: a transport failure (the key gone, or no longer
  // answering on the channel) drops this controller from the opener's cache, so that no later
  // line reuses it, and the key gone is reported as the opener reports a missing key (never
  // with the system's name for the device).
  fido2::CtapDevice& dev() { return *watched_; }
  fido2::Ctap2& ctap() { return *ctap_; }
  fido2::ClientPin& pin() { return *pin_; }

  static constexpr std::chrono::milliseconds TOUCH_PROMPT_DELAY{500};
  // The maker's fingerprint verification command.
  static constexpr std::uint8_t CMD_VENDOR_VERIFY = 0x48;

 private:
  void bind(std::uint8_t capabilities);
  // A fingerprint client: with a PIN, a fresh token with the bio-enrollment permission (kept in
  // _pin_token); without, an unauthenticated one and no kept token.
  std::unique_ptr<fido2::FPBioEnrollment> bio_with_pin(std::optional<std::string_view> pin);
  void forget_pin_token();
  void walk_credentials(fido2::CredentialManagement& cm, const std::function<void(const ResidentCredential&)>& visit);

  class Watched;
  // Made at once in both constructors, ahead of everything built over it.
  void watch();

  std::unique_ptr<fido2::CtapDevice> dev_;
  std::unique_ptr<fido2::CtapDevice> watched_;
  std::unique_ptr<fido2::Ctap2> ctap_;
  std::unique_ptr<fido2::ClientPin> pin_;
  fido2::Info _info;
  bool _pin = false;
  std::optional<fido2::Bytes> _pin_token;
};

// The FIDO branch of the device opener: a controller on the one supported key. Raises the
// opener's "No security key..." / "Multiple security keys..." failures.
std::shared_ptr<Device> open_fido_controller();

// A controller kept in the opener's cache from an earlier line (an enrollment in progress keeps
// it) whose key no longer answers it, say after the key was pulled out and plugged in again:
// it is dropped from the cache and true is returned, so that the line opens the key afresh
// (what the controller held, the enrollment's token, went with the key). False when none is
// kept or it answers.
bool kept_controller_gone();

}  // namespace varkel
