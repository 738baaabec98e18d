#include "pelox/replication_election.h"

#include <algorithm>
#include <vector>

namespace zav::pelox {

std::optional<uint64_t> elect(std::span<const uint64_t> peers, uint64_t own_id, const PeerLatencyFn& peer_latency,
                              const std::function<bool(uint64_t)>& alive) {
  struct Candidate {
    uint64_t id;
    base::Duration latency;
  };
  std::vector<Candidate> candidates;
  for (uint64_t id : peers) {
    if (id == own_id) {
      candidates.push_back({id, base::Duration{}});
    } else if (alive(id)) {
      auto l = peer_latency ? peer_latency(id) : std::nullopt;
      candidates.push_back({id, l ? *l : base::Duration::never()});
    }
  }
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.latency != b.latency) return a.latency < b.latency;
    return a.id < b.id;
  });
  return candidates.front().id;
}

}  // namespace zav::pelox
