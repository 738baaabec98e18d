// The sensing emitter loop: woken by the sensing wake-up (a stored-permit
// notify) to emit due attestations and leader deliveries.
#include "rt/notify.h"
#include "zura/node/detail/loops.h"
#include "zura/node/detail/until_stopped.h"
#include "zura/node/sensing.h"

namespace zav::zura::detail {

rt::Task<void> sensing_emitter_loop(ShutdownSignal stop, std::shared_ptr<NodeSensing> sensing,
                                    std::shared_ptr<ZavSocket> /*socket*/, std::shared_ptr<NodeSessions> /*sessions*/,
                                    uint64_t /*node_id*/, uint32_t /*miss_factor*/) {
  for (;;) {
    const bool stopped = !(co_await until_stopped(stop, sensing->sensing_wakeup->notified())).has_value();
    if (stopped) co_return;
    // Emission and delivery come with the sensing work.
  }
}

}  // namespace zav::zura::detail
