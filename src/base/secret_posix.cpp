#include <sys/resource.h>

#include "base/secret.hpp"
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace varkel {

void keep_out_of_core_dumps() {
#ifdef __linux__
  // Also what keeps the memory from a core_pattern pipe, which ignores the size limit.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  const struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace varkel
