// varkel-vkey(1), written from the virtual key's own tables: the options of `serve`, the control
// verbs and the profiles.
#include <string>

#include "tools/docgen.hpp"
#include "tools/roff.hpp"
#include "vkey/command_line.hpp"
#include "vkey/profile.hpp"

namespace varkel::docs {

namespace {

// "\fBtouch\fR now|late|never [KEY]": the verb bold, its arguments as the usage text spells them.
std::string verb_tag(const std::string& spelled) {
  // Only the first blank divides verb from arguments. In "touch now|late|never [KEY]" it is at
  // index 5: "touch" turns bold and the rest, from index 6, stays plain, with its later blank
  // untouched.
  const auto blank = spelled.find(' ');
  if (blank == std::string::npos) return bold(spelled);
  // The arguments are escaped here because the tag goes to item(), which does no escaping of its
  // own.
  return bold(spelled.substr(0, blank)) + " " + esc(spelled.substr(blank + 1));
}

}  // namespace

// Takes the serve options, control verbs and profiles from the tables of the virtual key, so a new
// entry shows up without a change here. The serve options are read twice, for the synopsis and for
// their descriptions. The prose and the examples are typed out and must be kept in step by hand.
std::string vkey_page(const std::string& version) {
  Page page("VARKEL-VKEY", "varkel " + version);

  page.section("NAME");
  page.raw("varkel-vkey \\- a virtual security key for varkel, and its control client");

  page.section("SYNOPSIS");
  std::string serve = bold("varkel-vkey serve");
  for (const auto& o : vkey::serve_options()) {
    std::string w = bold(o.name) + " " + italic(o.value);
    if (!o.required) w = "[" + w + "]";
    // The dots go on after the brackets, so an optional, repeatable --x with value V reads "[--x
    // V]...": the whole option repeats. In the other order it would look as if one option took
    // several values.
    if (o.repeatable) w += "...";
    serve += " " + w;
  }
  // The whole form is one line of roff, however many options there are; filling breaks it to the
  // width of the page.
  page.raw(serve);
  page.raw(".br");
  page.raw(bold("varkel-vkey") + " [" + bold("--socket") + " " + italic("PATH") + "|" + bold("tcp:") + italic("ADDR") +
           ":" + italic("PORT") + "] " + italic("VERB") + " [" + italic("ARGS") + "...]");
  page.raw(".br");
  page.raw(bold("varkel-vkey") + " " + bold("--help"));

  page.section("DESCRIPTION");
  page.text(
      "varkel-vkey stands in for the maker's USB security keys where none is attached. The server (serve) "
      "plugs one key per --profile into a virtual bus and serves it on a Unix socket, on a TCP port of the "
      "loopback address, or both; varkel(1) started with VARKEL_VKEY set to that socket (or to "
      "tcp:ADDR:PORT, with VARKEL_VKEY_TOKEN) reaches the keys through the same seams it uses for real ones "
      "(HID, USB listing, PC/SC). The keys behave by the standards (CTAPHID, ISO 7816-4, CTAP 2.1, PC/SC), "
      "so other clients can use them too.");
  page.paragraph();
  page.text(
      "The server prints \"ready PATH\" once the socket accepts connections and runs until SIGINT, SIGTERM "
      "or the shutdown verb; a SIGINT it was started ignoring (as a shell script's background job is) stays "
      "ignored. Only processes of the same user are served.");
  page.paragraph();
  page.text(
      "With --tcp, the first line the server prints (before any ready line) is one a script can use as it "
      "is: VARKEL_VKEY=tcp:ADDR:PORT VARKEL_VKEY_TOKEN=TOKEN, the address with the port it took and a token "
      "of 32 random bytes made at start, as 64 hex digits. Over TCP, which any local user's program can "
      "reach, a client's first frame must carry that token: the server compares it in constant time and "
      "closes a connection that brings a wrong token, or anything else first, without an answer, saying so "
      "on standard error. Only addresses of the loopback network (127.0.0.0/8, [::1]) are served, and "
      "clients speak to no other.");
  page.paragraph();
  page.text(
      "The second form sends one control verb to the server at PATH, or over TCP at tcp:ADDR:PORT with the "
      "token of VARKEL_VKEY_TOKEN (by default where VARKEL_VKEY says), and prints its answer. It exits with "
      "0 when the verb was accepted and 1 otherwise; a command line it does not understand prints the usage "
      "and exits with 2.");

  page.section("OPTIONS");
  page.text("The options of serve:");
  for (const auto& o : vkey::serve_options()) {
    page.item(bold(o.name) + " " + italic(o.value));
    // Each note begins with a blank so that it can follow the help directly. An option with both
    // ends in " Required. May be given more than once.", which reads well only if the help itself
    // ends as a sentence.
    std::string notes;
    if (o.required) notes += " Required.";
    if (o.repeatable) notes += " May be given more than once.";
    page.text(std::string(o.help) + notes);
  }

  page.section("CONTROL VERBS");
  page.text(
      "KEY is a key's id as plug printed it (k1, k2, ...); where it is optional, the key plugged last "
      "is meant.");
  for (const auto& v : vkey::control_verbs()) {
    // The table spells a verb together with its arguments, so verb_tag has to separate them before
    // the fonts are set.
    page.item(verb_tag(v.spelled));
    page.text(v.help);
  }

  page.section("PROFILES");
  page.text("The models a key can be plugged as:");
  for (const auto& name : vkey::Profile::names()) {
    page.item(bold(name));
    // The result of named() is dereferenced without a test, so each name that names() lists must
    // also be one that named() finds. The full stop is added here; descriptions are written
    // without one.
    page.text(vkey::Profile::named(name)->description + ".");
  }

  page.section("ENVIRONMENT");
  page.item(bold("VARKEL_VKEY") + "=" + italic("PATH") + "|" + bold("tcp:") + italic("ADDR") + ":" + italic("PORT"));
  page.text("The socket, or the TCP address, the control form talks to when --socket is not given.");
  page.item(bold("VARKEL_VKEY_TOKEN") + "=" + italic("TOKEN"));
  page.text("The token the control form presents over TCP: the one serve --tcp printed.");
  page.item(bold("VARKEL_VKEY_PIV_KEY_CACHE") + "=" + italic("DIR"));
  page.text("As --piv-key-cache DIR, when the option is not given.");

  page.section("EXAMPLES");
  // Without no-fill, roff would run the example commands together into one paragraph. They still
  // pass through text(), so that their dashes come out as typed ones and can be copied into a
  // shell.
  page.raw(".nf");
  page.text("d=$(mktemp -d); varkel-vkey serve --socket $d/k --profile full &");
  page.text("VARKEL_VKEY=$d/k varkel");
  page.text("VARKEL_VKEY=$d/k varkel-vkey plug r21");
  page.text("VARKEL_VKEY=$d/k varkel-vkey touch now");
  // With port 0 the system picks a free port, which is why the output is kept: its first line
  // holds the address and the token. The next example hands that line to env unquoted, so the
  // shell splits it into two assignments; the sleep gives the server time to write it. $d comes
  // from the first example.
  page.text("varkel-vkey serve --tcp 127.0.0.1:0 --profile full > $d/line &");
  page.text("sleep 1; env $(head -n 1 $d/line) varkel");
  page.raw(".fi");

  page.section("SEE ALSO");
  page.raw(bold("varkel") + "(1), " + bold("pcscd") + "(8)");
  return page.str();
}

}  // namespace varkel::docs
