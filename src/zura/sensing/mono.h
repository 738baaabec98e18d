// Instant arithmetic for sensing. Intervals and leases come from peers, so
// `now + interval × factor` can pass the clock's range; every table uses
// these helpers instead of plain `+`, which would overflow the signed
// representation of the monotonic clock.
#pragma once

#include <optional>

#include "base/clock.h"
#include "base/duration.h"

namespace zav::zura::sensing {

using base::MonoTime;

// `now + d`, clamped to the latest representable instant.
[[nodiscard]] inline MonoTime mono_add_sat(MonoTime now, base::Duration d) { return base::deadline_after(now, d); }

// `t - d`, or nothing when that would pass the earliest representable instant.
[[nodiscard]] inline std::optional<MonoTime> mono_sub_checked(MonoTime t, base::Duration d) {
  const auto want = std::chrono::duration_cast<MonoTime::duration>(d.to_chrono());
  // min + want cannot overflow: want is not negative.
  if (t.time_since_epoch() < MonoTime::min().time_since_epoch() + want) return std::nullopt;
  return t - want;
}

// The time from `earlier` to `later` as a duration; zero when `later` is not after it.
[[nodiscard]] inline base::Duration mono_elapsed(MonoTime earlier, MonoTime later) {
  if (later <= earlier) return base::Duration::zero();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier).count();
  return base::Duration::from_nanos(static_cast<uint64_t>(ns));
}

}  // namespace zav::zura::sensing
