// The relayed-to-direct upgrade loop: one pass per second, missed ticks
// taken back to back, the first pass one second after the loop begins. It
// holds the node only weakly, and never across a wait. A pass only reads
// the peer table and spawns attempts; the handshakes run in those.
#include <utility>
#include <vector>

#include "rt/runtime.h"
#include "rt/time.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/detail/loops.h"
#include "zura/node/detail/until_stopped.h"
#include "zura/node/folds.h"
#include "zura/node/rendezvous_pair.h"
#include "zura/node/sessions.h"
#include "zura/node/upgrade_cache.h"
#include "zura/node/zura_node.h"
#include "zura/transport/session.h"
#include "zura/transport/traversal_stats.h"

namespace zav::zura {

namespace {

constexpr base::Duration kUpgradePeriod = base::Duration::from_secs(1);
constexpr base::Duration kBusyDeferral = base::Duration::from_secs(1);

struct RunningGuard {
  explicit RunningGuard(SharedCounter c) : count(std::move(c)) { count->fetch_add(1); }
  ~RunningGuard() { count->fetch_sub(1); }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
  SharedCounter count;
};

bool reached_directly(const NodeSessions& s, const base::SocketAddr& addr, uint64_t peer) {
  auto mapped = s.addr_to_node.get(addr);
  return mapped && *mapped == peer;
}

struct AttemptStart {
  base::SocketAddr addr;
  std::array<uint8_t, 32> static_key{};
  uint64_t session_id = 0;
  bool busy = false;
};

rt::Task<void> upgrade_attempt(std::shared_ptr<ZuraNode> node, UpgradeAttemptGuard guard, uint64_t peer) {
  (void)guard;  // held to the end: clears the in-flight mark however the attempt ends
  auto& cache = node->traversal->upgrade_cache;
  auto& stats = *node->traversal->traversal_stats;
  std::optional<AttemptStart> start;
  node->sessions->peers.read(peer, [&](const PeerInfo& p) {
    if (!p.session) return;
    start.emplace(AttemptStart{p.addr, p.static_key, p.session->session_id(),
                               p.session->stream_count() > 0 || p.session->has_unacked()});
  });
  if (!start) co_return;
  if (reached_directly(*node->sessions, start->addr, peer)) {
    ZuraNode::upgrade_record_done(cache, peer);
    co_return;
  }
  if (start->busy) {
    stats.upgrades_deferred_busy.fetch_add(1, std::memory_order_relaxed);
    ZuraNode::upgrade_record_defer(cache, peer, kBusyDeferral);
    co_return;
  }
  const NatPairClass pair = classify_nat_pair(node->nat_class(), node->peer_nat_class(peer));
  if (pair != NatPairClass::Direct) {
    ZuraNode::upgrade_record_defer(cache, peer, nat_pair_deferral(pair, node->node_id, peer));
    co_return;
  }
  const std::optional<base::SocketAddr> public_addr = reflex_addr_for(*node->folds->capability_fold, peer);
  if (!public_addr) {
    ZuraNode::upgrade_record_failure(cache, node->node_id, peer);
    co_return;
  }
  if (*public_addr == start->addr) {
    ZuraNode::upgrade_record_done(cache, peer);
    co_return;
  }
  stats.upgrades_attempted.fetch_add(1, std::memory_order_relaxed);
  auto r = co_await node->connect_via_cas(*public_addr, start->static_key, peer, start->session_id);
  if (r && *r) {
    stats.upgrades_succeeded.fetch_add(1, std::memory_order_relaxed);
    ZuraNode::upgrade_record_done(cache, peer);
  } else {
    ZuraNode::upgrade_record_failure(cache, node->node_id, peer);
  }
}

}  // namespace

void ZuraNode::upgrade_pass(const std::shared_ptr<ZuraNode>& node) {
  const base::MonoTime now = base::mono_now();
  std::vector<std::pair<uint64_t, base::SocketAddr>> relayed;
  node->sessions->peers.for_each([&](uint64_t peer, const PeerInfo& p) {
    if (node->node_id < peer) relayed.emplace_back(peer, p.addr);
  });
  auto& cache = node->traversal->upgrade_cache;
  std::vector<uint64_t> candidates;
  for (const auto& [peer, addr] : relayed) {
    if (reached_directly(*node->sessions, addr, peer)) continue;
    const bool due = cache.read(peer, [now](const UpgradeCacheEntry& e) { return upgrade_due(e, now); }).value_or(true);
    if (due) candidates.push_back(peer);
  }
  if (candidates.empty()) return;
  auto shared_cache = upgrade_cache_of(node->traversal);
  for (const uint64_t peer : candidates) {
    const bool claimed = cache.upsert(
        peer,
        [] {
          UpgradeCacheEntry e;
          e.next_attempt = base::mono_now();
          return e;
        },
        [](UpgradeCacheEntry& e) {
          if (!upgrade_due(e, base::mono_now())) return false;
          e.in_flight = true;
          return true;
        });
    if (!claimed) continue;
    UpgradeAttemptGuard guard(shared_cache, peer);
    rt::spawn(node->executor(), upgrade_attempt(node, std::move(guard), peer)).detach();
  }
}

namespace detail {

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
    ZuraNode::upgrade_pass(node);
  }
}

}  // namespace detail
}  // namespace zav::zura
