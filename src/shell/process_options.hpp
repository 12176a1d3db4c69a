#pragma once
// The options of the varkel process itself (not of a shell line): main() reads them before the
// first prompt, and the manual page is written from the same table.
#include <array>

namespace varkel {

struct ProcessOption {
  const char* names;  // as the usage shows them: "-v, --version"
  const char* value;  // "" when the option takes none
  const char* help;
};

inline constexpr const char* PROCESS_USAGE = "usage: varkel [--records dict|json] [-v|--version] [-h|--help]\n";
inline constexpr const char* PROCESS_SUMMARY =
    "Reads one command line at a time from standard input and prints one result record for each;\n"
    "type -h at the prompt for the command groups, exit to leave.\n";

inline constexpr std::array<ProcessOption, 3> PROCESS_OPTIONS{{
    {"--records", "dict|json",
     "the notation of the records (default: VARKEL_RECORDS, else dict)"},
    {"-v, --version", "", "print the version and exit"},
    {"-h, --help", "", "print this help and exit"},
}};

}  // namespace varkel
