#include "zura/sensing/upstream_damper.h"

#include "zura/sensing/mono.h"

namespace zav::zura::sensing {

bool UpstreamDamper::admits(uint64_t upstream, const Digest256& interest, Duration window, base::MonoTime now) {
  const bool admitted = map_.compute(std::pair(upstream, interest), [&](std::optional<base::MonoTime>& at) {
    if (!at) {
      at = now;
      return true;
    }
    if (now < *at || mono_elapsed(*at, now) < window) return false;
    at = now;
    return true;
  });
  if (map_.size() > kSoftBound) {
    map_.retain([&](const auto&, base::MonoTime& at) { return at > now || mono_elapsed(at, now) < kPruneAge; });
  }
  return admitted;
}

bool sensing_upstream_damper_admits(UpstreamDamper& damper, uint64_t upstream, const Digest256& interest,
                                    Duration window) {
  return damper.admits(upstream, interest, window, base::mono_now());
}

}  // namespace zav::zura::sensing
