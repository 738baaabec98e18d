#include "zura/fold/reservation_fold.h"

namespace zav::zura {

using Tag = ReservationState::Tag;

MergeDecision ReservationFoldKind::merge(const FoldEntry<Payload>* current,
                                         const SignedAnnouncement<Payload>& candidate) {
  if (!current) return MergeDecision::Insert;
  const ReservationState& cur = current->payload.state;
  const ReservationState& cand = candidate.payload.state;
  if (candidate.node_id == current->node_id) {
    if (candidate.generation <= current->generation) return MergeDecision::Keep;
    switch (cand.tag) {
      case Tag::Released:
        return cur.tag == Tag::Released ? MergeDecision::Keep : MergeDecision::Replace;
      case Tag::Held:
        return cand.holder == candidate.node_id && cur.tag != Tag::Pinned ? MergeDecision::Replace
                                                                          : MergeDecision::Keep;
      case Tag::Pinned:
        return cand.holder == candidate.node_id ? MergeDecision::Replace : MergeDecision::Keep;
    }
    return MergeDecision::Keep;
  }
  switch (cur.tag) {
    case Tag::Released:
      return MergeDecision::Replace;
    case Tag::Pinned:
      return MergeDecision::Keep;
    case Tag::Held:
      if (cand.tag == Tag::Held && cand.holder == candidate.node_id && base::wall_now_us() >= cur.value)
        return MergeDecision::Replace;
      return MergeDecision::Keep;
  }
  return MergeDecision::Keep;
}

ReservationFoldKind::QueryResult ReservationFoldKind::query(
    const absl::flat_hash_map<Key, FoldEntry<Payload>>& entries, const Index&, const Query& q) {
  auto it = entries.find(q.island_id);
  if (it == entries.end() || it->second.payload.state.tag == Tag::Released) return std::nullopt;
  return it->second.payload.state.holder;
}

std::optional<uint64_t> holder_of(const ReservationFold& fold, uint64_t island_id) {
  fold.count_query();
  auto r = fold.read_state();
  return ReservationFoldKind::query(r->entries, EmptyIndex{}, {island_id});
}

}  // namespace zav::zura
