#include "base/secret.hpp"

namespace varkel {

// Windows has no per-process switch for this. A crash dump is written only by Windows Error
// Reporting where an administrator configured LocalDumps, or by a debugger or dump tool, which
// needs the rights over the process that would let it read the memory anyway; excluding the
// program from error reporting (WerAddExcludedApplication) would change the user's registry for
// every later run, so nothing is done.
void keep_out_of_core_dumps() {}

}  // namespace varkel
