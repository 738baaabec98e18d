// The session view: rebuilt whole from the peer table and the entity
// bindings after every change to either, never edited in place.
#include <set>
#include <utility>
#include <vector>

#include "zura/node/sessions.h"
#include "zura/transport/session.h"

namespace zav::zura {

std::optional<SessionEligibilityEntry> SessionProjection::eligibility(const EntityId& entity) const {
  auto it = sessions.find(entity);
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

namespace {

struct RecordView {
  uint64_t node_id = 0;
  uint64_t session_id = 0;
  SessionPathKind kind = SessionPathKind::Direct;
  friend bool operator==(const RecordView&, const RecordView&) = default;
};

std::optional<RecordView> record_of(const NodeIdMap<PeerInfo>& peers, uint64_t node) {
  return peers.read(node, [](const PeerInfo& p) {
    return RecordView{p.node_id, p.session ? p.session->session_id() : 0,
                      p.direct ? SessionPathKind::Direct : SessionPathKind::Relayed};
  });
}

}  // namespace

std::optional<uint64_t> NodeSessionRouting::republish_locked(const NodeIdMap<PeerInfo>& peers,
                                                             const NodeIdMap<EntityId>& node_entities) {
  const uint64_t g = generation_.load(std::memory_order_acquire);
  if (g == kExhausted) return std::nullopt;
  if (g == kExhausted - 1) {
    generation_.store(kExhausted, std::memory_order_release);
    return std::nullopt;
  }

  std::vector<std::pair<uint64_t, EntityId>> bindings;
  node_entities.for_each([&](uint64_t node, const EntityId& e) { bindings.emplace_back(node, e); });

  auto next = std::make_shared<SessionProjection>();
  std::set<EntityId> excluded;
  for (const auto& [node, entity] : bindings) {
    const auto first = record_of(peers, node);
    if (!first || first->node_id != node) continue;
    // Read the binding and the record again: a peer that moved while the
    // view was built stays out of it rather than show a mixed record.
    const bool still_bound = node_entities.read(node, [&](const EntityId& e) { return e == entity; }).value_or(false);
    const auto second = record_of(peers, node);
    if (!second || !still_bound || *second != *first) {
      excluded.insert(entity);
      continue;
    }
    const SessionEligibilityEntry entry{first->kind, node, first->session_id};
    if (!next->sessions.emplace(entity, entry).second) excluded.insert(entity);
  }
  for (const auto& e : excluded) next->sessions.erase(e);

  next->generation = g + 1;
  view_.store(std::move(next));
  generation_.store(g + 1, std::memory_order_release);
  publications_.fetch_add(1, std::memory_order_acq_rel);
  return g + 1;
}

}  // namespace zav::zura
