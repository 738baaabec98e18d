// Storage for the blocks behind the handles the C interface hands out.
//
// A handle's block is never given back: a host may call through a stale
// pointer (or free twice) for the life of the process, and the block must
// still be there to say "released". Taking the blocks from chunks that a
// process-wide list keeps reachable makes that deliberate retention visible
// to leak checkers as what it is, instead of one leak report per handle.
#pragma once

#include <cstddef>

namespace zav::ffi {

// `size` bytes aligned to `align` (a power of two, at most 4096), zeroed,
// valid until the process ends. Never fails: exhausted memory ends the
// process. Safe for concurrent use.
[[nodiscard]] void* arena_allocate(size_t size, size_t align) noexcept;

}  // namespace zav::ffi
