// The relayed-to-direct upgrade loop's schedule: one pass per second,
// missed ticks taken back to back, the first pass one second after the
// loop begins. It holds the node only weakly, and never across a wait.
#include "rt/time.h"
#include "zura/node/detail/loops.h"
#include "zura/node/detail/until_stopped.h"
#include "zura/node/zura_node.h"

namespace zav::zura::detail {

namespace {

constexpr base::Duration kUpgradePeriod = base::Duration::from_secs(1);

struct RunningGuard {
  explicit RunningGuard(SharedCounter c) : count(std::move(c)) { count->fetch_add(1); }
  ~RunningGuard() { count->fetch_sub(1); }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
  SharedCounter count;
};

// Finding relayed peers and starting an attempt for each comes with the
// traversal work; a pass never waits on its attempts.
void upgrade_pass(ZuraNode& /*node*/) {}

}  // namespace

rt::Task<void> direct_upgrade_loop(ShutdownSignal stop, std::weak_ptr<ZuraNode> weak, SharedCounter running) {
  RunningGuard guard(std::move(running));
  {
    auto node = weak.lock();
    if (!node || !node->config.auto_direct_upgrade) co_return;
  }
  rt::Interval ticks(kUpgradePeriod, rt::MissedTick::Burst);
  co_await ticks.tick();  // due at once; the first pass waits for the next
  for (;;) {
    if (stop.is_set()) co_return;
    const bool stopped = !(co_await until_stopped(stop, ticks.tick())).has_value();
    if (stopped) co_return;
    auto node = weak.lock();
    if (!node) co_return;
    upgrade_pass(*node);
  }
}

}  // namespace zav::zura::detail
