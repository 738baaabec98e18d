// Call ids: fresh, non-zero, random u64 values.
#pragma once

#include <cstdint>

namespace zav::zura {

// Draws from a per-thread buffer of 512 random bytes, refilled from the
// system's source. When the source fails, the id comes from a process-wide
// counter starting at 1 instead, and the next call tries the source again.
// Never 0; never fails. Safe for concurrent use.
[[nodiscard]] uint64_t mint_random_call_id();

}  // namespace zav::zura
