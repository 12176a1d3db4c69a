#include "vkey/command_line.hpp"

#include <stdexcept>

#include "vkey/piv/keys.hpp"
#include "vkey/profile.hpp"

namespace varkel::vkey {

namespace {

constexpr ServeOption SERVE_OPTIONS[] = {
    {"--socket", "PATH",
     "The Unix socket to serve, created with mode 0600. Its directory must belong to the user and must not be "
     "writable by group or others. A stale socket file is replaced; a live one is an error. This, --tcp or both.",
     false, false, [](ServeSettings& s, const std::string& v) { s.socket = v; }},
    {"--tcp", "ADDR:PORT",
     "Also (or only) serves over TCP at ADDR:PORT, which must be on the loopback network: 127.0.0.1 (any of "
     "127.0.0.0/8) or [::1]; port 0 takes a free one. The server makes a token of 32 random bytes and prints, "
     "as its first line, VARKEL_VKEY=tcp:ADDR:PORT VARKEL_VKEY_TOKEN=<64 hex digits>: a client must present "
     "the token before anything else, or the connection is closed without an answer.",
     false, false, [](ServeSettings& s, const std::string& v) { s.tcp = v; }},
    {"--profile", "NAME", "Plugs one key of that model at start (none is fine).", false, true,
     [](ServeSettings& s, const std::string& v) { s.profiles.push_back(v); }},
    {"--vpcd", "HOST:PORT",
     "Also serves each key's card to pcscd through its vpcd reader driver, which listens at HOST:PORT.", false, false,
     [](ServeSettings& s, const std::string& v) { s.vpcd = v; }},
    {"--replug-ms", "N", "How long a key stays off the bus during an interface switch (default 300 ms).", false, false,
     [](ServeSettings& s, const std::string& v) { s.key.replug_ms = std::stoi(v); }},
    {"--piv-key-cache", "DIR",
     "Takes the RSA keys the PIV applet generates from DIR, and saves new ones there, so that generation is "
     "quick (also the variable VARKEL_VKEY_PIV_KEY_CACHE). The keys in DIR are test keys.",
     false, false, [](ServeSettings&, const std::string& v) { piv::set_key_cache(v); }},
};

// `line` followed by the words, one blank apart, wrapped before 96 columns; continuation lines
// start with `indent` blanks.
std::string wrapped(std::string line, const std::vector<std::string>& words, std::size_t indent) {
  std::string text;
  for (const auto& w : words) {
    if (line.size() + 1 + w.size() > 96) {
      text += line + "\n";
      line = std::string(indent, ' ');
    } else {
      line += " ";
    }
    line += w;
  }
  return text + line + "\n";
}

}  // namespace

std::span<const ServeOption> serve_options() { return SERVE_OPTIONS; }

ServeSettings parse_serve(const std::vector<std::string>& args) {
  ServeSettings settings;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ServeOption* option = nullptr;
    for (const ServeOption& o : SERVE_OPTIONS)
      if (o.name == args[i]) option = &o;
    if (option == nullptr) throw std::invalid_argument("unknown option " + args[i]);
    if (i + 1 >= args.size()) throw std::invalid_argument(args[i] + " needs a value");
    option->apply(settings, args[++i]);
  }
  if (settings.socket.empty() && settings.tcp.empty()) throw std::invalid_argument("--socket or --tcp is required");
  return settings;
}

std::vector<VerbUsage> control_verbs() {
  auto verbs = Bus::verbs();
  verbs.push_back({"shutdown", "The server ends."});
  return verbs;
}

std::string usage_text() {
  std::vector<std::string> serve;
  for (const ServeOption& o : SERVE_OPTIONS) {
    std::string w = std::string(o.name) + " " + std::string(o.value);
    if (!o.required) w = "[" + w + "]";
    if (o.repeatable) w += "...";
    serve.push_back(w);
  }
  std::string text = "usage:\n" + wrapped("  varkel-vkey serve", serve, 20) +
                     "  varkel-vkey [--socket PATH|tcp:ADDR:PORT] VERB [ARGS...]   (defaults to $VARKEL_VKEY)\n";
  std::vector<std::string> verbs;
  const auto all = control_verbs();
  for (std::size_t i = 0; i < all.size(); ++i) verbs.push_back(all[i].spelled + (i + 1 < all.size() ? " |" : ""));
  text += wrapped("verbs:", verbs, 7);
  return text + wrapped("profiles:", Profile::names(), 10);
}

}  // namespace varkel::vkey
