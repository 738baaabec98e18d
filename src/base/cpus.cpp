#include "base/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>

namespace zav::base {

unsigned available_cpus() noexcept {
  // A fixed cpu_set_t covers 1024 CPUs; a kernel configured for more
  // refuses it with EINVAL, so the set grows until the mask fits.
  for (int n = CPU_SETSIZE; n <= (1 << 16); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<unsigned>(count) : 1u;
    if (err != EINVAL) break;
  }
  // No mask to read: the CPUs online are the best remaining guess.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace zav::base
