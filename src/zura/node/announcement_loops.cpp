// The capability loops: garbage collection of accepted announcements,
// scoped records and the proximity graph; periodic re-announcing with its
// reflex-drift check; announcing on change; the deferred announce and the
// baseline wake; the fold-generation table and its collection.
#include <utility>

#include "base/clock.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "zura/capability/announcement.h"
#include "zura/capability/capability_set.h"
#include "zura/capability/proximity.h"
#include "zura/node/detail/loops.h"
#include "zura/node/detail/until_stopped.h"
#include "zura/node/folds.h"
#include "zura/node/lifecycle.h"
#include "zura/node/org.h"
#include "zura/node/traversal.h"
#include "zura/node/zura_node.h"

namespace zav::zura {

namespace {

constexpr base::Duration kFoldGenerationGcPeriod = base::Duration::from_secs(300);
constexpr uint64_t kFoldGenerationIdleUs = 3'600'000'000ull;
constexpr base::Duration kProximityNodeLifetime = base::Duration::from_secs(30);
constexpr base::Duration kProximityEdgeLifetime = base::Duration::from_secs(10);
constexpr base::Duration kOneShotTtl = base::Duration::from_secs(300);
constexpr base::Duration kSelfHandlePoll = base::Duration::from_millis(200);

base::Duration loop_period(base::Duration d) { return d.is_zero() ? base::Duration::from_secs(1) : d; }

}  // namespace

size_t prune_seen_announcements(SeenAnnouncements& seen, base::MonoTime now, base::Duration max_age) {
  const auto limit = max_age.to_chrono();
  size_t removed = 0;
  seen.retain([&](const SeenAnnouncementKey&, base::MonoTime& accepted) {
    // An instant after `now` counts as age zero.
    const auto age = accepted < now ? now - accepted : base::MonoTime::duration::zero();
    if (age >= limit) {
      ++removed;
      return false;
    }
    return true;
  });
  return removed;
}

size_t prune_fold_generations(FoldGenerationTable& table, uint64_t now_us) {
  const uint64_t threshold = now_us > kFoldGenerationIdleUs ? now_us - kFoldGenerationIdleUs : 0;
  size_t removed = 0;
  table.retain([&](const std::pair<uint16_t, uint64_t>&, FoldGenerationEntry& e) {
    if (e.last_used_us < threshold) {
      ++removed;
      return false;
    }
    return true;
  });
  return removed;
}

uint64_t ZuraNode::next_fold_generation(uint16_t kind, uint64_t key) {
  return folds->fold_generations->upsert(
      std::pair<uint16_t, uint64_t>{kind, key}, [] { return FoldGenerationEntry{}; },
      [](FoldGenerationEntry& e) {
        e.last_used_us = base::wall_now_us();
        return ++e.counter;
      });
}

bool ZuraNode::has_self_handle() const { return lifecycle->self_weak->get() != nullptr; }

rt::Task<void> ZuraNode::reclassify_if_reflex_drifted() {
  if (traversal->reflex_override_active.load(std::memory_order_acquire)) co_return;
  auto emission = announcements->local_emission.load();
  if (!emission) co_return;
  auto reflex = traversal->reflex_addr.load();
  if (!reflex) co_return;
  const auto& announced = emission->announcement->reflex_addr;
  if (announced && *announced == *reflex) co_return;
  // The following announcement carries whatever class and address the
  // reclassification committed.
  announcements->counters.reflex_drifts.fetch_add(1, std::memory_order_relaxed);
  co_await reclassify_nat();
}

void ZuraNode::spawn_deferred_announce(base::Duration delay, uint64_t deferred_seq) {
  const auto* weak = lifecycle->self_weak->get();
  if (!weak) {
    std::lock_guard lk(announcements->announce_rate_mu);
    announcements->announce_rate.deferred_pending = false;
    return;
  }
  announcements->counters.deferred_scheduled.fetch_add(1, std::memory_order_relaxed);
  rt::spawn(executor(), detail::deferred_announce_task(lifecycle->shutdown, delay, deferred_seq, *weak)).detach();
}

rt::Task<void> ZuraNode::flush_deferred_announce_probed(uint64_t deferred_seq, std::function<void()> probe) {
  auto self = shared_from_this();
  auto& ann = *announcements;
  uint64_t m = 0;
  std::optional<base::MonoTime> previous;
  {
    std::lock_guard lk(ann.announce_rate_mu);
    auto& r = ann.announce_rate;
    if (!r.deferred_pending || r.deferred_seq != deferred_seq) co_return;
    r.deferred_pending = false;
    m = ++r.send_seq;
    previous = r.last_sent;
    r.last_sent = base::mono_now();
  }
  auto bytes = co_await announcement_bytes_for_send_probed(std::move(probe), base::wall_now_ns() / 1'000'000'000ull);
  if (bytes) {
    auto send = std::make_shared<const SendEmission>(std::move(*bytes));
    co_await broadcast_emission(send);
    std::lock_guard lk(ann.announce_rate_mu);
    ann.announce_rate.broadcast_generation = std::max(ann.announce_rate.broadcast_generation, send->generation);
    ann.counters.deferred_sent.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  {
    std::lock_guard lk(ann.announce_rate_mu);
    if (ann.announce_rate.send_seq == m) ann.announce_rate.last_sent = previous;
  }
  auto r = co_await announce_loop(kOneShotTtl, std::nullopt, true, true);
  (void)r;  // background callers ignore the outcome
}

void ZuraNode::wake_baseline_reannounce() {
  const auto* weak = lifecycle->self_weak->get();
  if (!weak) return;
  if (!rt::Runtime::current()) return;
  rt::spawn(executor(), detail::baseline_wake_task(lifecycle->shutdown, *weak)).detach();
}

namespace detail {

rt::Task<void> deferred_announce_task(ShutdownSignal stop, base::Duration delay, uint64_t seq,
                                      std::weak_ptr<ZuraNode> weak) {
  const bool stopped = !(co_await until_stopped(stop, rt::sleep(delay))).has_value();
  if (stopped || stop.is_set()) co_return;
  auto node = weak.lock();
  if (!node) co_return;
  co_await node->flush_deferred_announce_probed(seq, {});
}

rt::Task<void> baseline_wake_task(ShutdownSignal stop, std::weak_ptr<ZuraNode> weak) {
  auto node = weak.lock();
  if (!node || stop.is_set()) co_return;
  auto r = co_await node->announce_from_baseline(kOneShotTtl, std::nullopt, true);
  (void)r;
}

rt::Task<void> capability_gc_loop(ShutdownSignal stop, base::Duration interval, base::Duration max_age,
                                  std::shared_ptr<ScopedDiscoveryState> scoped_discovery,
                                  std::shared_ptr<ScopedMutationPublication> scoped_mutations,
                                  std::shared_ptr<ProximityGraph> proximity,
                                  std::shared_ptr<SeenAnnouncements> seen_announcements) {
  if (interval.is_never()) {
    co_await wait_stopped(stop);
    co_return;
  }
  rt::Interval ticks(loop_period(interval), rt::MissedTick::Burst);
  co_await ticks.tick();  // the first tick is immediate: no sweep at start
  for (;;) {
    const bool stopped = !(co_await until_stopped(stop, ticks.tick())).has_value();
    if (stopped) co_return;
    prune_seen_announcements(*seen_announcements, base::mono_now(), max_age);
    if (scoped_discovery->sweep_expired(base::mono_now()) > 0) {
      scoped_mutations->publish(scoped_mutations->generation() + 1);
    }
    (void)proximity->expire_stale(kProximityNodeLifetime);
    (void)proximity->expire_stale_edges(kProximityEdgeLifetime);
  }
}

rt::Task<void> capability_reannounce_loop(ShutdownSignal stop, base::Duration interval, base::Duration ttl,
                                          SelfWeak self) {
  if (interval.is_never()) {
    co_await wait_stopped(stop);
    co_return;
  }
  rt::Interval ticks(loop_period(interval), rt::MissedTick::Burst);
  co_await ticks.tick();  // no re-announce at start
  for (;;) {
    const bool stopped = !(co_await until_stopped(stop, ticks.tick())).has_value();
    if (stopped) co_return;
    const auto* weak = self->get();
    if (!weak) continue;  // started without a shared handle: nothing to announce from
    auto node = weak->lock();
    if (!node) co_return;
    co_await node->reclassify_if_reflex_drifted();
    auto r = co_await node->announce_from_baseline(ttl, std::nullopt, true);
    (void)r;
  }
}

rt::Task<void> capability_announce_on_change_loop(ShutdownSignal stop, base::Duration debounce, base::Duration ttl,
                                                  std::shared_ptr<CapabilityChangeSignal> signal, SelfWeak self) {
  if (debounce.is_never()) {
    co_await wait_stopped(stop);
    co_return;
  }
  auto trigger = signal->subscribe();
  for (;;) {
    const bool changed = co_await next_change(stop, trigger.changed());
    if (!changed) co_return;
    while (!self->get()) {
      const bool stopped = !(co_await until_stopped(stop, rt::sleep(kSelfHandlePoll))).has_value();
      if (stopped) co_return;
    }
    auto node = self->get()->lock();
    if (!node) co_return;
    const bool stopped = !(co_await until_stopped(stop, rt::sleep(debounce))).has_value();
    if (stopped) co_return;
    // Every change up to here, those during the debounce included, is in
    // the coming announcement; a later one wakes the loop again.
    trigger = signal->subscribe();
    auto r = co_await node->announce_from_baseline(ttl, std::nullopt, true);
    (void)r;
    node->emit_event_pingwave(false);
  }
}

rt::Task<void> fold_generation_gc_loop(ShutdownSignal stop, std::shared_ptr<NodeFolds> folds) {
  rt::Interval ticks(kFoldGenerationGcPeriod, rt::MissedTick::Burst);
  co_await ticks.tick();
  for (;;) {
    const bool stopped = !(co_await until_stopped(stop, ticks.tick())).has_value();
    if (stopped) co_return;
    prune_fold_generations(*folds->fold_generations, base::wall_now_us());
  }
}

}  // namespace detail
}  // namespace zav::zura
