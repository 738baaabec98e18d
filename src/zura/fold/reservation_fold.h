// The reservation fold (kind 3): one reservation per island, decided by the
// merge rule below, and the island-topology fold (kind 4): one record per
// island, accepted only from its host.
#pragma once

#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "zura/fold/fold.h"

namespace zav::zura {

struct ReservationFoldKind {
  static constexpr uint16_t kKindId = fold_wire::kReservationKind;
  static constexpr uint32_t kDefaultTtlSecs = 30;
  static constexpr std::string_view kStatsName = "fold:res:";
  using Payload = ReservationAnnouncement;
  using Key = uint64_t;
  using Index = EmptyIndex;
  struct Query {
    uint64_t island_id = 0;
  };
  using QueryResult = std::optional<uint64_t>;

  static Key key_of(const SignedAnnouncement<Payload>& env) { return env.payload.island_id; }
  static Index build_index() { return {}; }
  // Same publisher: strictly newer generations only, never naming another
  // holder, never a timed hold over a pin. Another publisher: takes a
  // released island, never a pinned one, and a held one only once its hold
  // has passed and with a hold naming itself. Reads the wall clock.
  static MergeDecision merge(const FoldEntry<Payload>* current, const SignedAnnouncement<Payload>& candidate);
  static QueryResult query(const absl::flat_hash_map<Key, FoldEntry<Payload>>& entries, const Index&,
                           const Query& q);
};

struct IslandFoldKind {
  static constexpr uint16_t kKindId = fold_wire::kIslandKind;
  static constexpr uint32_t kDefaultTtlSecs = 30;
  static constexpr std::string_view kStatsName = "fold:island:";
  using Payload = IslandRecord;
  using Key = uint64_t;
  using Index = EmptyIndex;
  // The records whose host is in the set.
  struct Query {
    absl::flat_hash_set<uint64_t, FxU64Hasher> hosts;
  };
  using QueryResult = std::vector<IslandRecord>;

  static Key key_of(const SignedAnnouncement<Payload>& env) { return env.payload.id; }
  static Index build_index() { return {}; }
  static MergeDecision merge(const FoldEntry<Payload>* current, const SignedAnnouncement<Payload>& candidate) {
    const auto& rec = candidate.payload;
    if (rec.host != candidate.node_id || !std::isfinite(rec.load)) return MergeDecision::Keep;
    if (!current) return MergeDecision::Insert;
    if (current->node_id == candidate.node_id && current->generation < candidate.generation)
      return MergeDecision::Replace;
    return MergeDecision::Keep;
  }
  static QueryResult query(const absl::flat_hash_map<Key, FoldEntry<Payload>>& entries, const Index&,
                           const Query& q) {
    QueryResult out;
    for (const auto& [id, e] : entries) {
      if (q.hosts.contains(e.payload.host)) out.push_back(e.payload);
    }
    return out;
  }
};

using ReservationFold = Fold<ReservationFoldKind>;
using IslandTopologyFold = Fold<IslandFoldKind>;

// The holder recorded for the island (held or pinned), whatever its hold
// time; counts one query.
[[nodiscard]] std::optional<uint64_t> holder_of(const ReservationFold& fold, uint64_t island_id);

}  // namespace zav::zura
