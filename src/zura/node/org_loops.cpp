// The org loops: the exact-expiry timer of scoped records and the org
// routing supervisor.
#include "base/clock.h"
#include "rt/semaphore.h"
#include "rt/time.h"
#include "zura/node/detail/loops.h"
#include "zura/node/detail/until_stopped.h"
#include "zura/node/org.h"

namespace zav::zura::detail {

rt::Task<void> exact_expiry_timer(ShutdownSignal stop, std::shared_ptr<ScopedDiscoveryState> scoped_discovery,
                                  std::shared_ptr<ScopedMutationPublication> scoped_mutations) {
  auto mutations = scoped_mutations->subscribe();
  for (;;) {
    // With no scoped record there is no expiry to sleep until: only a
    // mutation can bring one.
    const bool changed = co_await next_change(stop, mutations.changed());
    if (!changed) co_return;
    if (scoped_discovery->sweep_expired(base::mono_now()) > 0) {
      scoped_mutations->publish(scoped_mutations->generation() + 1);
    }
  }
}

rt::Task<void> org_routing_supervisor(ShutdownSignal stop, std::shared_ptr<NodeOrgRoutingRegistry> /*org_routing*/,
                                      std::shared_ptr<base::Slot<const RoutingHealth>> /*routing_health*/,
                                      std::shared_ptr<rt::AsyncMutex> /*org_routing_lock*/,
                                      rt::WatchReceiver<uint64_t> mutations,
                                      std::shared_ptr<ScopedDiscoveryState> /*scoped_discovery*/) {
  for (;;) {
    const bool changed = co_await next_change(stop, mutations.changed());
    if (!changed) co_return;
    // Re-applying dirty routing slots comes with the org routing work.
  }
}

}  // namespace zav::zura::detail
