#pragma once
// The PIV application's operations behind the `piv` commands: each exchanges its APDUs over a
// device with the PIV applet selected and returns the line's record. A failure raises Failure
// with the user's message (the command turns it into {'SW': '80900000', 'INFO': message});
// where an operation has a fallback message, an empty failure message is replaced by it.
//
// Operations that produce a file return its bytes with the record; the command writes them
// only when the operation succeeded.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "base/value.hpp"
#include "channel/device.hpp"
#include "piv/files.hpp"
#include "piv/piv.hpp"

namespace varkel::piv {

// What authenticates a management operation: the PIN and the management key (an absent or
// empty key is an empty key, refused by its length check).
struct Auth {
  std::optional<std::string> pin;
  SecretBytes management_key;
};

// A record and, on success, the bytes of the file the command writes.
struct Output {
  Record record;
  std::optional<Bytes> file;
};

// "result [97, 17, ...], sw...36864": the SELECT answer as decimal bytes and the status word in
// decimal. Not a record.
std::string select(ApduDevice& dev);

// Blocks PIN and PUK with up to 5 wrong VERIFYs each (8 distinct random digits), then RESET;
// the record of RESET's status.
Record reset(ApduDevice& dev);

// Length checks come first, before anything is sent: ERR_CUSTOMER "Current PIN must be between
// 6 and 8 characters long." / "New PIN must be ..."; then CHANGE REFERENCE of the PIN.
Record change_pin(ApduDevice& dev, const std::string& pin, const std::string& new_pin);
// The same for the PUK, with {'SW': '6700', 'INFO': 'Current PUK must be between 6 and 8
// characters long.'} and the "New PUK" record.
Record change_puk(ApduDevice& dev, const std::string& puk, const std::string& new_puk);
// The length checks of change_pin / change_puk alone: the refusing record, or nothing.
std::optional<Record> check_pin_change(const std::string& pin, const std::string& new_pin);
std::optional<Record> check_puk_change(const std::string& puk, const std::string& new_puk);

// Authentication (false: "Authenticate management key failed"), the new key's length
// ({'SW': '6700', 'INFO': 'Management key must be exactly 24 bytes long, was: N'}), SET MGMKEY.
Record change_management_key(ApduDevice& dev, const Auth& auth, const SecretBytes& new_key);

// Authentication (false: "PIV PIN verification failed"), generation on the key, the public key
// as SubjectPublicKeyInfo in the format. Fallback "Generated key failed.".
Output generate_key(ApduDevice& dev, const Auth& auth, std::uint8_t slot, ALGO algorithm, PIN_POLICY pin_policy,
                    BIO_POLICY bio_policy, Format format);

// A certificate or key file, read before the device is opened so that no card transaction
// waits on its decryption: what it holds, or nothing when it could not be read (a wrong password,
// damaged data), which the import reports as "Wrong password." after its authentication. A file
// refused for the work it asks for (FileRefused) is not caught: the line ends with that failure
// before the device is asked for.
struct CertificateFile {
  std::vector<ossl::X509Cert> certificates;  // empty: not read
};
struct KeyFile {
  ossl::Pkey key;  // nullptr: not read
};
CertificateFile read_certificate_file(std::span<const std::uint8_t> file, const std::optional<std::string>& password);
KeyFile read_key_file(std::span<const std::uint8_t> file, const std::optional<std::string>& password);

// Authentication (false: "Authenticate failed"), the file's certificates (not read: "Wrong
// password."), the first leaf of a chain, stored in the slot. Fallback "Import certificate
// failed.".
Record import_certificate(ApduDevice& dev, const Auth& auth, std::uint8_t slot, const CertificateFile& file);

// Authentication (false: {'SW': '6982', 'INFO': 'Authenticate  failed'}), the file's private key
// (not read: {'SW': '6982', 'INFO': 'Wrong password.'}), IMPORT KEY with the policies. Fallback
// "Import key failed.".
Record import_key(ApduDevice& dev, const Auth& auth, std::uint8_t slot, PIN_POLICY pin_policy, BIO_POLICY bio_policy,
                  const KeyFile& file);

// The slot's certificate in the format (no PIN needed).
Output export_certificate(ApduDevice& dev, std::uint8_t slot, Format format);

// Authentication (false: "Authenticate management key failed"), then empty data in the slot's
// object.
Record delete_certificate(ApduDevice& dev, const Auth& auth, std::uint8_t slot);

// Authentication (false: "Authenticate management key failed"), the PEM public key, a
// self-signed certificate from `now` for valid_days days, stored in the slot.
Record generate_certificate(ApduDevice& dev, const Auth& auth, std::uint8_t slot,
                            std::span<const std::uint8_t> public_key_file, const std::string& subject,
                            std::int64_t valid_days, std::time_t now);

// The PEM public key, a request signed on the key, as PEM.
Output generate_csr(ApduDevice& dev, const std::optional<std::string>& pin, std::uint8_t slot,
                    std::span<const std::uint8_t> public_key_file, const std::string& subject);

// {'SW': '9000', 'DATA': [{'ISSUER': cn, 'SBJECT': cn, 'VALIDITY': 'YYYY.MM.DD-YYYY.MM.DD'}]}.
Record read_object(ApduDevice& dev, std::uint8_t slot);

// SELECT, then 00 FD 00 84 00: {'SW': '9000', 'INFO': '0' or '1'}.
Record has_fingerprint(ApduDevice& dev);

// 00 ED 00 slot 03 BC 01 policy. A missing policy: Failure "Bio policy is required.".
Record set_biopolicy(ApduDevice& dev, std::uint8_t slot, std::optional<BIO_POLICY> policy);

// 00 EB 00 t 00.
Record set_cachedtime(ApduDevice& dev, std::uint8_t time);

}  // namespace varkel::piv
