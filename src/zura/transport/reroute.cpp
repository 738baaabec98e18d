#include "zura/transport/reroute.h"

#include <algorithm>
#include <vector>

namespace zav::zura {

ReroutePolicy::ReroutePolicy(std::shared_ptr<RoutingTable> table,
                             std::shared_ptr<const PeerAddrMap> peer_addrs)
    : table_(std::move(table)), peer_addrs_(std::move(peer_addrs)) {}

ReroutePolicy& ReroutePolicy::with_peer_snapshot(PeerSnapshotSource source) {
  peer_snapshot_ = std::make_shared<const PeerSnapshotSource>(std::move(source));
  return *this;
}

void ReroutePolicy::set_verdict_check(VerdictCheck check) {
  (void)verdict_check_.set(std::move(check));
}

bool ReroutePolicy::verdict_current(uint64_t node_id, uint64_t epoch) const {
  if (epoch == 0) return true;
  const VerdictCheck* check = verdict_check_.get();
  return !check || (*check)(node_id, epoch);
}

std::optional<PeerLinkSnapshot> ReroutePolicy::snapshot(uint64_t node_id) const {
  return (*peer_snapshot_)(node_id);
}

void ReroutePolicy::apply_failure(uint64_t node_id, uint64_t incarnation, uint64_t epoch) {
  const std::optional<base::SocketAddr> failed_addr = peer_addrs_->get(node_id);
  if (!failed_addr) return;
  const base::SocketAddr& f = *failed_addr;

  std::optional<PeerLinkSnapshot> s0;
  if (peer_snapshot_) {
    s0 = snapshot(node_id);
    if (incarnation != 0 && s0 && s0->incarnation != incarnation) return;
  }
  if (!verdict_current(node_id, epoch)) return;

  std::vector<uint64_t> dests;
  for (const auto& [dest, entry] : table_->all_route_candidates()) {
    const bool through = entry.via ? *entry.via == node_id : entry.next_hop_addr == f;
    if (through) dests.push_back(dest);
  }
  std::sort(dests.begin(), dests.end());
  dests.erase(std::unique(dests.begin(), dests.end()), dests.end());
  if (dests.empty()) return;

  // The snapshot answer must not have moved to another session meanwhile.
  auto same_session = [&] {
    if (!peer_snapshot_) return true;
    auto s = snapshot(node_id);
    if (s.has_value() != s0.has_value()) return false;
    return !s || s->incarnation == s0->incarnation;
  };

  uint64_t removals = 0;
  for (uint64_t d : dests) {
    for (int attempt = 0; attempt < kAttemptsPerDestination; ++attempt) {
      auto obs = table_->observe(d);
      if (!obs) break;
      const bool through = (obs->authenticated.present && obs->authenticated.via == node_id) ||
                           (obs->unauthenticated.present && obs->unauthenticated.next_hop_addr == f);
      if (!through) break;
      if (!same_session()) break;
      if (!verdict_current(node_id, epoch)) break;
      if (table_->generation_wrapped()) continue;
      auto outcome = table_->remove_failed_candidates_if_unchanged(d, obs->generation, node_id, f);
      if (!outcome) continue;
      if (outcome->removed) ++removals;
      break;
    }
  }
  if (removals != 0) failure_reroutes_.fetch_add(1, std::memory_order_relaxed);
}

void ReroutePolicy::apply_recovery(uint64_t node_id, uint64_t incarnation, uint64_t epoch) {
  base::SocketAddr r;
  bool direct = false;
  std::optional<PeerLinkSnapshot> s;
  if (peer_snapshot_) s = snapshot(node_id);
  if (s) {
    if (incarnation != 0 && s->incarnation != incarnation) return;
    r = s->addr;
    direct = s->direct_addr && *s->direct_addr == r;
  } else {
    auto addr = peer_addrs_->get(node_id);
    if (!addr) return;
    r = *addr;
  }
  if (!verdict_current(node_id, epoch)) return;

  const std::optional<uint64_t> via = direct ? std::optional<uint64_t>(node_id) : std::nullopt;
  auto obs = table_->observe(node_id);
  if (!obs) {
    if (table_->generation_wrapped()) return;
    // Generation 0 stands for "no record": this creates it only if still absent.
    if (table_->install_metered_if_unchanged(node_id, 0, via, r, RoutingTable::kDirectMetric))
      recovery_installs_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const bool in_place =
      direct ? obs->authenticated.fresh && obs->authenticated.via == node_id &&
                   obs->authenticated.next_hop_addr == r
             : obs->effective.present && obs->effective.next_hop_addr == r;
  if (in_place) return;
  if (table_->generation_wrapped()) return;
  if (table_->install_metered_if_unchanged(node_id, obs->generation, via, r,
                                           RoutingTable::kDirectMetric))
    recovery_installs_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace zav::zura
