// The heartbeat loop: one housekeeping tick per `heartbeat_interval`, each
// a fresh sleep after the previous tick's work, the first one period after
// start.
#include "rt/time.h"
#include "zura/node/detail/loops.h"
#include "zura/node/detail/until_stopped.h"

namespace zav::zura::detail {

namespace {

// Heartbeats, ageing of routes, edges and caches, and failure detection
// come with the housekeeping work; the tick itself is already here.
void heartbeat_tick(HeartbeatInputs& /*in*/) {}

}  // namespace

rt::Task<void> heartbeat_loop(ShutdownSignal stop, std::shared_ptr<HeartbeatInputs> in) {
  for (;;) {
    const bool stopped = !(co_await until_stopped(stop, rt::sleep(in->interval))).has_value();
    if (stopped) co_return;
    heartbeat_tick(*in);
  }
}

}  // namespace zav::zura::detail
