// The per-peer authentication-failure throttle as the membership intake
// uses it: failures counted in a window, a peer at the threshold refused
// until a deadline. A threshold of 65535 turns it off. Monotonic time from
// the process clock. Each call holds one shard lock of `auth_failures` for
// its whole read-modify-write.
#pragma once

#include <cstdint>

namespace zav::zura {
struct DispatchCtx;
}

namespace zav::zura::detail {

[[nodiscard]] bool is_auth_throttled(DispatchCtx& ctx, uint64_t peer);
void record_auth_failure(DispatchCtx& ctx, uint64_t peer);
void clear_auth_failures(DispatchCtx& ctx, uint64_t peer);

}  // namespace zav::zura::detail
