#include "commands/piv.hpp"

#include <cctype>
#include <ctime>

#include "base/console.hpp"
#include "base/secret.hpp"
#include "base/sw.hpp"
#include "channel/apdu.hpp"
#include "piv/application.hpp"

namespace varkel {

namespace {

constexpr const char* kManagementKeyReason = "Management key must be exactly 24 bytes (48 hexadecimal digits) long.";

// A management key is 48 hexadecimal digits, or empty (an empty key, refused later by its
// length check). The reason never repeats the key.
std::optional<std::string> check_management_key(const std::string& v) {
  if (v.empty()) return std::nullopt;
  // Two digits make one byte, so 48 digits give the 24 bytes. The loop below then refuses a text
  // of the right length with a character that is not hexadecimal.
  if (v.size() != 48) return kManagementKeyReason;
  for (char c : v) {
    // isxdigit() is defined only for unsigned char values and EOF; without the cast a negative
    // char would be undefined behaviour.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return kManagementKeyReason;
  }
  return std::nullopt;
}

// An empty optional accepts the slot; otherwise the refused text itself is the reason. slot_of()
// relies on this check having passed.
std::optional<std::string> check_slot(const std::string& v) {
  if (piv::parse_slot(v)) return std::nullopt;
  return v;
}

// Options whose help differs between commands are declared once per text.
const OptionSpec PIN = secret({"-p", "--pin", OptionKind::Text, "PIN code."});
const OptionSpec CURRENT_PIN = secret({"-p", "--pin", OptionKind::Text, "Current PIN code."});
const OptionSpec NEW_PIN = secret({"-n", "--new-pin", OptionKind::Text, "A new PIN."});
const OptionSpec PUK = secret({"-p", "--puk", OptionKind::Text, "Current PUK code."});
const OptionSpec NEW_PUK = secret({"-n", "--new-puk", OptionKind::Text, "A new PUK code."});
// The check is attached to both management key options, which lets management_key() decode the
// text directly.
const OptionSpec MANAGEMENT_KEY = secret({"-k", "--management-key", OptionKind::Text, "Current management key.", false,
                                std::nullopt, std::nullopt, check_management_key});
const OptionSpec NEW_MANAGEMENT_KEY = secret({"-n", "--new-management-key", OptionKind::Text, "A new management key.", false,
                                    std::nullopt, std::nullopt, check_management_key});
// The choices come from the PIV layer, which also turns the chosen name back into a value, so the
// names are kept in one place.
const OptionSpec PIN_POLICY{"", "--pin-policy", OptionKind::Choice, "PIN policy for slot.", false, std::nullopt,
                            UpperCaseChoice(piv::pin_policy_names())};
const OptionSpec BIO_POLICY{"", "--bio-policy", OptionKind::Choice, "Bio policy for slot.", false, std::nullopt,
                            UpperCaseChoice(piv::bio_policy_names())};
const OptionSpec FORMAT{"-f", "--format", OptionKind::Choice, "Encoding format.", false, "PEM",
                        UpperCaseChoice({"PEM", "DER"})};
const OptionSpec ALGORITHM{"-a", "--algorithm", OptionKind::Choice, "Algorithm to use in key generation.", false,
                           "RSA2048", UpperCaseChoice(piv::algorithm_names())};
const OptionSpec CERTIFICATE_PASSWORD = secret({"-w", "--password", OptionKind::Text,
                                      "A password may be needed to decrypt the data."});
const OptionSpec KEY_PASSWORD = secret({"-w", "--password", OptionKind::Text, "Password used to decrypt the private key."});
const OptionSpec CERTIFICATE_SUBJECT{"-s", "--subject", OptionKind::Text,
                                     "Subject common name (CN) for the certificate.", true};
const OptionSpec CSR_SUBJECT{"-s", "--subject", OptionKind::Text,
                             "Subject common name (CN) for the requested certificate.", true};
// The default is a text here; generate_certificate() repeats it as the number 365, so change the
// two together.
const OptionSpec VALID_DAYS{"-d", "--valid-days", OptionKind::Integer, "Number of days until the certificate expires.",
                            false, "365"};
// Has no default: set_cachedtime() refuses a line without it.
const OptionSpec TIME{"-t", "--time", OptionKind::Integer, "Bio cached time. "};

const ArgumentSpec SLOT{"SLOT", ArgumentKind::Text, check_slot};
// Handlers fetch an argument by its spec, so the same displayed name needs one spec for writing
// and one for reading: generate-key writes PUBLIC-KEY, generate-csr reads it.
const ArgumentSpec PUBLIC_KEY_OUT{"PUBLIC-KEY", ArgumentKind::OutputFile};
const ArgumentSpec PUBLIC_KEY_IN{"PUBLIC-KEY", ArgumentKind::InputFile};
const ArgumentSpec CERTIFICATE_IN{"CERTIFICATE", ArgumentKind::InputFile};
const ArgumentSpec CERTIFICATE_OUT{"CERTIFICATE", ArgumentKind::OutputFile};
const ArgumentSpec PRIVATE_KEY_IN{"PRIVATE-KEY", ArgumentKind::InputFile};
const ArgumentSpec CSR_OUT{"CSR", ArgumentKind::OutputFile};

// A secret option's value for the PIV calls, which take it as an optional text: the one copy is
// wiped when the holder goes, at the end of the line's call.
class SecretIfGiven {
 public:
  SecretIfGiven(const Invocation& inv, const OptionSpec& o) {
    // Stays unset when the option is absent, so the PIV call can tell "no password" from an empty
    // one.
    if (inv.has(o)) value_.emplace(inv.secret(o));
  }
  ~SecretIfGiven() {
    // Runs before the member's own destructor frees the text, so the characters are overwritten
    // while the storage still belongs to it.
    if (value_) wipe(*value_);
  }
  // A copy would leave a second text to wipe. Helpers can still return the holder by value,
  // because a returned temporary is built in place without a copy.
  SecretIfGiven(const SecretIfGiven&) = delete;
  SecretIfGiven& operator=(const SecretIfGiven&) = delete;
  // Hands out a reference to the member, so it must not be used after the holder is gone; for a
  // temporary holder that is the end of the statement.
  operator const std::optional<std::string>&() const { return value_; }  // NOLINT: stands for it

 private:
  std::optional<std::string> value_;
};

SecretIfGiven secret_if_given(const Invocation& inv, const OptionSpec& o) { return SecretIfGiven(inv, o); }

// The PIN and management key of a line, wiped when the line's call is done.
struct LineAuth : piv::Auth {
  // Defined further down, after management_key(), which it calls.
  explicit LineAuth(const Invocation& inv);
  ~LineAuth() {
    if (pin) wipe(*pin);
  }
  LineAuth(const LineAuth&) = delete;
  LineAuth& operator=(const LineAuth&) = delete;
};

// Dereferences without a test because check_slot() has already refused every text that
// parse_slot() cannot read.
std::uint8_t slot_of(const Invocation& inv) { return *piv::parse_slot(inv.text(SLOT)); }

// A view and not a copy: `s` must outlive the span. The explicit size keeps zero bytes, which
// binary DER input may contain.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The key was checked while the line was parsed: 48 hexadecimal digits, or empty.
SecretBytes management_key(const Invocation& inv, const OptionSpec& o) { return SecretBytes(from_hex(inv.secret(o))); }

LineAuth::LineAuth(const Invocation& inv) {
  // The PIN is set only when given, so its absence stays visible to the PIV layer; the management
  // key is read in either case.
  if (inv.has(PIN)) pin.emplace(inv.secret(PIN));
  // The namespace is needed: inside the constructor the plain name would find the member
  // management_key and not the function.
  management_key = varkel::management_key(inv, MANAGEMENT_KEY);
}

LineAuth auth_of(const Invocation& inv) { return LineAuth(inv); }

piv::PIN_POLICY pin_policy_of(const Invocation& inv) {
  // An omitted policy becomes DEFAULT. The dereference relies on the option admitting only names
  // from pin_policy_names(); bio_policy_of() works the same way.
  return inv.has(PIN_POLICY) ? *piv::pin_policy_named(inv.text(PIN_POLICY)) : piv::PIN_POLICY::DEFAULT;
}

piv::BIO_POLICY bio_policy_of(const Invocation& inv) {
  return inv.has(BIO_POLICY) ? *piv::bio_policy_named(inv.text(BIO_POLICY)) : piv::BIO_POLICY::DEFAULT;
}

// FORMAT offers PEM and DER and defaults to PEM, so whatever is not DER is PEM.
piv::Format format_of(const Invocation& inv) { return inv.text(FORMAT) == "DER" ? piv::Format::DER : piv::Format::PEM; }

// The file is written only when the operation succeeded, ahead of the record.
void finish(const Invocation& inv, const ArgumentSpec& file, const piv::Output& out) {
  // The size is passed explicitly, so zero bytes in DER data are not taken for an end of text.
  // Without out.file this step is skipped and the record alone is printed.
  if (out.file) inv.write(file, std::string_view(reinterpret_cast<const char*>(out.file->data()), out.file->size()));
  print_record(out.record);
}

// A value the user left out is asked for; inside the shell the answer is always empty. Either is
// a secret, held in a text that is wiped.
SecretText given_or_asked(const Invocation& inv, const OptionSpec& o, const char* question) {
  if (inv.has(o)) return SecretText(inv.secret(o));
  return SecretText(console::prompt(std::string(question) + ": "));
}

SecretText new_value(const Invocation& inv, const OptionSpec& o, const char* question) {
  if (inv.has(o)) return SecretText(inv.secret(o));
  SecretText value(console::prompt(std::string(question) + ": "));
  // A typed value must be entered twice, while one given as an option is taken as it is. An empty
  // answer is not confirmed: in the shell no second question appears and the empty text goes on to
  // the caller's check. The repeated answer lives in a temporary that ends with this condition.
  if (!value.empty() && SecretText(console::prompt("Repeat for confirmation: ")).str() != value.str()) {
    throw Failure("Error: The two entered values do not match.");
  }
  return value;
}

void select(Invocation& inv) { console::print_line(piv::select(inv.device<ApduDevice>())); }

void reset(Invocation& inv) { print_record(piv::reset(inv.device<ApduDevice>())); }

void change_pin(Invocation& inv) {
  const SecretText pin = given_or_asked(inv, CURRENT_PIN, "Enter your current PIN");
  const SecretText new_pin = new_value(inv, NEW_PIN, "Enter your new PIN");
  // The check returns a record only when it refuses. That record is then the command's whole
  // output, and the device is not asked for; change_puk() follows the same path.
  if (auto refused = piv::check_pin_change(pin, new_pin)) return print_record(*refused);
  print_record(piv::change_pin(inv.device<ApduDevice>(), pin, new_pin));
}

void change_puk(Invocation& inv) {
  const SecretText puk = given_or_asked(inv, PUK, "Enter your current PUK");
  const SecretText new_puk = new_value(inv, NEW_PUK, "Enter your new PUK");
  if (auto refused = piv::check_puk_change(puk, new_puk)) return print_record(*refused);
  print_record(piv::change_puk(inv.device<ApduDevice>(), puk, new_puk));
}

void change_management_key(Invocation& inv) {
  // The temporary from auth_of() lives until the whole statement ends, so the PIN stays readable
  // during the PIV call and is wiped after the record is printed. The other handlers that pass
  // auth_of(inv) depend on this too.
  print_record(
      piv::change_management_key(inv.device<ApduDevice>(), auth_of(inv), management_key(inv, NEW_MANAGEMENT_KEY)));
}

void generate_key(Invocation& inv) {
  // The dereference relies on the option's choices, which come from algorithm_names(); a line
  // without the option gets RSA2048.
  const piv::ALGO algorithm = *piv::algorithm_named(inv.text(ALGORITHM));
  finish(inv, PUBLIC_KEY_OUT,
         piv::generate_key(inv.device<ApduDevice>(), auth_of(inv), slot_of(inv), algorithm, pin_policy_of(inv),
                           bio_policy_of(inv), format_of(inv)));
}

// The file is read before the device is opened, and a Ctrl-C that came while it was decrypted
// ends the line before the device is asked for.
void import_certificate(Invocation& inv) {
  const piv::CertificateFile file =
      piv::read_certificate_file(bytes_of(inv.text(CERTIFICATE_IN)), secret_if_given(inv, CERTIFICATE_PASSWORD));
  console::check_interrupt();
  print_record(piv::import_certificate(inv.device<ApduDevice>(), auth_of(inv), slot_of(inv), file));
}

void import_key(Invocation& inv) {
  const piv::KeyFile file = piv::read_key_file(bytes_of(inv.text(PRIVATE_KEY_IN)), secret_if_given(inv, KEY_PASSWORD));
  console::check_interrupt();
  print_record(piv::import_key(inv.device<ApduDevice>(), auth_of(inv), slot_of(inv), pin_policy_of(inv),
                               bio_policy_of(inv), file));
}

void export_certificate(Invocation& inv) {
  // Takes neither PIN nor management key, so no LineAuth is built.
  finish(inv, CERTIFICATE_OUT, piv::export_certificate(inv.device<ApduDevice>(), slot_of(inv), format_of(inv)));
}

void delete_certificate(Invocation& inv) {
  print_record(piv::delete_certificate(inv.device<ApduDevice>(), auth_of(inv), slot_of(inv)));
}

void generate_certificate(Invocation& inv) {
  // The clock is read here and handed on as an argument. The fallback of 365 days covers an
  // invocation that yields no number.
  print_record(piv::generate_certificate(inv.device<ApduDevice>(), auth_of(inv), slot_of(inv),
                                         bytes_of(inv.text(PUBLIC_KEY_IN)), inv.text(CERTIFICATE_SUBJECT),
                                         inv.integer(VALID_DAYS).value_or(365), std::time(nullptr)));
}

void generate_csr(Invocation& inv) {
  // The PIN goes alone and not in a LineAuth, since this command has no management key option.
  finish(inv, CSR_OUT,
         piv::generate_csr(inv.device<ApduDevice>(), secret_if_given(inv, PIN), slot_of(inv),
                           bytes_of(inv.text(PUBLIC_KEY_IN)), inv.text(CSR_SUBJECT)));
}

void read_object(Invocation& inv) { print_record(piv::read_object(inv.device<ApduDevice>(), slot_of(inv))); }

void has_fingerprint(Invocation& inv) { print_record(piv::has_fingerprint(inv.device<ApduDevice>())); }

void set_biopolicy(Invocation& inv) {
  // Stays unset when the option is missing, unlike bio_policy_of(), which would answer DEFAULT;
  // piv::set_biopolicy() can thus tell a missing policy from a chosen one.
  std::optional<piv::BIO_POLICY> policy;
  if (inv.has(BIO_POLICY)) policy = piv::bio_policy_named(inv.text(BIO_POLICY));
  print_record(piv::set_biopolicy(inv.device<ApduDevice>(), slot_of(inv), policy));
}

// The cache time travels as P2, so it must fit one byte; it is checked before the key is asked.
void set_cachedtime(Invocation& inv) {
  const std::optional<std::int64_t> t = inv.integer(TIME);
  // The test for a missing value must come first, because *t may be read only when there is one.
  // 255 passes and becomes the byte FF; 256 would turn into 0 in the cast below.
  if (!t || *t < 0 || *t > 255) throw Failure("Bio cached time must be between 0 and 255.");
  print_record(piv::set_cachedtime(inv.device<ApduDevice>(), static_cast<std::uint8_t>(*t)));
}

// Builds every command of the group except `select`, wrapping the handler in guarded(). Commands
// without positional arguments leave the last parameter out.
CommandSpec command(std::string name, std::string help, std::vector<OptionSpec> options, Handler handler,
                    std::vector<ArgumentSpec> arguments = {}) {
  return CommandSpec{std::move(name), std::move(help), std::move(options), guarded(std::move(handler)),
                     std::move(arguments)};
}

}  // namespace

GroupSpec piv_group() {
  GroupSpec g;
  g.name = "piv";
  g.help =
      "Manage the PIV applications.\n"
      "\n"
      "Examples:\n"
      "\n"
      "  Select the PIV application:\n"
      "  $ piv select\n"
      "\n"
      "  Reset the PIV application:\n"
      "  $ piv reset";
  g.body = require_device;
  g.resolve_device = channel_resolver();
  std::vector<CommandSpec>& c = g.commands;
  // "select" prints a line that is not a record, so it has no guarded block.
  c.push_back(CommandSpec{"select", "Slect PIV application", {}, select});
  c.push_back(command("reset", "Reset all PIV data.", {}, reset));
  c.push_back(command("change-pin", "Change the PIV PIN code.", {CURRENT_PIN, NEW_PIN}, change_pin));
  // The letters -p and -n mean PUK and new PUK here but PIN and new PIN in change-pin, so specs
  // that share a letter must not meet in one command.
  c.push_back(command("change-puk", "Change the PIV PUK code.", {PUK, NEW_PUK}, change_puk));
  c.push_back(command("change-management-key", "Change the PIV  management key.",
                      {PIN, MANAGEMENT_KEY, NEW_MANAGEMENT_KEY}, change_management_key));
  c.push_back(command("generate-key", "Generate an asymmetric key pair.",
                      {PIN, MANAGEMENT_KEY, ALGORITHM, FORMAT, PIN_POLICY, BIO_POLICY}, generate_key,
                      {SLOT, PUBLIC_KEY_OUT}));
  c.push_back(command("import-certificate", "Import a X.509 certificate.", {PIN, MANAGEMENT_KEY, CERTIFICATE_PASSWORD},
                      import_certificate, {SLOT, CERTIFICATE_IN}));
  c.push_back(command("import-key", "Import a private key.", {PIN, MANAGEMENT_KEY, PIN_POLICY, BIO_POLICY, KEY_PASSWORD},
                      import_key, {SLOT, PRIVATE_KEY_IN}));
  c.push_back(command("export-certificate", "Export a X.509 certificate.", {FORMAT}, export_certificate,
                      {SLOT, CERTIFICATE_OUT}));
  c.push_back(command("delete-certificate", "Delete a certificate.", {PIN, MANAGEMENT_KEY}, delete_certificate, {SLOT}));
  c.push_back(command("generate-certificate", "Generate a self-signed X.509 certificate.",
                      {PIN, MANAGEMENT_KEY, CERTIFICATE_SUBJECT, VALID_DAYS}, generate_certificate,
                      {SLOT, PUBLIC_KEY_IN}));
  c.push_back(command("generate-csr", "Generate a Certificate Signing Request (CSR).", {PIN, CSR_SUBJECT},
                      generate_csr, {SLOT, PUBLIC_KEY_IN, CSR_OUT}));
  c.push_back(command("read-object", "Read arbitrary PIV object.", {}, read_object, {SLOT}));
  c.push_back(command("has_fingerprint", "Check whether fingerprints exist in the device.", {}, has_fingerprint));
  c.push_back(command("set_biopolicy", "Setting a Fingerprint Policy.", {BIO_POLICY}, set_biopolicy, {SLOT}));
  c.push_back(command("set_cachedtime", "Setting the cache time.", {TIME}, set_cachedtime));
  return g;
}

}  // namespace varkel
