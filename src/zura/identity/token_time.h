// The clock every token check reads: Unix time in whole seconds from the
// process wall clock (0 before 1970), taken at the moment of the check.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace zav::zura {

[[nodiscard]] inline uint64_t token_now_secs() { return base::wall_now_ns() / 1'000'000'000; }

}  // namespace zav::zura
