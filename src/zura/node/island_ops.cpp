// Island reservations and island topology: signed fold envelopes (kinds 3
// and 4) applied to this node's own folds first and then sent to every
// peer on subprotocol 0x1000, and island matching over the local folds.
#include <cmath>
#include <utility>
#include <vector>

#include "rt/select.h"
#include "zura/fold/island_match.h"
#include "zura/fold/reservation_fold.h"
#include "zura/fold/wire.h"
#include "zura/fold/wire_constants.h"
#include "zura/node/announcements.h"
#include "zura/node/folds.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"

namespace zav::zura {

namespace {

using bus::AdapterError;

template <class P>
SignedAnnouncement<P> signed_envelope(const ZuraNode& node, uint16_t kind, uint64_t generation, P payload) {
  SignedAnnouncement<P> env;
  env.kind = kind;
  env.reserved = 0;
  env.node_id = node.node_id;
  env.generation = generation;
  env.timestamp_us = base::wall_now_us();
  env.ttl_secs = std::nullopt;  // receivers keep it their default 30 s
  env.reserved_byte = 0;
  env.payload = std::move(payload);
  const auto signature = node.keypair->sign(to_sign(env));
  env.signature.assign(signature.begin(), signature.end());
  return env;
}

rt::Task<bool> send_fold_frame(NodeSender sender, uint64_t peer, base::Bytes frame) {
  auto r = co_await send_subprotocol_to_node(std::move(sender), peer, fold_wire::kFoldSubprotocol, std::move(frame));
  co_return r.has_value();
}

}  // namespace

rt::Task<size_t> ZuraNode::publish_fold_broadcast(base::Bytes envelope) {
  auto self = shared_from_this();
  // Peers are addressed by node id: a peer behind a relay shares the
  // relay's address, and sending by address would reach the relay twice and
  // the peer never.
  std::vector<uint64_t> peers;
  sessions->peers.for_each([&](const uint64_t& id, const PeerInfo&) { peers.push_back(id); });
  std::vector<rt::Task<bool>> sends;
  sends.reserve(peers.size());
  const NodeSender sender = NodeSender::of(*this);
  for (uint64_t id : peers) sends.push_back(send_fold_frame(sender, id, envelope));
  auto results = co_await rt::join_all(std::move(sends));
  size_t ok = 0;
  for (bool r : results) ok += r ? 1 : 0;
  co_return ok;
}

rt::Task<base::Result<ReservationOutcome, AdapterError>> ZuraNode::apply_and_broadcast_reservation(
    uint64_t island_id, ReservationState state) {
  auto self = shared_from_this();
  const uint64_t generation = next_fold_generation(fold_wire::kReservationKind, island_id);
  auto env = signed_envelope(*this, fold_wire::kReservationKind, generation,
                             ReservationAnnouncement{island_id, state});
  auto applied = folds->reservation_fold->apply(env);
  if (!applied) co_return base::fail(AdapterError::connection("reservation: apply failed: " + applied.error().to_string()));
  if (*applied == ApplyOutcome::Unchanged) co_return ReservationOutcome::Lost;
  // Peers decide by the same merge rule; their sends do not change the outcome.
  const size_t reached = co_await publish_fold_broadcast(base::Bytes(encode_envelope(env)));
  (void)reached;
  co_return ReservationOutcome::Won;
}

rt::Task<base::Result<ReservationOutcome, AdapterError>> ZuraNode::reserve_island(uint64_t island_id,
                                                                               uint64_t until_unix_us) {
  return apply_and_broadcast_reservation(island_id, ReservationState::held(node_id, until_unix_us));
}

rt::Task<base::Result<ReservationOutcome, AdapterError>> ZuraNode::release_island(uint64_t island_id) {
  if (holder_of(*folds->reservation_fold, island_id) != std::optional<uint64_t>(node_id)) {
    return []() -> rt::Task<base::Result<ReservationOutcome, AdapterError>> {
      co_return ReservationOutcome::Lost;
    }();
  }
  return apply_and_broadcast_reservation(island_id, ReservationState::released());
}

rt::Task<base::Result<std::optional<uint64_t>, AdapterError>> ZuraNode::claim_island(MatchCriteria criteria,
                                                                                  uint64_t until_unix_us) {
  auto self = shared_from_this();
  for (uint64_t id : match_islands(criteria)) {
    auto r = co_await reserve_island(id, until_unix_us);
    if (!r) co_return base::fail(std::move(r.error()));
    if (*r == ReservationOutcome::Won) co_return std::optional<uint64_t>(id);
  }
  co_return std::optional<uint64_t>();
}

rt::Task<base::Result<size_t, AdapterError>> ZuraNode::publish_island_topology(IslandRecord record) {
  auto self = shared_from_this();
  // Every fold refuses such a record, this node's own included; sending it
  // would only report deliveries of something nobody keeps.
  if (!std::isfinite(record.load)) co_return base::fail(AdapterError::connection("island: load must be finite"));
  record.host = node_id;
  const uint64_t generation = next_fold_generation(fold_wire::kIslandKind, record.id);
  auto env = signed_envelope(*this, fold_wire::kIslandKind, generation, std::move(record));
  (void)folds->island_fold->apply(env);  // kept or refused alike: the record still goes out
  const size_t reached = co_await publish_fold_broadcast(base::Bytes(encode_envelope(env)));
  co_return reached;
}

std::vector<uint64_t> ZuraNode::match_islands(const MatchCriteria& criteria) const {
  HostIdSet excluded;
  if (auto hosts = announcements->island_match_exclusions.load()) excluded.insert(hosts->begin(), hosts->end());
  return zura::match_islands(*folds->capability_fold, *folds->island_fold, criteria, excluded);
}

}  // namespace zav::zura
