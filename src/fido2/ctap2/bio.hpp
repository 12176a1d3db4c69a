#pragma once
// authenticatorBioEnrollment for fingerprint keys: the modality, enrolling a template sample
// by sample, listing, renaming and removing templates, and the maker's enroll-verify and
// enroll-retry sub-commands.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/failure.hpp"
#include "fido2/cbor.hpp"
#include "fido2/ctap.hpp"
#include "fido2/ctap2/base.hpp"
#include "fido2/ctap2/pin.hpp"

namespace varkel::fido2 {

class FPEnrollmentContext;

class BioEnrollment {
 public:
  struct RESULT {
    static constexpr std::int64_t MODALITY = 1;
    static constexpr std::int64_t FINGERPRINT_KIND = 2;
    static constexpr std::int64_t MAX_SAMPLES_REQUIRED = 3;
    static constexpr std::int64_t TEMPLATE_ID = 4;
    static constexpr std::int64_t LAST_SAMPLE_STATUS = 5;
    static constexpr std::int64_t REMAINING_SAMPLES = 6;
    static constexpr std::int64_t TEMPLATE_INFOS = 7;
  };
  struct TEMPLATE_INFO {
    static constexpr std::int64_t ID = 1;
    static constexpr std::int64_t NAME = 2;
  };
  struct MODALITY {
    static constexpr std::uint64_t FINGERPRINT = 1;
  };

  // True with the option "bioEnroll", or with "FIDO_2_1_PRE" and "credentialMgmtPreview".
  static bool is_supported(const Info& info);

  explicit BioEnrollment(Ctap2& ctap) : ctap_(ctap) {}
  virtual ~BioEnrollment() = default;
  // Asks the key for its modality (a request of its own).
  std::uint64_t get_modality();

 protected:
  Ctap2& ctap_;
};

// The templates of a key: ID -> name, in the key's order.
using TemplateList = std::vector<std::pair<Bytes, std::string>>;

class FPBioEnrollment : public BioEnrollment {
 public:
  struct CMD {
    static constexpr std::uint64_t ENROLL_BEGIN = 0x01;
    static constexpr std::uint64_t ENROLL_CAPTURE_NEXT = 0x02;
    static constexpr std::uint64_t ENROLL_CANCEL = 0x03;
    static constexpr std::uint64_t ENUMERATE_ENROLLMENTS = 0x04;
    static constexpr std::uint64_t SET_NAME = 0x05;
    static constexpr std::uint64_t REMOVE_ENROLLMENT = 0x06;
    static constexpr std::uint64_t GET_SENSOR_INFO = 0x07;
    static constexpr std::uint64_t ENROLL_VERIFY = 0x08;  // the maker's
    static constexpr std::uint64_t ENROLL_RETRY = 0x09;   // the maker's
  };
  struct PARAM {
    static constexpr std::int64_t TEMPLATE_ID = 1;
    static constexpr std::int64_t TEMPLATE_NAME = 2;
    static constexpr std::int64_t TIMEOUT_MS = 3;
  };
  // Last sample status.
  enum class FEEDBACK : std::uint8_t {
    FP_GOOD = 0,
    FP_TOO_HIGH = 1,
    FP_TOO_LOW = 2,
    FP_TOO_LEFT = 3,
    FP_TOO_RIGHT = 4,
    FP_TOO_FAST = 5,
    FP_TOO_SLOW = 6,
    FP_POOR_QUALITY = 7,
    FP_TOO_SKEWED = 8,
    FP_TOO_SHORT = 9,
    FP_MERGE_FAILURE = 10,
    FP_EXISTS = 11,
    FP_DATABASE_FULL = 12,
    NO_USER_ACTIVITY = 13,
    NO_UP_TRANSITION = 14,
  };
  // "0x%02X - NAME" ("0x%02X - UNKNOWN" outside the table).
  static std::string feedback_text(std::uint64_t status);
  // The begin request's timeout, whatever the caller asks for.
  static constexpr std::uint64_t BEGIN_TIMEOUT_MS = 5000;

  // Checks support and asks the key for its modality. Without a protocol (or token) no request
  // carries a pinUvAuthParam.
  explicit FPBioEnrollment(Ctap2& ctap, std::shared_ptr<const PinProtocolV1> pin_uv_protocol = nullptr,
                           std::optional<Bytes> pin_uv_token = std::nullopt);
  ~FPBioEnrollment() override;

  std::uint64_t modality() const { return modality_; }

  cbor::Value get_fingerprint_sensor_info();
  // (template ID, last sample status, remaining samples).
  std::tuple<Bytes, std::uint64_t, std::uint64_t> enroll_begin(std::optional<std::uint64_t> timeout = std::nullopt,
                                                               const CancelEvent* event = nullptr,
                                                               const KeepaliveCallback& on_keepalive = {});
  // (last sample status, remaining samples).
  std::pair<std::uint64_t, std::uint64_t> enroll_capture_next(const Bytes& template_id,
                                                              std::optional<std::uint64_t> timeout = std::nullopt,
                                                              const CancelEvent* event = nullptr,
                                                              const KeepaliveCallback& on_keepalive = {});
  void enroll_cancel();
  // A context for a new enrollment (nothing sent yet).
  FPEnrollmentContext enroll(std::optional<std::uint64_t> timeout = std::nullopt);
  void enroll_verify();
  void enroll_retry();
  TemplateList enumerate_enrollments();
  void set_name(const Bytes& template_id, const std::string& name);
  void remove_enrollment(const Bytes& template_id, bool auth);

  // The request of one sub-command; the pinUvAuthParam covers the modality byte, the
  // sub-command byte and the CBOR of params.
  BioEnrollmentRequest request(std::uint64_t sub_cmd, const std::optional<cbor::Value>& params, bool auth) const;

 private:
  cbor::Value call(std::uint64_t sub_cmd, const std::optional<cbor::Value>& params = std::nullopt, bool auth = false,
                   const CancelEvent* event = nullptr, const KeepaliveCallback& on_keepalive = {});

  std::uint64_t modality_ = 0;
  std::shared_ptr<const PinProtocolV1> protocol_;
  std::optional<Bytes> token_;
};

// One capture that did not give a good sample.
class CaptureError : public Failure {
 public:
  explicit CaptureError(std::uint64_t code);
  std::uint64_t code;
};

// Drives an enrollment sample by sample.
class FPEnrollmentContext {
 public:
  FPEnrollmentContext(FPBioEnrollment& bio, std::optional<std::uint64_t> timeout = std::nullopt)
      : bio_(bio), timeout_(timeout) {}
  // The template ID once the key needs no more samples, else nothing; a bad sample fails with
  // CaptureError.
  std::optional<Bytes> capture(const CancelEvent* event = nullptr, const KeepaliveCallback& on_keepalive = {});
  void cancel();

  std::optional<Bytes> template_id;
  std::optional<std::uint64_t> remaining;

 private:
  FPBioEnrollment& bio_;
  std::optional<std::uint64_t> timeout_;
};

}  // namespace varkel::fido2
