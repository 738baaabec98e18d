// The system call behind random_bytes, replaceable so that tests can drive
// short reads, interruptions and failures.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace zav::base::detail {

// Same contract as getrandom(2): bytes written, or -1 with errno set.
using GetrandomFn = ssize_t (*)(void* buf, std::size_t len, unsigned flags);

// Installs `fn` (nullptr restores the system call) and returns the previous
// function. For tests only.
GetrandomFn replace_getrandom(GetrandomFn fn) noexcept;

// The largest request random_bytes makes in one call.
inline constexpr std::size_t kMaxGetrandomRequest = 256;

}  // namespace zav::base::detail
