// The capability loops: garbage collection of accepted announcements and
// scoped records, periodic re-announcing, announcing on change, and the
// fold-generation collection.
#include "base/clock.h"
#include "rt/time.h"
#include "zura/node/detail/loops.h"
#include "zura/node/detail/until_stopped.h"
#include "zura/node/org.h"

namespace zav::zura {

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

namespace detail {

namespace {

constexpr base::Duration kFoldGenerationGcPeriod = base::Duration::from_secs(300);

}  // namespace

rt::Task<void> capability_gc_loop(ShutdownSignal stop, base::Duration interval, base::Duration max_age,
                                  std::shared_ptr<ScopedDiscoveryState> scoped_discovery,
                                  std::shared_ptr<ScopedMutationPublication> scoped_mutations,
                                  std::shared_ptr<ProximityGraph> /*proximity*/,
                                  std::shared_ptr<SeenAnnouncements> seen_announcements) {
  for (;;) {
    const bool stopped = !(co_await until_stopped(stop, rt::sleep(interval))).has_value();
    if (stopped) co_return;
    const auto now = base::mono_now();
    prune_seen_announcements(*seen_announcements, now, max_age);
    if (scoped_discovery->sweep_expired(now) > 0) {
      scoped_mutations->publish(scoped_mutations->generation() + 1);
    }
  }
}

rt::Task<void> capability_reannounce_loop(ShutdownSignal stop, base::Duration interval,
                                          base::Duration /*min_interval*/, SelfWeak self) {
  if (interval.is_never() || interval.is_zero()) {
    co_await wait_stopped(stop);
    co_return;
  }
  for (;;) {
    const bool stopped = !(co_await until_stopped(stop, rt::sleep(interval))).has_value();
    if (stopped) co_return;
    const auto* weak = self->get();
    if (!weak) continue;  // started without a shared handle: nothing to announce from
    auto node = weak->lock();
    if (!node) co_return;
    // Building, signing and broadcasting the announcement, and the NAT
    // reclassification, come with the announcement work.
  }
}

rt::Task<void> capability_announce_on_change_loop(ShutdownSignal stop, base::Duration /*interval*/,
                                                  base::Duration /*min_interval*/, base::Duration debounce,
                                                  rt::WatchReceiver<uint64_t> trigger, SelfWeak self) {
  if (debounce.is_never()) {
    co_await wait_stopped(stop);
    co_return;
  }
  for (;;) {
    const bool changed = co_await next_change(stop, trigger.changed());
    if (!changed) co_return;
    const bool stopped = !(co_await until_stopped(stop, rt::sleep(debounce))).has_value();
    if (stopped) co_return;
    const auto* weak = self->get();
    if (!weak) continue;
    auto node = weak->lock();
    if (!node) co_return;
    // The announcement and its event pingwave come with the announcement
    // work.
  }
}

rt::Task<void> fold_generation_gc_loop(ShutdownSignal stop, std::shared_ptr<NodeFolds> /*folds*/) {
  for (;;) {
    const bool stopped = !(co_await until_stopped(stop, rt::sleep(kFoldGenerationGcPeriod))).has_value();
    if (stopped) co_return;
    // The fold-generation table is trimmed by the announcement work.
  }
}

}  // namespace detail
}  // namespace zav::zura
