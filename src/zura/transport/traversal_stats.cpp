#include "zura/transport/traversal_stats.h"

namespace zav::zura {

TraversalStatsSnapshot TraversalStats::snapshot() const {
  constexpr auto r = std::memory_order_relaxed;
  TraversalStatsSnapshot s;
  s.punches_attempted = punches_attempted.load(r);
  s.punches_succeeded = punches_succeeded.load(r);
  s.punches_failed =
      s.punches_attempted > s.punches_succeeded ? s.punches_attempted - s.punches_succeeded : 0;
  s.relay_fallbacks = relay_fallbacks.load(r);
  s.punch_timeouts = punch_timeouts.load(r);
  s.punch_rejections = punch_rejections.load(r);
  s.rendezvous_no_relay = rendezvous_no_relay.load(r);
  s.upgrades_attempted = upgrades_attempted.load(r);
  s.upgrades_succeeded = upgrades_succeeded.load(r);
  s.upgrades_deferred_busy = upgrades_deferred_busy.load(r);
  s.port_mapping_active = port_mapping_active.load(r);
  if (auto ext = port_mapping_external.load()) s.port_mapping_external = *ext;
  s.port_mapping_renewals = port_mapping_renewals.load(r);
  return s;
}

}  // namespace zav::zura
