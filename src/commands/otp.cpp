/*
 * Turns the lines of the `otp` command group into calls on the OTP layer and prints the record
 * each call returns. A handler that takes user input first passes it through an otp::check_
 * function, then asks the invocation for the device and hands over the checked result. The group
 * description at the end ties each command name to its options and its guarded handler. The
 * handlers keep no state of their own.
 */
#include "commands/otp.hpp"

#include "commands/otp_qr.hpp"
#include "otp/application.hpp"

namespace varkel {

namespace {

constexpr const char* kSlotHelp = "slot 0 or 1";
constexpr const char* kTypeHelp = "type, TOTP or HOTP or STATIC_PASSWORD or CHALLENGE_RESPONSE";

// The numeric options carry no range check here, so their limits rest on the otp::check_ functions
// that the handlers call.
const OptionSpec SLOT{"-s", "--slot", OptionKind::Integer, kSlotHelp, true, std::nullopt, std::nullopt};
// Key and challenge are declared through secret() and read with inv.secret(), not inv.text(); keep
// the two together when adding such an option.
const OptionSpec KEY = secret({"-k", "--key", OptionKind::Text, "key", true, std::nullopt, std::nullopt});
const OptionSpec HASH{"-a", "--hash_algorithm", OptionKind::Text, "hash algorithm, SHA1 or SHA256",
                      true, std::nullopt,       std::nullopt};
const OptionSpec TYPE{"-t", "--type", OptionKind::Text, kTypeHelp, true, std::nullopt, std::nullopt};
const OptionSpec DIGITS{"-d", "--digits", OptionKind::Integer, "digits, 6 or 8", false, std::nullopt, std::nullopt};
const OptionSpec NAME{"-n", "--name", OptionKind::Text, "name", true, std::nullopt, std::nullopt};
const OptionSpec ONKEYDOWN{"-o",  "--onkeydown", OptionKind::Integer, "onkeydown, 1(need touch) or 0(not need touch)",
                           false, std::nullopt,  std::nullopt};
// Shares the letter -c with --country, so the two must stay in different commands.
const OptionSpec CHALLENGE = secret({"-c", "--challenge", OptionKind::Text, "challenge", false, std::nullopt, std::nullopt});
const OptionSpec PERIOD{"-p", "--period", OptionKind::Integer, "period 30 or 60", false, std::nullopt, std::nullopt};
const OptionSpec COUNTRY{"-c", "--country",  OptionKind::Text, "Country code, for example(en, fr)",
                         true, std::nullopt, std::nullopt};

// A missing slot becomes -1, outside the documented 0 and 1, and goes to the check like any other
// number.
std::int64_t slot_of(const Invocation& inv) { return inv.integer(SLOT).value_or(-1); }

// A secret option's value in place (no copy), when given.
std::optional<std::string_view> secret_if_given(const Invocation& inv, const OptionSpec& o) {
  // An empty optional means "not given", which differs from given but empty. The view points into
  // the invocation's own value, so it must not be used after `inv` is gone.
  return inv.has(o) ? std::optional<std::string_view>(inv.secret(o)) : std::nullopt;
}

// What the user gave is checked before the device is asked for: a refused line sends nothing.
void list(Invocation& inv) { print_record(otp::list(inv.device<ApduDevice>())); }

void put(Invocation& inv) {
  // The values are positional: their order must match the fields check_put() expects. Digits and
  // onkeydown stay optional, so an omitted one arrives as an empty optional and not as 0.
  const otp::PutRequest r = otp::check_put({slot_of(inv), inv.secret(KEY), inv.text(HASH), inv.text(TYPE),
                                            inv.integer(DIGITS), inv.text(NAME), inv.integer(ONKEYDOWN)});
  // A statement of its own, after the check: inside one call the compiler could run device()
  // before check_put(), since the order of arguments is not fixed.
  print_record(otp::put(inv.device<ApduDevice>(), r));
}

void remove(Invocation& inv) {
  const otp::NameRequest r = otp::check_delete(slot_of(inv), inv.text(NAME));
  print_record(otp::remove(inv.device<ApduDevice>(), r));
}

void reset(Invocation& inv) { print_record(otp::reset(inv.device<ApduDevice>())); }

void calc(Invocation& inv) {
  // Challenge and period are passed on whatever the type. For `calc -s 0 -t TOTP -n mail -p 30`
  // the request is built from slot 0, no challenge and period 30.
  const otp::CalcRequest r = otp::check_calc(
      {slot_of(inv), inv.text(TYPE), inv.text(NAME), secret_if_given(inv, CHALLENGE), inv.integer(PERIOD)});
  print_record(otp::calculate(inv.device<ApduDevice>(), r));
}

void swap(Invocation& inv) { print_record(otp::swap(inv.device<ApduDevice>())); }

void set_default(Invocation& inv) {
  const otp::NameRequest r = otp::check_set_default(slot_of(inv), inv.text(NAME));
  print_record(otp::set_default(inv.device<ApduDevice>(), r));
}

void get_default(Invocation& inv) {
  const std::uint8_t slot = otp::check_slot(slot_of(inv));
  print_record(otp::get_default(inv.device<ApduDevice>(), slot));
}

void set_language(Invocation& inv) {
  // The country text ends here: the check turns it into layout bytes, and only those go to the
  // device layer.
  const ByteVec& layout = otp::check_country(inv.text(COUNTRY));
  print_record(otp::set_language(inv.device<ApduDevice>(), layout));
}

void get_language(Invocation& inv) { print_record(otp::get_language(inv.device<ApduDevice>())); }

// Wraps the handler in guarded(), so a command added through this helper cannot miss it.
CommandSpec command(std::string name, std::string help, std::vector<OptionSpec> options, Handler handler) {
  return CommandSpec{std::move(name), std::move(help), std::move(options), guarded(std::move(handler))};
}

}  // namespace

GroupSpec otp_group() {
  GroupSpec g;
  g.name = "otp";
  g.help =
      "Manage the OTP applications.\n"
      "\n"
      "The key has two keyboard slots, 0 and 1. Each slot holds one credential (HOTP, TOTP,\n"
      "static password or challenge-response) that the key types or answers on request.\n"
      "\n"
      "Examples:\n"
      "  otp list\n"
      "  otp put -s 0 -k 3132333435363738393031323334353637383930 -a SHA1 -t TOTP -d 6 -n mail -o 1\n"
      "  otp delete -s 0 -n mail\n"
      "  otp reset\n"
      "  otp calc -s 0 -t TOTP -n mail -p 30\n"
      "  otp calc -s 1 -t CHALLENGE_RESPONSE -n vault -c 0102030405\n"
      "  otp swap\n"
      "  otp set_default -s 0 -n mail\n"
      "  otp get_default -s 0\n"
      "  otp set_language -c fr\n"
      "  otp get_language\n"
      "  otp qr_scan";
  g.body = require_device;
  g.resolve_device = channel_resolver();
  std::vector<CommandSpec>& c = g.commands;
  c.push_back(command("list", "Get OTP credentials of all slots", {}, list));
  c.push_back(command("put", "Program a OTP credential.", {SLOT, KEY, HASH, TYPE, DIGITS, NAME, ONKEYDOWN}, put));
  // `delete` is a C++ keyword, so the handler is called remove.
  c.push_back(command("delete", "Deletes the configuration stored.", {SLOT, NAME}, remove));
  c.push_back(command("reset", "Delete all OTP credentials.", {}, reset));
  c.push_back(command("calc", "Calculate the OTP value.", {SLOT, CHALLENGE, TYPE, NAME, PERIOD}, calc));
  c.push_back(command("swap", "Swaps the two slot configurations.", {}, swap));
  c.push_back(command("set_default", "Set active credential (Deprecated).", {SLOT, NAME}, set_default));
  c.push_back(command("get_default", "Get active credential (Deprecated).", {SLOT}, get_default));
  c.push_back(command("set_language", "Set English and French key value codes.", {COUNTRY}, set_language));
  c.push_back(command("get_language", "Get English and French key value codes.", {}, get_language));
  // Comes with its own guarded handler, which never calls inv.device(), although the group has a
  // device resolver.
  g.commands.push_back(qr_scan_command());
  return g;
}

}  // namespace varkel
