#pragma once
// The command line of varkel-vkey as data: the options of `serve` and the control verbs. The
// usage text and the manual page (tools/) are both written from these tables.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vkey/bus.hpp"
#include "vkey/key.hpp"

namespace varkel::vkey {

// What `serve` was asked for.
struct ServeSettings {
  std::string socket;  // empty: no Unix socket
  std::string tcp;     // ADDR:PORT on the loopback address, empty: no TCP
  std::string vpcd;  // HOST:PORT, empty: no vpcd link
  std::vector<std::string> profiles;
  KeyOptions key;
};

struct ServeOption {
  std::string_view name;   // "--socket"
  std::string_view value;  // what the value is called: "PATH"
  std::string_view help;
  bool required;
  bool repeatable;
  void (*apply)(ServeSettings&, const std::string& value);
};

// The options of `serve`, in the order the usage text lists them.
std::span<const ServeOption> serve_options();

// The words after `serve`. Throws std::invalid_argument for an unknown option, a missing value,
// a missing required option, or neither --socket nor --tcp.
ServeSettings parse_serve(const std::vector<std::string>& args);

// Every verb the server takes: the bus's (Bus::verbs), then the server's own ("shutdown").
std::vector<VerbUsage> control_verbs();

// The text `varkel-vkey --help` prints: the two forms, the verbs and the profiles.
std::string usage_text();

}  // namespace varkel::vkey
