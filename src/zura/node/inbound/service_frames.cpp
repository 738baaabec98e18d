// Migration, replication, greedy-cache, fold and blob frames: each handed
// to the component its service installed, with the sender's identity.
#include "zura/node/inbound/service_frames.h"

#include <deque>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/byte_io.h"
#include "base/clock.h"
#include "rt/task.h"
#include "rt/time.h"
#include "zura/fold/dispatch.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/extension_slots.h"
#include "zura/node/folds.h"
#include "zura/node/inbound/frames.h"
#include "zura/node/replication_dispatch.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"

namespace zav::zura::inbound {

std::optional<uint64_t> snapshot_request_origin(std::span<const uint8_t> m) noexcept {
  if (m.size() < 9) return std::nullopt;
  if (m[0] != kMigrationTakeSnapshot && m[0] != kMigrationSnapshotReady) return std::nullopt;
  return base::load_le<uint64_t>(m.data() + 1);
}

std::vector<uint8_t> encode_migration_failed(uint64_t origin_hash, uint8_t reason) {
  std::vector<uint8_t> out(10);
  out[0] = kMigrationFailed;
  base::store_le<uint64_t>(out.data() + 1, origin_hash);
  out[9] = reason;
  return out;
}

namespace {

bool leads_with_subprotocol(std::span<const uint8_t> e) noexcept {
  return e.size() >= 2 && base::load_le<uint16_t>(e.data()) == replication::kSubprotocol;
}

// Header (63 bytes) with the event count at 59, then per event its u64
// sequence, u32 length and payload. Bytes after the last event are ignored,
// as SyncResponse::from_bytes ignores them.
bool sync_response_well_formed(std::span<const uint8_t> e) noexcept {
  if (!leads_with_subprotocol(e) || e.size() < replication::kSyncResponseHeaderSize) return false;
  const uint32_t count = base::load_le<uint32_t>(e.data() + 59);
  size_t off = replication::kSyncResponseHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (e.size() - off < replication::kSyncEventHeaderSize) return false;
    const uint32_t len = base::load_le<uint32_t>(e.data() + off + 8);
    off += replication::kSyncEventHeaderSize;
    if (e.size() - off < len) return false;
    off += len;
  }
  return true;
}

// Header (62 bytes) with the detail length at 60, then at least that much
// detail.
bool sync_nack_well_formed(std::span<const uint8_t> e) noexcept {
  if (!leads_with_subprotocol(e) || e.size() < replication::kSyncNackHeaderSize) return false;
  return e.size() - replication::kSyncNackHeaderSize >= base::load_le<uint16_t>(e.data() + 60);
}

}  // namespace

bool replication_message_acceptable(std::span<const uint8_t> e) noexcept {
  if (e.size() < 3) return false;
  switch (e[2]) {
    case replication::kTypeSyncRequest:
      return leads_with_subprotocol(e) && e.size() >= 55;
    case replication::kTypeSyncResponse:
      return sync_response_well_formed(e);
    case replication::kTypeHeartbeat:
      return leads_with_subprotocol(e) && e.size() >= replication::kHeartbeatSize && e[43] < 4;
    case replication::kTypeSyncNack:
      return sync_nack_well_formed(e);
    default:
      return false;
  }
}

std::optional<std::array<uint8_t, 32>> blob_chunk_request(std::span<const uint8_t> e) noexcept {
  uint64_t variant = 0;
  size_t i = 0;
  for (;; ++i) {
    if (i == 5 || i >= e.size()) return std::nullopt;
    const uint8_t b = e[i];
    if (i == 4 && b >= 16) return std::nullopt;  // past 32 bits
    variant |= uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  if (variant != 0 || e.size() - (i + 1) != 32) return std::nullopt;
  std::array<uint8_t, 32> hash;
  std::copy_n(e.data() + i + 1, 32, hash.begin());
  return hash;
}

namespace {

// One sealed 0x0500 packet per message, on the session's migration stream.
base::Bytes seal_migration(const PeerSendPath& path, base::Bytes message) {
  auto stream = path.session->get_or_create_stream(kMigrationStream);
  stream->last_activity_ns.store(base::current_timestamp(), std::memory_order_relaxed);
  const uint64_t seq = stream->tx_seq.fetch_add(1, std::memory_order_relaxed);
  auto builder = ThreadLocalPool::get(path.session->builder_pool());
  const base::Bytes events[1] = {std::move(message)};
  return builder.build_subprotocol(kMigrationStream, seq, events, 0, kMigrationSubprotocol);
}

// A large snapshot is thousands of datagrams to one peer at once; sent
// back to back they overrun the peer's receive buffer even on loopback and
// the lost chunks stall the migration. One task per destination sends the
// messages in order, a burst at a time with a pause between bursts.
rt::Task<void> send_migration_paced(NodeSender sender, uint64_t destination, std::vector<base::Bytes> messages) {
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0 && i % kMigrationBurst == 0) co_await rt::sleep(kMigrationBurstPause);
    auto path = peer_send_path(*sender.sessions, destination);
    if (!path || !path->session || sender.sessions->partitioned_addrs.contains(path->addr)) co_return;
    auto packet = seal_migration(*path, std::move(messages[i]));
    (void)co_await send_sealed(sender, std::move(*path), std::move(packet));
  }
}

void send_migration(const NodeSender& sender, const std::shared_ptr<rt::Runtime>& runtime, uint64_t destination,
                    std::vector<base::Bytes> messages) {
  if (messages.empty() || !runtime) return;
  rt::spawn(runtime->executor(), send_migration_paced(sender, destination, std::move(messages))).detach();
}

// Runs the handler over the events with the self-addressed loop bounded,
// then hands each destination its messages in order.
void run_migration_handler(const std::shared_ptr<MigrationSubprotocolHandler>& handler, const NodeSender& sender,
                           const std::shared_ptr<rt::Runtime>& runtime, uint64_t from,
                           const std::vector<base::Bytes>& events) {
  std::vector<std::pair<uint64_t, std::vector<base::Bytes>>> outgoing;
  auto queue_for = [&](uint64_t to) -> std::vector<base::Bytes>& {
    for (auto& [dest, list] : outgoing) {
      if (dest == to) return list;
    }
    return outgoing.emplace_back(to, std::vector<base::Bytes>{}).second;
  };
  for (const auto& e : events) {
    std::deque<std::pair<base::Bytes, uint64_t>> queue;
    for (auto& m : handler->handle_message(e.span(), from)) queue.push_back(std::move(m));
    size_t local = 0;
    while (!queue.empty()) {
      auto [bytes, to] = std::move(queue.front());
      queue.pop_front();
      if (to != sender.node_id) {
        queue_for(to).push_back(std::move(bytes));
        continue;
      }
      // A handler addressing itself is bounded so it cannot hold the node.
      if (++local > kMaxLocalMigrationDeliveries) break;
      for (auto& m : handler->handle_message(bytes.span(), sender.node_id)) queue.push_back(std::move(m));
    }
  }
  for (auto& [to, list] : outgoing) send_migration(sender, runtime, to, std::move(list));
}

}  // namespace

void handle_migration(const PacketContext& pc, const OpenedPacket& packet) {
  auto& ctx = pc.ctx;
  const uint64_t sender = pc.peer_node_id;
  auto runtime = rt::Runtime::current();
  auto handler = ctx.slots->migration_handler.load();
  if (!handler) {
    // Answered on the service's behalf, so a source of migrations learns
    // this node runs no compute instead of waiting for a reply.
    for (const auto& e : packet.events) {
      auto origin = snapshot_request_origin(e.span());
      if (!origin) continue;
      send_migration(NodeSender::of(ctx), runtime, sender,
                     {base::Bytes(encode_migration_failed(*origin, kComputeNotSupported))});
    }
    return;
  }
  if (!runtime) return;
  // The handler takes daemons' mutexes and runs their code (snapshots,
  // replay): on the blocking pool, never on the receive loop. The events
  // are views into the packet, so the job keeps its own copies.
  std::vector<base::Bytes> events;
  events.reserve(packet.events.size());
  for (const auto& e : packet.events) events.push_back(base::Bytes::copy_from(e.span()));
  rt::spawn_blocking(runtime, [handler = std::move(handler), node = NodeSender::of(ctx), runtime, sender,
                               events = std::move(events)] {
    run_migration_handler(handler, node, runtime, sender, events);
  }).detach();
}

void handle_replication(const PacketContext& pc, const OpenedPacket& packet) {
  pc.ctx.slots->replication_router.with([&](ReplicationInboundRouter* router) {
    if (!router || pc.peer_node_id == 0) return;
    for (const auto& e : packet.events) {
      if (replication_message_acceptable(e.span())) router->try_route(pc.peer_node_id, e.span());
    }
  });
}

void handle_greedy(const PacketContext& pc, const OpenedPacket& packet) {
  pc.ctx.slots->greedy_inbound.with([&](GreedyInboundHandler* handler) {
    if (!handler || pc.peer_node_id == 0) return;
    handler->on_events(pc.peer_node_id, packet.events);
  });
}

void handle_folds(const PacketContext& pc, const OpenedPacket& packet) {
  auto& folds = *pc.ctx.folds;
  std::shared_lock lk(folds.fold_router_mu);
  if (!folds.fold_router || pc.peer_node_id == 0) return;
  // Fold frames are credited to the entity the peer proved at its
  // handshake; an unbound peer is nobody's publisher.
  auto entity = pc.ctx.sessions->node_entities.get(pc.peer_node_id);
  if (!entity) return;
  for (const auto& e : packet.events) (void)folds.fold_router->try_route(e.span(), *entity);
}

void handle_blob_requests(const PacketContext& pc, const OpenedPacket& packet) {
  pc.ctx.slots->blob_transfer.with([&](BlobTransferEngine* engine) {
    if (!engine || pc.peer_node_id == 0) return;
    auto runtime = rt::Runtime::current();
    if (!runtime) return;
    for (const auto& e : packet.events) {
      auto hash = blob_chunk_request(e.span());
      if (!hash) continue;
      auto task = engine->on_request(pc.peer_node_id, packet.header.stream_id, *hash);
      if (task) rt::spawn(runtime->executor(), std::move(*task)).detach();
    }
  });
}

}  // namespace zav::zura::inbound
