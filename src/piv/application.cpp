#include "piv/application.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/failure.hpp"
#include "base/sw.hpp"
#include "channel/definition.hpp"
#include "channel/probes.hpp"
#include "channel/tlv.hpp"
#include "piv/certificates.hpp"

namespace varkel::piv {

namespace {

constexpr int kBlockingTries = 5;
constexpr const char* kManagementAuthFailed = "Authenticate management key failed";

Record success() { return SW::get_info(SW::OK); }
Record customer(const std::string& message) { return SW::with_info(SW::ERR_CUSTOMER, Value(message)); }

// Runs an operation; a failure without a message gets the operation's own.
template <class F>
auto with_fallback(const char* fallback, F&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const Failure& e) {
    if (*e.what() == '\0') throw Failure(fallback);
    throw;
  }
}

// A random uniform value below bound, from the secure generator.
unsigned random_below(unsigned bound) {
  const unsigned limit = std::numeric_limits<std::uint32_t>::max() - std::numeric_limits<std::uint32_t>::max() % bound;
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw Failure("No random bytes for the PIN.");
    const std::uint32_t v = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    if (v < limit) return v % bound;
  }
}

// Eight distinct decimal digits in random order.
std::string random_digits() {
  std::string digits = "0123456789";
  for (unsigned i = 0; i < 8; ++i) std::swap(digits[i], digits[i + random_below(10 - i)]);
  digits.resize(8);
  return digits;
}

// Wrong VERIFYs against a reference until it is blocked (or the tries are spent).
void block(Piv& piv, std::uint8_t reference) {
  for (int i = 0; i < kBlockingTries; ++i) {
    const SecretBytes packed = pack_pin(random_digits());
    if (piv.send_cmd(INS::VERIFY, 0x00, reference, packed.span()).sw == SW::VERIFY_FAIL_NO_RETRY) return;
  }
}

Record change_reference(ApduDevice& dev, std::uint8_t reference, const std::string& current, const std::string& next) {
  SecretBytes data = pack_pin(current);
  data.append(pack_pin(next).span());
  Piv piv(dev);
  return SW::get_info(piv.send_cmd(INS::CHANGE_REFERENCE, 0x00, reference, data.span()).sw);
}

// The first commonName of a name, or the text None.
std::string common_name(const X509_NAME* name) {
  const int index = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
  if (index < 0) return "None";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) return "None";
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::string date(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) throw Failure("The certificate's validity cannot be read.");
  return fmt::format("{:04d}.{:02d}.{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

std::string select(ApduDevice& dev) {
  const ApduResponse r = dev.sendApdu(probes::select_apdu(AID_PIV));
  std::string list;
  for (std::uint8_t b : r.data) list += (list.empty() ? "" : ", ") + std::to_string(b);
  return "result [" + list + "], sw..." + std::to_string(r.sw);
}

Record reset(ApduDevice& dev) {
  Piv piv(dev);
  block(piv, PIN);
  block(piv, PUK);
  return SW::get_info(piv.send_cmd(INS::RESET).sw);
}

std::optional<Record> check_pin_change(const std::string& pin, const std::string& new_pin) {
  if (!valid_pin_length(pin)) return customer("Current PIN must be between 6 and 8 characters long.");
  if (!valid_pin_length(new_pin)) return customer("New PIN must be between 6 and 8 characters long.");
  return std::nullopt;
}

std::optional<Record> check_puk_change(const std::string& puk, const std::string& new_puk) {
  if (!valid_pin_length(puk))
    return SW::with_info(SW::WRONG_LENGTH, Value("Current PUK must be between 6 and 8 characters long."));
  if (!valid_pin_length(new_puk))
    return SW::with_info(SW::WRONG_LENGTH, Value("New PUK must be between 6 and 8 characters long."));
  return std::nullopt;
}

Record change_pin(ApduDevice& dev, const std::string& pin, const std::string& new_pin) {
  if (auto refused = check_pin_change(pin, new_pin)) return std::move(*refused);
  return change_reference(dev, PIN, pin, new_pin);
}

Record change_puk(ApduDevice& dev, const std::string& puk, const std::string& new_puk) {
  if (auto refused = check_puk_change(puk, new_puk)) return std::move(*refused);
  return change_reference(dev, PUK, puk, new_puk);
}

Record change_management_key(ApduDevice& dev, const Auth& auth, const SecretBytes& new_key) {
  Piv piv(dev);
  if (!piv.ensure_authenticated(auth.pin, auth.management_key.span())) return customer(kManagementAuthFailed);
  if (new_key.size() != 24)
    return SW::with_info(SW::WRONG_LENGTH,
                         Value(fmt::format("Management key must be exactly 24 bytes long, was: {}", new_key.size())));
  SecretBytes data(Bytes{static_cast<std::uint8_t>(ALGO::TDES), SLOT::CARD_MANAGEMENT, 0x18});
  data.append(new_key.span());
  return SW::get_info(piv.send_cmd(INS::SET_MGMKEY, 0xFF, 0xFF, data.span()).sw);
}

Output generate_key(ApduDevice& dev, const Auth& auth, std::uint8_t slot, ALGO algorithm, PIN_POLICY pin_policy,
                    BIO_POLICY bio_policy, Format format) {
  return with_fallback("Generated key failed.", [&]() -> Output {
    Piv piv(dev);
    if (!piv.ensure_authenticated(auth.pin, auth.management_key.span()))
      return {customer("PIV PIN verification failed"), std::nullopt};
    const ossl::Pkey key = piv.generate_key(slot, algorithm, pin_policy, bio_policy);
    if (!key) throw Failure("A TDES key has no public key to write.");
    return {success(), encode_public_key(key.get(), format)};
  });
}

namespace {
// What `parse` reads, or nothing when the file could not be read; a refused file stays refused.
template <typename File, typename Parse>
File read_file(const Parse& parse) {
  try {
    return {parse()};
  } catch (const FileRefused&) {
    throw;
  } catch (const std::exception&) {
    return {};
  }
}
}  // namespace

CertificateFile read_certificate_file(std::span<const std::uint8_t> file, const std::optional<std::string>& password) {
  return read_file<CertificateFile>([&] { return parse_certificates(file, password); });
}

KeyFile read_key_file(std::span<const std::uint8_t> file, const std::optional<std::string>& password) {
  return read_file<KeyFile>([&] { return parse_private_key(file, password); });
}

Record import_certificate(ApduDevice& dev, const Auth& auth, std::uint8_t slot, const CertificateFile& file) {
  return with_fallback("Import certificate failed.", [&]() -> Record {
    Piv piv(dev);
    if (!piv.ensure_authenticated(auth.pin, auth.management_key.span())) return customer("Authenticate failed");
    const std::vector<ossl::X509Cert>& certificates = file.certificates;
    if (certificates.empty()) return customer("Wrong password.");
    const X509* certificate = certificates.front().get();
    if (certificates.size() > 1) {
      const std::vector<X509*> leaves = get_leaf_certificates(certificates);
      if (leaves.empty()) throw Failure("The file holds no leaf certificate.");
      certificate = leaves.front();
    }
    import_certificate(piv, slot, certificate);
    return success();
  });
}

Record import_key(ApduDevice& dev, const Auth& auth, std::uint8_t slot, PIN_POLICY pin_policy, BIO_POLICY bio_policy,
                  const KeyFile& file) {
  return with_fallback("Import key failed.", [&]() -> Record {
    Piv piv(dev);
    if (!piv.ensure_authenticated(auth.pin, auth.management_key.span()))
      return SW::with_info(SW::SECURITY_CONDITION_NOT_SATISFIED, Value("Authenticate  failed"));
    if (file.key == nullptr) return SW::with_info(SW::SECURITY_CONDITION_NOT_SATISFIED, Value("Wrong password."));
    piv.put_private_key(slot, file.key.get(), pin_policy, bio_policy);
    return success();
  });
}

Output export_certificate(ApduDevice& dev, std::uint8_t slot, Format format) {
  Piv piv(dev);
  const ossl::X509Cert certificate = read_certificate(piv, slot);
  return {success(), encode_certificate(certificate.get(), format)};
}

Record delete_certificate(ApduDevice& dev, const Auth& auth, std::uint8_t slot) {
  Piv piv(dev);
  if (!piv.ensure_authenticated(auth.pin, auth.management_key.span())) return customer(kManagementAuthFailed);
  piv.put_data(object_from_slot(slot), {});
  return success();
}

Record generate_certificate(ApduDevice& dev, const Auth& auth, std::uint8_t slot,
                            std::span<const std::uint8_t> public_key_file, const std::string& subject,
                            std::int64_t valid_days, std::time_t now) {
  Piv piv(dev);
  if (!piv.ensure_authenticated(auth.pin, auth.management_key.span())) return customer(kManagementAuthFailed);
  const ossl::Pkey public_key = read_pem_public_key(public_key_file);
  // The end of the validity must be a date a certificate can hold (years 1 to 9999).
  constexpr std::int64_t kFirstSecond = -62135596800;  // 0001-01-01 00:00:00 UTC
  constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31 23:59:59 UTC
  constexpr std::int64_t kDay = 86400;
  const std::int64_t from = static_cast<std::int64_t>(now);
  if (valid_days > (kLastSecond - from) / kDay || valid_days < (kFirstSecond - from) / kDay)
    throw Failure("date value out of range");
  const std::time_t to = static_cast<std::time_t>(from + valid_days * kDay);
  generate_self_signed_certificate(piv, slot, auth.pin, public_key.get(), subject, now, to);
  return success();
}

Output generate_csr(ApduDevice& dev, const std::optional<std::string>& pin, std::uint8_t slot,
                    std::span<const std::uint8_t> public_key_file, const std::string& subject) {
  Piv piv(dev);
  const ossl::Pkey public_key = read_pem_public_key(public_key_file);
  const ossl::X509Req request = generate_certificate_signing_request(piv, slot, pin, public_key.get(), subject);
  return {success(), encode_request_pem(request.get())};
}

Record read_object(ApduDevice& dev, std::uint8_t slot) {
  Piv piv(dev);
  const std::uint32_t object = object_from_slot(slot);
  Bytes id;
  for (int shift = 16; shift >= 0; shift -= 8)
    if (const auto b = static_cast<std::uint8_t>(object >> shift); b != 0 || !id.empty() || shift == 0) id.push_back(b);
  const ApduResponse answer = piv.send_cmd(INS::GET_DATA, 0x3F, 0xFF, Tlv(TAG::OBJ_ID, id).bytes());
  if (answer.data.empty()) throw Failure("Failed to export certificate data!");
  const ossl::X509Cert certificate = read_certificate(slot, answer);
  Record entry{{"ISSUER", Value(common_name(X509_get_issuer_name(certificate.get())))},
               {"SBJECT", Value(common_name(X509_get_subject_name(certificate.get())))},
               {"VALIDITY", Value(date(X509_get0_notBefore(certificate.get())) + "-" +
                                  date(X509_get0_notAfter(certificate.get())))}};
  Record record = SW::get_info(answer.sw);
  record.set(RES_DATA, Value(List{Value(std::move(entry))}));
  return record;
}

Record has_fingerprint(ApduDevice& dev) {
  const ApduResponse selected = dev.sendApdu(probes::select_apdu(AID_PIV));
  if (selected.sw != SW::OK) return SW::get_info(selected.sw);
  Piv piv(dev);
  const ApduResponse r = piv.send_cmd(INS_HAS_FINGERPRINT, 0x00, 0x84);
  if (r.sw != SW::OK) return SW::get_info(r.sw);
  if (r.data.empty()) return customer("The key did not say whether fingerprints are enrolled.");
  return SW::with_info(SW::OK, Value(std::to_string(r.data[0])));
}

Record set_biopolicy(ApduDevice& dev, std::uint8_t slot, std::optional<BIO_POLICY> policy) {
  if (!policy) throw Failure("Bio policy is required.");
  const std::uint8_t value = static_cast<std::uint8_t>(*policy);
  Piv piv(dev);
  return SW::get_info(
      piv.send_cmd(INS::SET_BIOPOLICY, 0x00, slot, Tlv(TAG::BIO_POLICY, std::span(&value, 1)).bytes()).sw);
}

Record set_cachedtime(ApduDevice& dev, std::uint8_t time) {
  Piv piv(dev);
  return SW::get_info(piv.send_cmd(INS::SET_CACHEDTIME, 0x00, time).sw);
}

}  // namespace varkel::piv
