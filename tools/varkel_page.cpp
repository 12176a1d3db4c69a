// varkel(1), written from the command declarations.
#include <string>

#include "shell/history.hpp"
#include "shell/process_options.hpp"
#include "commands/command.hpp"
#include "tools/docgen.hpp"
#include "tools/roff.hpp"

namespace varkel::docs {

namespace {

// What an option's value is called, as the help of a command shows it.
std::string value_name(const OptionSpec& o) {
  // A kind with no case of its own ends at the empty return below, as Flag does. Both callers test
  // for Flag before they call, so a page never shows a blank where a value name should be.
  switch (o.kind) {
    case OptionKind::Text:
      return "TEXT";
    case OptionKind::Integer:
      return "INTEGER";
    case OptionKind::Choice: {
      std::string alts;
      // The choice pointer is tested first, so a Choice option without a list gives an empty name.
      // The bar goes before every entry but the first: PEM and DER become "PEM|DER".
      if (o.choice)
        for (const auto& c : o.choice->choices()) alts += (alts.empty() ? "" : "|") + c;
      return alts;
    }
    case OptionKind::Flag:
      break;
  }
  return {};
}

// "\fB\-p\fR \fITEXT\fR": the option as a line would give it, by its short name when it has one.
std::string option_usage(const OptionSpec& o) {
  // The usage line has room for one name, so the long one serves only when there is no short one;
  // option_tag gives both. An optional -p of kind Text comes out as "[-p TEXT]", a required one as
  // "-p TEXT". The result is finished roff and must not be escaped again.
  std::string s = bold(o.short_name.empty() ? o.long_name : o.short_name);
  if (o.kind != OptionKind::Flag) s += " " + italic(value_name(o));
  return o.required ? s : "[" + s + "]";
}

// "\fB\-p\fR, \fB\-\-pin\fR \fITEXT\fR"
std::string option_tag(const OptionSpec& o) {
  std::string s = o.short_name.empty() ? bold(o.long_name) : bold(o.short_name) + ", " + bold(o.long_name);
  if (o.kind != OptionKind::Flag) s += " " + italic(value_name(o));
  return s;
}

// Writes one command's entry: a tag with the whole usage, the help text, then an indented list
// with the arguments ahead of the options. The usage has them the other way round, options first.
// The tags are built from bold() and italic(), which escape their text, because item() takes roff
// as it stands.
void command(Page& page, const GroupSpec& g, const CommandSpec& c) {
  std::string usage = bold(g.name + " " + c.name);
  for (const OptionSpec& o : c.options) usage += " " + option_usage(o);
  for (const ArgumentSpec& a : c.arguments) usage += " " + italic(a.name);
  page.item(usage);
  page.help(c.help);
  // This return has to stay ahead of indent(): past that point each path reaches unindent(), and a
  // return in between would leave the commands that follow shifted to the right.
  if (c.options.empty() && c.arguments.empty()) return;
  page.indent();
  for (const ArgumentSpec& a : c.arguments) {
    page.item(italic(a.name));
    // An argument kind without a case here would get its tag and no text under it, so a new kind
    // needs its sentence added.
    switch (a.kind) {
      case ArgumentKind::Text:
        page.text("Given on the line.");
        break;
      case ArgumentKind::InputFile:
        page.text(
            "A file the command reads (PEM, DER or PKCS#12 where a key or certificate is meant); "
            "a FIFO or pipe is read until its writer closes it (Ctrl-C ends the wait); the shell's "
            "own standard input (/dev/stdin) and a terminal are refused; \"-\" reads nothing.");
        break;
      case ArgumentKind::OutputFile:
        page.text(
            "A file the command writes only when it succeeds, replacing an older one in one step and "
            "keeping its mode (a symbolic link to a file is replaced too); a FIFO, a device or a "
            "descriptor (/dev/stdout, /dev/fd/N) is written as it is; \"-\" writes "
            "to the output, on the lines ahead of the record.");
        break;
    }
  }
  for (const OptionSpec& o : c.options) {
    page.item(option_tag(o));
    // As the command's -h shows them: "[default: PEM; required]".
    std::string notes;
    if (o.default_value) notes += "default: " + *o.default_value;
    // The std::string around the separator is needed for the + to compile, since both operands
    // would otherwise be plain character pointers. The separator appears only after a default, so
    // a required option without one reads "[required]".
    if (o.required) notes += std::string(notes.empty() ? "" : "; ") + "required";
    // The notes join the last line of the help after two blanks: "Format" with default PEM gives
    // "Format  [default: PEM]". With an empty help the bracket stands alone, and with no notes the
    // help passes unchanged.
    page.help(notes.empty() ? o.help : o.help + (o.help.empty() ? "[" : "  [") + notes + "]");
    if (o.secret) {
      // Without the break, roff would fill the sentence about secrets into the help text before
      // it. It goes through raw() because text() would make it printed words instead of a request.
      page.raw(".br");
      page.text("Secret: wiped after the line, never kept in the history.");
    }
  }
  page.unindent();
}

}  // namespace

// Builds the page from top to bottom in one Page, so the order of the calls is the order of the
// sections. Groups, commands, process options and the history length come from the program's
// declarations and follow them by themselves; the remaining prose is typed here and has to be kept
// in step by hand.
std::string varkel_page(const std::string& version, const std::string& rules_path) {
  Page page("VARKEL", "varkel " + version);

  page.section("NAME");
  // The C++ literal yields "\-", the separator that tools indexing manual pages look for between
  // name and description. text() would escape the backslash and print it.
  page.raw("varkel \\- manage the maker's USB security keys from an interactive shell");

  page.section("SYNOPSIS");
  page.raw(bold("varkel") + " [" + bold("--records") + " " + italic("dict|json") + "] [" + bold("-v") + "] [" +
           bold("-h") + "]");
  page.paragraph();
  page.raw("then, one line at a time on its standard input:");
  page.raw(".br");
  page.raw(italic("GROUP") + " " + italic("COMMAND") + " [" + italic("OPTIONS") + "] [" + italic("ARGUMENTS") + "]");
  page.raw(".br");
  page.raw(bold("-h") + " | " + italic("GROUP") + " " + bold("-h") + " | " + italic("GROUP") + " " + italic("COMMAND") +
           " " + bold("-h") + " | " + bold("-v") + " | " + bold("exit"));

  page.section("DESCRIPTION");
  page.text(
      "varkel configures and manages the maker's USB security keys (FIDO2, PIV, OTP, NDEF) over their HID "
      "and CCID interfaces. It is one interactive shell: it prints the prompt");
  // A bold word inside a sentence needs a raw line of its own, as text() would escape the font
  // codes. Filling joins the three pieces into one sentence again; the comma sits here so that no
  // blank comes before it.
  page.raw(bold(">>>") + ",");
  page.text(
      "reads one command line, runs it and prints one result record, a dictionary on a single line, "
      "for example");
  page.raw(".PP");
  // No-fill keeps the sample record on a line of its own, as the shell prints it. The .fi below
  // must follow, or the rest of the page would stay unfilled.
  page.raw(".nf");
  page.raw(".RS");
  page.text("{'SW': '9000', 'DATA': {...}}");
  page.raw(".RE");
  page.raw(".fi");
  page.paragraph();
  page.text(
      "SW is the status word: 9000 when the command succeeded. A front-end reads the records line by "
      "line; the plug monitor (monitor start) adds event records of its own between them.");
  page.paragraph();
  page.text(
      "Words on a line are split by POSIX shell rules with nothing expanded: quote a value that holds "
      "blanks; #, $, & and ~ are ordinary characters. -h (or --help) lists the command groups, GROUP -h a "
      "group's commands and GROUP COMMAND -h a command's options; -v (or --version) prints the version. "
      "The line");
  page.raw(bold("exit") + ",");
  page.text(
      "or the end of the input, leaves the shell. When the standard input is a terminal, lines can be "
      "edited and recalled when libedit is installed; lines that carry a secret are not kept.");
  page.paragraph();
  page.text(
      "Every line except the monitor commands holds the user's device lock while it runs, so one key "
      "serves one line of one process at a time. Ctrl-C during a line ends it with the record "
      "{'SW': '80900000', 'INFO': 'The operation was interrupted (Ctrl-C).'}.");

  page.section("COMMANDS");
  page.text("Each group below is followed by its commands. An option written in brackets may be left out.");
  // Groups and commands appear in the order of the table, so a new one is documented without a
  // change here.
  for (const GroupSpec& g : COMMANDS()) {
    page.subsection(g.name);
    page.help(g.help);
    for (const CommandSpec& c : g.commands) command(page, g, c);
  }

  page.section("PROCESS OPTIONS");
  for (const ProcessOption& o : PROCESS_OPTIONS) {
    // The test looks at the first character of the value: an option that takes none has "" there,
    // not null, and its tag is the names alone.
    page.item(bold(o.names) + (*o.value ? " " + italic(o.value) : std::string()));
    page.text(o.help);
  }

  page.section("ENVIRONMENT");
  page.item(bold("VARKEL_RECORDS") + "=" + italic("dict|json"));
  page.text(
      "The notation of the records when --records is not given: json prints each record, event records "
      "included, as one JSON object per line (bytes as hex text, tuples as arrays, None as null).");
  // Bold marks what is typed literally, italic what the user fills in; hence "tcp:" is bold and
  // ADDR and PORT are italic.
  page.item(bold("VARKEL_VKEY") + "=" + italic("PATH") + "|" + bold("tcp:") + italic("ADDR") + ":" + italic("PORT"));
  page.text(
      "Every device seam talks to the virtual key serving the Unix socket PATH (see varkel-vkey(1)) "
      "instead of the system's HID, USB and PC/SC; with tcp:ADDR:PORT (127.0.0.1 or another address of "
      "127.0.0.0/8, or [::1]), to the virtual key serving that TCP port, which varkel-vkey serve --tcp "
      "printed. Any other address is refused without being connected to; so is a socket that is not the "
      "user's. varkel then finds no key, and says why once on standard error.");
  page.item(bold("VARKEL_VKEY_TOKEN") + "=" + italic("TOKEN"));
  page.text(
      "With VARKEL_VKEY=tcp:ADDR:PORT, the token (64 hex digits) varkel-vkey serve --tcp printed beside "
      "the address, presented first on every connection. It never goes to the debug log.");
  page.item(bold("VARKEL_PCSC") + "=system");
  page.text(
      "With VARKEL_VKEY, PC/SC stays on the system's pcsc-lite (the virtual key then serves its card to "
      "pcscd through vpcd).");

  // Paths, modes and the 8 MiB limit are typed out in this section; only the history's line count
  // and the path of the udev rules are filled in from outside.
  page.section("FILES");
  page.item(italic("/tmp/Config.ini"));
  page.text("Settings. The line debug = true in its [system] section switches the debug log on.");
  page.item(italic("/tmp/VQ_Log.txt"));
  page.text(
      "The debug log, appended to; created with mode 0600. It never holds a command's data (PINs, keys), "
      "the data length of a command that carries a PIN or a key, or the data of an answer that carries a "
      "secret.");
  page.item(italic("/tmp/VQ_Log.txt.1"));
  page.text(
      "The debug log's older part: an entry that would take the log past 8 MiB first moves it here "
      "(replacing the older part) and starts a new log.");
  page.paragraph();
  page.text(
      "These files are used only when they are regular files owned by the user running varkel, with "
      "exactly one link.");
  page.item(italic("$XDG_STATE_HOME/varkel/history") + " (else " + italic("~/.local/state/varkel/history") + ")");
  // The count is taken from the shell's own constant, so changing the constant changes the page at
  // the next build.
  page.text("The lines typed at a terminal, the last " + std::to_string(kHistoryLines) +
            ", mode 0600 in a directory of mode 0700; a line that carries a PIN, PUK, key, password or other "
            "secret is never kept.");
  page.item(italic("/dev/shm/VQ_LUMICREST.") + italic("<uid>"));
  page.text(
      "The user's device lock (with VARKEL_VKEY: the file <socket>.lock beside the virtual key's socket; over "
      "TCP, the object VQ_VKEY_tcp_ADDR_PORT.<uid> beside this one).");
  // The path is the RULES-PATH argument of varkel-docgen; italic() escapes it, so dashes in it are
  // harmless.
  page.item(italic(rules_path));
  page.text(
      "The udev rules that give the user logged in at the seat access to the maker's keys (their hidraw "
      "nodes and USB devices).");

  page.section("SEE ALSO");
  page.raw(bold("varkel-vkey") + "(1), " + bold("pcscd") + "(8), " + bold("udev") + "(7)");
  return page.str();
}

}  // namespace varkel::docs
