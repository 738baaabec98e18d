#include "zura/node/upgrade_cache.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "zura/node/zura_node.h"

namespace zav::zura {

namespace {

UpgradeCacheEntry fresh_entry() {
  UpgradeCacheEntry e;
  e.next_attempt = base::mono_now();
  return e;
}

base::MonoTime after_now(base::Duration d) { return base::deadline_after(base::mono_now(), d); }

}  // namespace

uint32_t splitmix64_top24(uint64_t x) noexcept {
  uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z = z ^ (z >> 31);
  return static_cast<uint32_t>(z >> 40);
}

base::Duration jittered_delay(base::Duration base, base::Duration span, uint64_t x) noexcept {
  const uint64_t b = base.as_nanos_saturating();
  const unsigned __int128 cut = (static_cast<unsigned __int128>(span.as_nanos_saturating()) * splitmix64_top24(x)) >> 24;
  const uint64_t c = cut > b ? b : static_cast<uint64_t>(cut);
  return base::Duration::from_nanos(b - c);
}

base::Duration upgrade_failure_backoff(uint64_t seed, uint64_t peer_node_id, uint32_t failures) noexcept {
  const uint64_t f = failures;
  const uint64_t x = seed ^ std::rotl(peer_node_id, 32) ^ (f * 0x2545F4914F6CDD1DULL);
  const auto bound = base::Duration::from_secs(uint64_t{1} << (std::min<uint64_t>(f, 5) + 1));
  return jittered_delay(bound, base::Duration::from_nanos(bound.as_nanos_saturating() / 4), x);
}

uint64_t upgrade_pair_jitter_input(uint64_t own_node_id, uint64_t peer_node_id) noexcept {
  return own_node_id ^ std::rotl(peer_node_id, 32);
}

std::shared_ptr<UpgradeCache> upgrade_cache_of(const std::shared_ptr<NodeTraversal>& traversal) {
  return std::shared_ptr<UpgradeCache>(traversal, &traversal->upgrade_cache);
}

bool upgrade_due(const UpgradeCacheEntry& e, base::MonoTime now) noexcept {
  return !e.done && !e.in_flight && e.next_attempt <= now;
}

void reset_upgrade_records(NodeIdMap<UpgradeCacheEntry>& cache) {
  const base::MonoTime now = base::mono_now();
  cache.retain([now](uint64_t, UpgradeCacheEntry& e) {
    e.next_attempt = now;
    e.failures = 0;
    e.done = false;
    return true;
  });
}

UpgradeAttemptGuard::~UpgradeAttemptGuard() {
  if (!cache_) return;
  (void)cache_->compute(peer_, [](std::optional<UpgradeCacheEntry>& e) {
    if (e) e->in_flight = false;
  });
}

void ZuraNode::upgrade_record_done(UpgradeCache& cache, uint64_t peer_node_id) {
  cache.upsert(peer_node_id, fresh_entry, [](UpgradeCacheEntry& e) { e.done = true; });
}

void ZuraNode::upgrade_record_defer(UpgradeCache& cache, uint64_t peer_node_id, base::Duration delay) {
  cache.upsert(peer_node_id, fresh_entry, [&](UpgradeCacheEntry& e) { e.next_attempt = after_now(delay); });
}

void ZuraNode::upgrade_record_failure(UpgradeCache& cache, uint64_t seed, uint64_t peer_node_id) {
  cache.upsert(peer_node_id, fresh_entry, [&](UpgradeCacheEntry& e) {
    if (e.failures != std::numeric_limits<uint32_t>::max()) ++e.failures;
    e.next_attempt = after_now(upgrade_failure_backoff(seed, peer_node_id, e.failures));
  });
}

}  // namespace zav::zura
