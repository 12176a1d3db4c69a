/*
 * Declares the fido command group and carries out its commands. Each handler reads its options
 * from the Invocation, then works on the line's Fido2Controller through run, where run_command
 * turns whatever is raised into a record. A handler gathers the controller's answer before it
 * prints, so a failure halfway leaves one error record and no partial output. fido_group ties
 * names, help texts, options and handlers together and sets the resolver that opens the
 * controller. enrollment-next uses the token that the controller kept from enrollment-begin, if it
 * holds one.
 */
#include "commands/fido.hpp"

#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "channel/apdu.hpp"
#include "commands/fido_controller.hpp"
#include "base/console.hpp"
#include "base/failure.hpp"
#include "base/sw.hpp"

namespace varkel {

namespace {

// An option wrapped in secret() is read with inv.secret, the plain ones below with inv.text. PIN
// and CURRENT_PIN have the same flags and differ only in the help text, so a command may list just
// one of them.
const OptionSpec PIN = secret({"-p", "--pin", OptionKind::Text, "A new PIN.", true, std::nullopt, std::nullopt});
const OptionSpec OLD_PIN = secret({"-p", "--old_pin", OptionKind::Text, "old PIN.", true, std::nullopt, std::nullopt});
const OptionSpec NEW_PIN = secret({"-n", "--new_pin", OptionKind::Text, "new PIN.", true, std::nullopt, std::nullopt});
const OptionSpec CURRENT_PIN = secret({"-p", "--pin", OptionKind::Text, "Current PIN.", true, std::nullopt, std::nullopt});
// Shares -i with TEMPLATE_ID, so the two must not meet in one command.
const OptionSpec CREDENTIAL_ID{"-i", "--credential_id", OptionKind::Text, "credential_id",
                               true, std::nullopt,      std::nullopt};
const OptionSpec CREDENTIAL_TYPE{"-t", "--credential_type", OptionKind::Text, "credential_type.",
                                 true, std::nullopt,        std::nullopt};
const OptionSpec TEMPLATE_ID{"-i", "--template_id", OptionKind::Text, "template_id", true, std::nullopt, std::nullopt};

// Sample statuses the enrollment commands judge (beyond the enrollment feedback codes, the key
// reports 0x2F when nobody put a finger on the sensor in time).
constexpr std::uint64_t SAMPLE_GOOD = 0;
constexpr std::uint64_t SAMPLE_NO_USER_ACTIVITY = 13;
constexpr std::uint64_t SAMPLE_NO_UP_TRANSITION = 14;
constexpr std::uint64_t SAMPLE_TIMEOUT = 0x2F;
// Remaining fingerprint attempts the verification status words can show (0x73C0 + n).
constexpr std::uint64_t MAX_SHOWN_UV_ATTEMPTS = 5;

// Runs body on the line's controller (the device resolution printed its record when there is
// none); run_command turns what it raises into the record.
template <class Body>
void run(Invocation& inv, Body body) {
  Fido2Controller& c = inv.device<Fido2Controller>();
  // The handlers' lambdas capture locals by reference, so body must finish before run returns and
  // must not be stored for later.
  run_command([&] { body(c); });
}

void info(Invocation& inv) {
  run(inv, [](Fido2Controller& c) {
    // The Info keeps the key's integer map keys, written <NAME: 0xNN> (in JSON, as their decimal
    // text): no record key is text.
    const bool json = record_notation() == Notation::Json;
    const Record head = SW::get_info(SW::OK);
    std::string text = json ? head.json() : head.repr();
    // The head's closing brace comes off so that INFO can follow as a further member; the last
    // string puts it back. This needs a head with at least one member, or the text would start
    // with a comma.
    text.pop_back();
    text += json ? ", \"INFO\": " + c.info().json() + "}" : ", 'INFO': " + c.info().repr() + "}";
    console::print_line(text);
  });
}

void reset(Invocation& inv) {
  run(inv, [](Fido2Controller& c) {
    c.reset([] {});  // the touch prompt stays silent: the record is the line's only output
    print_record(SW::get_info(SW::OK));
  });
}

void get_pin_retries(Invocation& inv) {
  run(inv, [](Fido2Controller& c) {
    // The controller's cached flag answers this without a request to the key: it comes from
    // getInfo when the controller is bound, and set_pin and reset keep it current.
    if (!c.has_pin()) {
      print_record(SW::get_info(SW::CTAP2_ERR_PIN_NOT_SET));
      return;
    }
    const auto [retries, power_cycle] = c.get_pin_retries();
    Record r = SW::get_info(SW::OK);
    r.set(RES_INFO, Tuple{Value(retries), power_cycle ? Value(*power_cycle) : Value()});
    print_record(r);
  });
}

void set_pin(Invocation& inv) {
  const std::string& pin = inv.secret(PIN);
  run(inv, [&pin](Fido2Controller& c) {
    c.set_pin(pin);
    print_record(SW::get_info(SW::OK));
  });
}

void change_pin(Invocation& inv) {
  const std::string& old_pin = inv.secret(OLD_PIN);
  const std::string& new_pin = inv.secret(NEW_PIN);
  run(inv, [&](Fido2Controller& c) {
    c.change_pin(old_pin, new_pin);
    print_record(SW::get_info(SW::OK));
  });
}

// A name stored as the text form of a byte string (b'...') shows its content.
std::string shown_user_name(const ResidentCredential& c) {
  std::string name;
  try {
    name = c.user_name();
  } catch (const Failure&) {
    // user_name raises when the credential has no text name. Caught here, such a credential still
    // gets its row, with an empty USER_NAME, instead of ending the whole listing.
    return "";
  }
  // The length check keeps size() - 3 from wrapping around and rejects b' alone, whose one quote
  // would match as both opening and closing. For b'Ann' the size is 6, so 3 characters from index
  // 2 give Ann; for b'' the size is 3 and the result is empty.
  if (name.size() >= 3 && name.compare(0, 2, "b'") == 0 && name.back() == '\'') return name.substr(2, name.size() - 3);
  return name;
}

void get_resident_credentials(Invocation& inv) {
  const std::string& pin = inv.secret(CURRENT_PIN);
  run(inv, [&pin](Fido2Controller& c) {
    // Rows are collected first and printed after the walk, so a malformed answer at the third
    // credential yields only the failure record.
    List entries;
    c.get_resident_credentials(pin, [&entries](const ResidentCredential& cred) {
      // The ResidentCredential constructor has already checked that id is bytes and type is text,
      // so these accesses need no test of their own. The hex text is what
      // delete-resident-credential takes back as --credential_id.
      entries.emplace_back(Record{{"USER_NAME", shown_user_name(cred)},
                                  {"RP_ID", cred.rp_id()},
                                  {"CREDENTIAL_ID", to_hex_compact(cred.credential_id().at("id").as_bytes())},
                                  {"CREDENTIAL_TYPE", cred.credential_id().at("type").as_text()}});
    });
    Record r = SW::get_info(SW::OK);
    if (!entries.empty()) r.set(RES_DATA, std::move(entries));
    print_record(r);
  });
}

void delete_resident_credential(Invocation& inv) {
  const std::string& pin = inv.secret(CURRENT_PIN);
  const std::string id = inv.text(CREDENTIAL_ID);
  const std::string type = inv.text(CREDENTIAL_TYPE);
  run(inv, [&](Fido2Controller& c) {
    // The controller compares whole descriptors for equality, so this map must hold just these two
    // entries, with id as bytes and type as text. A pair that matches nothing deletes nothing, and
    // the record is still OK.
    fido2::cbor::Value descriptor = fido2::cbor::Value::map();
    descriptor.set("id", fido2::cbor::Value(from_hex(id)));
    descriptor.set("type", type);
    c.delete_resident_credential(descriptor, pin);
    print_record(SW::get_info(SW::OK));
  });
}

// The template ID as the records show it: lower-case hex inside b'...'.
Bytes template_literal(const fido2::Bytes& id) {
  std::string hex = to_hex_compact(id);
  for (char& ch : hex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The bytes stored are the hex characters, not the raw ID: an ID of the two bytes 0A F1 becomes
  // the four characters 0af1. The text between the quotes is what enrollment-next and
  // remove-enrollment take.
  return Bytes::from_text(hex);
}

// The record of a sample that was not good, or nothing for a good one.
std::optional<Record> bad_sample(std::uint64_t status) {
  if (status == SAMPLE_GOOD) return std::nullopt;
  // The fallback for a status that none of the tests below names; a status of 5, for instance,
  // keeps this text.
  const char* text = "Error, please close and reenter";
  if (status == SAMPLE_NO_USER_ACTIVITY) text = "Error, User did not touch the authenticator";
  if (status == SAMPLE_NO_UP_TRANSITION) text = "Error, User did not lift the finger off the sensor";
  if (status == SAMPLE_TIMEOUT) text = "Error, Timeout waiting for user interaction";
  return SW::with_info(SW::ERR_CUSTOMER, text);
}

void enrollment_add(Invocation& inv) {
  const std::string& pin = inv.secret(CURRENT_PIN);
  run(inv, [&pin](Fido2Controller& c) {
    // enrollment_begin already takes the first sample, so its status is judged before any
    // enrollment_next call.
    auto [id, status, remaining] = c.enrollment_begin(pin);
    for (;;) {
      // Status is tested before the count, so a last sample that was bad is not taken for a
      // finished enrollment. If begin leaves 2 samples and all are good, enrollment_next is called
      // twice, remaining goes 2, 1, 0, and the break follows.
      if (auto bad = bad_sample(status)) {
        print_record(*bad);  // the key's enrollment stays open
        return;
      }
      if (remaining == 0) break;
      std::tie(status, remaining) = c.enrollment_next(id);
    }
    Record r = SW::get_info(SW::OK);
    r.set(RES_INFO, "Success, new template id is " + Value(template_literal(id)).repr());
    print_record(r);
  });
}

void enrollment_begin(Invocation& inv) {
  const std::string& pin = inv.secret(CURRENT_PIN);
  run(inv, [&pin](Fido2Controller& c) {
    const auto [id, status, remaining] = c.enrollment_begin(pin);
    Record r = SW::get_info(SW::OK);
    // The controller returns status before remaining, while the record lists REMAINING first. Both
    // are plain integers, so a mix-up would compile; keep each name with its own variable.
    r.set(RES_DATA, List{Record{{"TEMPLATE_ID", template_literal(id)}}, Record{{"REMAINING", remaining}},
                         Record{{"STATUS", status}}});
    print_record(r);
  });
}

void enrollment_next(Invocation& inv) {
  const std::string id = inv.text(TEMPLATE_ID);
  run(inv, [&id](Fido2Controller& c) {
    // No PIN is read: the controller uses the token it still holds from enrollment_begin, or sends
    // the request without authentication if it holds none.
    const auto [status, remaining] = c.enrollment_next(from_hex(id));
    Record r = SW::get_info(SW::OK);
    r.set(RES_DATA, List{Record{{"REMAINING", remaining}}, Record{{"STATUS", status}}});
    print_record(r);
  });
}

void enumerate(Invocation& inv) {
  const std::string& pin = inv.secret(CURRENT_PIN);
  run(inv, [&pin](Fido2Controller& c) {
    List names;
    for (const auto& [id, name] : c.enumerate(pin)) names.emplace_back(Record{{"TEMP_NAME", name}});
    Record r = SW::get_info(SW::OK);
    if (!names.empty()) r.set(RES_DATA, std::move(names));
    print_record(r);
  });
}

void remove_enrollment(Invocation& inv) {
  const std::string& pin = inv.secret(CURRENT_PIN);
  const std::string id = inv.text(TEMPLATE_ID);
  run(inv, [&](Fido2Controller& c) {
    // Getting a token with the PIN replaces the one the controller kept from an earlier
    // enrollment_begin.
    c.removeenrollment(from_hex(id), pin, true);
    print_record(SW::get_info(SW::OK));
  });
}

void cancel_enrollment(Invocation& inv) {
  run(inv, [](Fido2Controller& c) {
    // Needs no PIN: the controller sends this through a fingerprint client without a token.
    c.cancel_enrollment();
    print_record(SW::get_info(SW::OK));
  });
}

// The probe of the second verification stage: a makeCredential-shaped request that asks the
// key for a verified user.
fido2::cbor::Value verification_probe() {
  using fido2::cbor::Value;
  Value rp = Value::map();
  rp.set("id", "norvane");
  rp.set("name", "norvane");
  Value user = Value::map();
  user.set("id", Value(from_hex("01B65EBF914724C5FC50BE4E9FF2E61787FE97F8F0B1544344316ECD24925F01")));
  user.set("name", "fingerprint.check@norvane.example");
  user.set("displayName", "Test Ctap");
  Value alg = Value::map();
  alg.set("alg", -7);
  alg.set("type", "public-key");
  Value options = Value::map();
  options.set("uv", true);
  Value probe = Value::map();
  // The integer keys are the parameter numbers of the CTAP makeCredential request, so they must
  // not be renumbered to close the gap after 4.
  probe.set(1, Value(from_hex("687134968222EC17202E42505F8ED2B16AE22F16BB05B88C25DB9E602645F141")));
  probe.set(2, rp);
  probe.set(3, user);
  probe.set(4, Value::Array{alg});
  probe.set(7, options);
  probe.set(8, Value(fido2::Bytes{}));
  probe.set(9, 1);
  return probe;
}

void verify_enrollment(Invocation& inv) {
  run(inv, [](Fido2Controller& c) {
    try {
      // The first stage. If it passes, nothing more is sent; a CtapError, such as the code 0 that
      // the controller raises after its retry request, leads to the second stage. Failures of
      // other types leave for run_command.
      c.verify_enrollment(std::nullopt);
    } catch (const fido2::CtapError&) {
      try {
        c.verify_enrollment(verification_probe());
      } catch (const fido2::CtapError& e) {
        // After the second stage the error code can carry the remaining attempts instead of a CTAP
        // status. With 3 left the record is VERIFY_FINGER_FAIL_NO_RETRY + 3, that is 0x73C3; code
        // 0 gives 0x73C0; a code above 5 or below 0 is shown as the user action timeout.
        const long long left = e.code().value();
        print_record(SW::get_info(left >= 0 && static_cast<std::uint64_t>(left) <= MAX_SHOWN_UV_ATTEMPTS
                                      ? SW::VERIFY_FINGER_FAIL_NO_RETRY + static_cast<std::uint32_t>(left)
                                      : SW::CTAP2_ERR_USER_ACTION_TIMEOUT));
        return;
      }
    }
    print_record(SW::get_info(SW::OK));
  });
}

}  // namespace

GroupSpec fido_group() {
  // The result is not used: the call makes sure the finder's function-local static exists from
  // here on, before a device search needs it.
  m_fido_obj();
  GroupSpec g;
  g.name = "fido";
  g.help =
      "Manage the FIDO (FIDO2+U2F) applications.\n"
      "\n"
      "Examples:\n"
      "\n"
      "  Get the FIDO2 information:\n"
      "  $ fido info\n"
      "\n"
      "  Reset the FIDO (FIDO2 and U2F) applications:\n"
      "  $ fido reset\n"
      "\n"
      "  Set the FIDO2 PIN to 123456:\n"
      "  $ fido set-pin --pin 123456";
  // Handlers ask for a Fido2Controller by type through inv.device, so the resolver must open just
  // that type.
  g.resolve_device = channel_resolver(open_fido_controller);
  std::vector<CommandSpec>& commands = g.commands;

  // Each entry pairs a handler with the options it reads; an OptionSpec that a handler passes to
  // inv.secret or inv.text has to be in its list here.
  commands.push_back(CommandSpec{"info", "Display FIDO2 information.", {}, info});

  commands.push_back(CommandSpec{
      "reset",
      "Reset the FIDO (FIDO2 and U2F) applications.\n"
      "\n"
      "This action will wipe all FIDO credentials, including FIDO U2F credentials, on the Key and remove the PIN "
      "code.\n"
      "\n"
      "Note: This operation must be completed within 10 seconds of the key insertion. It also requires the user to "
      "touch the flashing button on the Key, and will halt until that happens, or the command times out(30).",
      {},
      reset});

  commands.push_back(CommandSpec{"get_pin_retries", "Get the FIDO2 PIN retries.", {}, get_pin_retries});

  commands.push_back(CommandSpec{"set-pin",
                                 "Set FIDO2 PIN.\n"
                                 "\n"
                                 "Note. The FIDO2 PIN must be at least 4 characters long.",
                                 {PIN},
                                 set_pin});

  commands.push_back(CommandSpec{"change-pin",
                                 "Change FIDO2 PIN.\n"
                                 "\n"
                                 "Note. Note. The FIDO2 PIN must be at least 4 characters long.",
                                 {OLD_PIN, NEW_PIN},
                                 change_pin});

  commands.push_back(CommandSpec{"get-resident-credentials",
                                 "Get FIDO2 resident credentials.\n"
                                 "\n"
                                 "Note.This command lets you manage credentials stored on your Key.\n"
                                 "Credential management is only available when a FIDO PIN is set on the Key.\n"
                                 "\n"
                                 "--pin: the FIDO2 PIN of the Key.",
                                 {CURRENT_PIN},
                                 get_resident_credentials});

  commands.push_back(CommandSpec{"delete-resident-credential",
                                 "Delete fido2 resident credential.\n"
                                 "\n"
                                 "--pin: the FIDO2 PIN of the Key.\n"
                                 "--credential_id: the CREDENTIAL_ID that get-resident-credentials shows (hex).\n"
                                 "--credential_type: the CREDENTIAL_TYPE it shows, e.g. public-key.",
                                 {CURRENT_PIN, CREDENTIAL_ID, CREDENTIAL_TYPE},
                                 delete_resident_credential});

  const std::string bio_note = "Note. biometric management is only available when a FIDO PIN is set on the Key.";
  commands.push_back(
      CommandSpec{"enrollment-add", "Biometric enrollment-add.\n\n" + bio_note, {CURRENT_PIN}, enrollment_add});

  commands.push_back(CommandSpec{"enrollment-begin",
                                 "Biometric enrollment-begin.(No longer use).\n"
                                 "\n" +
                                     bio_note +
                                     "\n"
                                     "--pin: the FIDO2 PIN of the Key.\n"
                                     "Returns TEMPLATE_ID (pass it to enrollment-next), REMAINING (samples still "
                                     "needed) and STATUS (the last sample's status).",
                                 {CURRENT_PIN},
                                 enrollment_begin});

  commands.push_back(CommandSpec{"enrollment-next",
                                 "Biometric enrollment-next.(No longer use).\n"
                                 "\n"
                                 "Note.the template_id parameter is required and return by biometric enrollment-begin",
                                 {TEMPLATE_ID},
                                 enrollment_next});

  commands.push_back(CommandSpec{"enumerate", "Biometric enrollment-enumerate.", {CURRENT_PIN}, enumerate});

  commands.push_back(
      CommandSpec{"remove-enrollment", "Biometric remove-enrollment.", {CURRENT_PIN, TEMPLATE_ID}, remove_enrollment});

  commands.push_back(CommandSpec{"cancel-enrollment", "Biometric cancel-enrollment.", {}, cancel_enrollment});

  commands.push_back(CommandSpec{"verify-enrollment", "Biometric  verify-enrollment.", {}, verify_enrollment});

  return g;
}

}  // namespace varkel
