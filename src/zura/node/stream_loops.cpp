// The stream loops: the grant drainer (woken by a stored-permit notify, or
// when a coalesced grant falls due), the retransmit loop (every 25 ms) and
// the token sweep (every `token_sweep_interval`, catching up missed ticks;
// off at the largest duration); and the grant send the receive path makes
// itself. No lock is held while anything is sent.
#include <vector>

#include "base/byte_io.h"
#include "base/clock.h"
#include "rt/notify.h"
#include "rt/time.h"
#include "zura/channel/auth_guard.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/subscriber_roster.h"
#include "zura/fold/capability_fold.h"
#include "zura/identity/token_cache.h"
#include "zura/identity/token_chain.h"
#include "zura/node/channels.h"
#include "zura/fold/fold.h"
#include "zura/node/detail/loops.h"
#include "zura/node/detail/until_stopped.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/folds.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/stream_control.h"
#include "zura/node/streams.h"
#include "zura/transport/ack_ranges.h"
#include "zura/transport/session.h"
#include "zura/transport/thread_local_pool.h"
#include "zura/transport/zav_header.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

namespace {

constexpr base::Duration kAckRangeCacheAge = base::Duration::from_secs(5);
constexpr size_t kMaxAckRanges = 16;
constexpr size_t kGrantChunksPerPacket = 289;

base::Bytes grant_chunk(uint64_t stream_id, uint64_t consumed, uint64_t ack) {
  std::vector<uint8_t> b(24);
  base::store_le<uint64_t>(b.data(), stream_id);
  base::store_le<uint64_t>(b.data() + 8, consumed);
  base::store_le<uint64_t>(b.data() + 16, ack);
  return base::Bytes(std::move(b));
}

base::Bytes nack_chunk(uint64_t stream_id, const Nack& nack) {
  std::vector<uint8_t> b(24);
  base::store_le<uint64_t>(b.data(), stream_id);
  base::store_le<uint64_t>(b.data() + 8, nack.base);
  base::store_le<uint64_t>(b.data() + 16, nack.missing);
  return base::Bytes(std::move(b));
}

base::Bytes reset_chunk(uint64_t stream_id) {
  std::vector<uint8_t> b(8);
  base::store_le<uint64_t>(b.data(), stream_id);
  return base::Bytes(std::move(b));
}

// A datagram to a peer as its path needs it: relayed peers get the routed
// header.
rt::Task<bool> send_control_datagram(std::shared_ptr<ZavSocket> socket, PeerSendPath path, uint64_t self_node_id,
                                     base::Bytes sealed) {
  auto datagram = frame_for_path(path, self_node_id, std::move(sealed));
  auto r = co_await socket->send_to(datagram.span(), path.addr);
  co_return r.has_value();
}

}  // namespace

std::vector<std::vector<base::Bytes>> group_control_chunks(std::vector<base::Bytes> chunks) {
  std::vector<std::vector<base::Bytes>> groups;
  size_t bytes = 0;
  for (auto& c : chunks) {
    const size_t cost = kFrameLenSize + c.size();
    if (groups.empty() || (!groups.back().empty() && bytes + cost > kPacketPayloadLimit)) {
      groups.emplace_back();
      bytes = 0;
    }
    groups.back().push_back(std::move(c));
    bytes += cost;
  }
  return groups;
}

rt::Task<void> emit_control_chunks(std::shared_ptr<ZavSocket> socket, PeerSendPath path, uint64_t self_node_id,
                                   std::vector<base::Bytes> chunks, uint16_t subprotocol,
                                   std::shared_ptr<StreamCounters> counters, StreamCounter packets,
                                   StreamCounter chunk_counter) {
  for (auto& group : group_control_chunks(std::move(chunks))) {
    base::Bytes sealed;
    {
      auto builder = ThreadLocalPool::get(path.session->builder_pool());
      const uint64_t seq = path.session->next_control_seq();
      sealed = builder.build_subprotocol(kControlStreamId, seq, group, 0x00, subprotocol);
    }
    const bool ok = co_await send_control_datagram(socket, path, self_node_id, std::move(sealed));
    if (!ok) continue;
    counters->c[packets].fetch_add(1, std::memory_order_relaxed);
    counters->c[chunk_counter].fetch_add(group.size(), std::memory_order_relaxed);
  }
}

bool peer_supports_ack_ranges(NodeSessions& sessions, const NodeFolds* folds, uint64_t session_id) {
  auto node = sessions.session_to_node.get(session_id);
  if (!node) return false;
  const base::MonoTime now = base::mono_now();
  if (auto cached = sessions.ack_range_support.get(*node);
      cached && now - cached->checked_at < kAckRangeCacheAge.to_chrono()) {
    return cached->supported;
  }
  bool supported = false;
  if (folds && folds->capability_fold) {
    auto r = folds->capability_fold->read_both();
    auto it = r.index().literal.find(std::string(kAckRangesTag));
    if (it != r.index().literal.end()) {
      for (const auto& key : it->second) {
        if (key.second == *node) {
          supported = true;
          break;
        }
      }
    }
  }
  sessions.ack_range_support.insert_or_assign(*node, AckRangeSupport{supported, now});
  return supported;
}

// Chains retained for subscriptions to token-protected channels are
// re-verified in full, so a subscription whose chain expired or was revoked
// ends even where nothing is published.
void token_sweep_pass(NodeChannels& channels, const NodeSessions& sessions) {
  auto cache = channels.token_cache.load();
  auto registry = channels.channel_configs.load();
  if (!cache || !registry || !channels.roster) return;
  std::vector<std::pair<uint64_t, EntityId>> subscribers;
  sessions.node_entities.for_each([&](const uint64_t& n, const EntityId& e) { subscribers.emplace_back(n, e); });
  for (const auto& [n, e] : subscribers) {
    for (const auto& c : channels.roster->channels_for_peer(n)) {
      auto resolved = registry->resolve_by_name(c.name().as_str());
      if (!resolved) continue;
      const ChannelConfig& config = resolved->first;
      if (!config.token_enforced()) continue;
      const std::pair<uint64_t, uint64_t> key{n, c.hash()};
      bool valid = false;
      channels.retained_chains.read(key, [&](const RetainedChain& r) {
        if (!r.chain) return;
        valid = r.chain
                    ->verify_inner(kScopeSubscribe, r.hash, e, config.token_roots, *cache->revocations(),
                                   cache->skew_secs(), true)
                    .has_value();
      });
      if (valid) continue;
      if (channels.auth_guard) channels.auth_guard->revoke_channel(n, c.name());
      channels.roster->remove(c, n);
      (void)channels.retained_chains.remove(key);
    }
  }
}

namespace {

struct PeerWork {
  PeerSendPath path;
  std::vector<RetransmitDescriptorPtr> timed_out;
  std::vector<uint64_t> failed;
  std::vector<base::Bytes> nacks;
  std::vector<base::Bytes> ranges;
};

std::vector<PeerSendPath> peer_paths(const NodeSessions& sessions) {
  std::vector<PeerSendPath> out;
  sessions.peers.for_each([&](const uint64_t& id, const PeerInfo& p) {
    if (p.session) out.push_back(PeerSendPath{p.addr, p.session, id, p.direct});
  });
  return out;
}

// One retransmit tick over every peer: resends, resets of given-up
// streams, NACKs and ack ranges for receive gaps.
rt::Task<void> retransmit_tick(std::shared_ptr<ZavSocket> socket, std::shared_ptr<NodeStreams> streams,
                               std::shared_ptr<NodeSessions> sessions, std::shared_ptr<NodeFolds> folds,
                               uint64_t self_node_id, bool ack_ranges_enabled) {
  auto counters = streams->stream_counters;
  std::vector<PeerWork> work;
  for (auto& path : peer_paths(*sessions)) {
    PeerWork w;
    w.path = path;
    const bool supported =
        ack_ranges_enabled && peer_supports_ack_ranges(*sessions, folds.get(), path.session->session_id());
    for (auto& [id, s] : path.session->streams_snapshot()) {
      s->with_reliability([&, id = id](ReliabilityMode& m) {
        for (auto& d : m.get_timed_out()) w.timed_out.push_back(std::move(d));
        if (m.take_failed()) w.failed.push_back(id);
        if (auto nack = m.build_nack()) {
          w.nacks.push_back(nack_chunk(id, *nack));
          if (supported) {
            auto r = m.build_ack_ranges(kMaxAckRanges);
            if (!r.empty()) w.ranges.push_back(StreamAckRanges{std::move(r), id, m.rx_ack_seq()}.encode());
          }
        }
      });
    }
    if (!w.timed_out.empty() || !w.failed.empty() || !w.nacks.empty()) work.push_back(std::move(w));
  }
  for (auto& w : work) {
    for (const auto& d : w.timed_out) {
      base::Bytes sealed;
      {
        auto builder = ThreadLocalPool::get(w.path.session->builder_pool());
        sealed = builder.build(d->stream_id, d->sequence, d->events, d->flags);
      }
      const bool ok = co_await send_control_datagram(socket, w.path, self_node_id, std::move(sealed));
      if (ok) counters->c[kRetransmits].fetch_add(1, std::memory_order_relaxed);
    }
    if (!w.failed.empty()) {
      std::vector<base::Bytes> resets;
      for (uint64_t id : w.failed) resets.push_back(reset_chunk(id));
      co_await emit_control_chunks(socket, w.path, self_node_id, std::move(resets), kSubprotocolReset, counters,
                                   kResetPackets, kResetChunks);
      // A given-up stream would otherwise keep its unacknowledged packets
      // and the credit they hold until the peer's session times out:
      // both go now, and senders on it see the stream gone.
      for (uint64_t id : w.failed) w.path.session->close_stream(id);
    }
    if (!w.nacks.empty()) {
      co_await emit_control_chunks(socket, w.path, self_node_id, std::move(w.nacks), kSubprotocolNack, counters,
                                   kNackPackets, kNackChunks);
    }
    if (!w.ranges.empty()) {
      co_await emit_control_chunks(socket, w.path, self_node_id, std::move(w.ranges), kSubprotocolAckRanges,
                                   counters, kAckRangePackets, kAckRangeChunks);
    }
  }
}

// One sealed control datagram for a peer, framed for its path, and what
// it counts once it has left.
struct ControlDatagram {
  base::Bytes datagram;
  StreamCounter packets = kGrantPackets;
  StreamCounter chunks = kGrantChunks;
  size_t chunk_count = 0;
  std::vector<std::pair<uint64_t, std::shared_ptr<StreamState>>> granted;  // the streams whose grant it carries
};

struct GrantBatch {
  PeerSendPath path;
  std::vector<ControlDatagram> datagrams;
};

void seal_chunks_into(GrantBatch& batch, uint64_t self_node_id, std::vector<base::Bytes> chunks, uint16_t subprotocol,
                      StreamCounter packets, StreamCounter chunk_counter) {
  const auto& session = batch.path.session;
  for (auto& group : group_control_chunks(std::move(chunks))) {
    base::Bytes sealed;
    {
      auto builder = ThreadLocalPool::get(session->builder_pool());
      sealed = builder.build_subprotocol(kControlStreamId, session->next_control_seq(), group, 0x00, subprotocol);
    }
    batch.datagrams.push_back(ControlDatagram{.datagram = frame_for_path(batch.path, self_node_id, std::move(sealed)),
                                              .packets = packets,
                                              .chunks = chunk_counter,
                                              .chunk_count = group.size(),
                                              .granted = {}});
  }
}

// `taken` sealed per session: its grants in as few packets as the budget
// allows, then the NACKs and ack ranges of the same streams.
std::vector<GrantBatch> seal_grants(NodeSessions& sessions, const NodeFolds* folds, uint64_t self_node_id,
                                    bool ack_ranges_enabled,
                                    const absl::flat_hash_map<StreamKey, PendingStreamGrant>& taken) {
  struct Group {
    PeerSendPath path;
    std::vector<std::pair<uint64_t, uint64_t>> grants;  // (stream id, consumed)
  };
  std::vector<Group> groups;
  absl::flat_hash_map<uint64_t, size_t> by_session;
  for (const auto& [key, g] : taken) {
    auto [it, fresh] = by_session.try_emplace(key.first, groups.size());
    if (fresh) {
      const auto node = sessions.session_to_node.get(key.first).value_or(0);
      bool direct = true;
      if (node != 0) sessions.peers.read(node, [&](const PeerInfo& p) { direct = p.direct; });
      groups.push_back(Group{PeerSendPath{g.addr, g.session, node, direct}, {}});
    }
    groups[it->second].grants.emplace_back(key.second, g.consumed);
  }
  std::vector<GrantBatch> out;
  out.reserve(groups.size());
  for (auto& group : groups) {
    GrantBatch batch{std::move(group.path), {}};
    const auto& session = batch.path.session;
    const bool supported = ack_ranges_enabled && peer_supports_ack_ranges(sessions, folds, session->session_id());
    std::vector<base::Bytes> grants, nacks, ranges;
    std::vector<std::shared_ptr<StreamState>> states;
    for (auto& [id, consumed] : group.grants) {
      auto s = session->find_stream(id);
      uint64_t ack = 0;
      if (s) {
        // The freshest figure: what arrived since the grant was taken counts too.
        consumed = std::max(consumed, s->rx_bytes_consumed.load(std::memory_order_relaxed));
        s->with_reliability([&, id = id](ReliabilityMode& m) {
          ack = m.rx_ack_seq();
          auto r = supported ? m.build_ack_ranges(kMaxAckRanges) : std::vector<SeqRange>{};
          if (auto nack = m.build_nack()) nacks.push_back(nack_chunk(id, *nack));
          if (!r.empty()) ranges.push_back(StreamAckRanges{std::move(r), id, ack}.encode());
        });
      }
      grants.push_back(grant_chunk(id, consumed, ack));
      states.push_back(std::move(s));
    }
    for (size_t start = 0; start < grants.size(); start += kGrantChunksPerPacket) {
      const size_t end = std::min(grants.size(), start + kGrantChunksPerPacket);
      std::vector<base::Bytes> chunk(grants.begin() + static_cast<ptrdiff_t>(start),
                                     grants.begin() + static_cast<ptrdiff_t>(end));
      base::Bytes sealed;
      {
        auto builder = ThreadLocalPool::get(session->builder_pool());
        sealed = builder.build_subprotocol(kControlStreamId, session->next_control_seq(), chunk, 0x00,
                                           kSubprotocolGrant);
      }
      ControlDatagram d{.datagram = frame_for_path(batch.path, self_node_id, std::move(sealed)),
                        .packets = kGrantPackets,
                        .chunks = kGrantChunks,
                        .chunk_count = end - start,
                        .granted = {}};
      for (size_t i = start; i < end; ++i) {
        if (states[i]) d.granted.emplace_back(group.grants[i].first, std::move(states[i]));
      }
      batch.datagrams.push_back(std::move(d));
    }
    if (!nacks.empty()) {
      seal_chunks_into(batch, self_node_id, std::move(nacks), kSubprotocolNack, kNackPackets, kNackChunks);
    }
    if (!ranges.empty()) {
      seal_chunks_into(batch, self_node_id, std::move(ranges), kSubprotocolAckRanges, kAckRangePackets,
                       kAckRangeChunks);
    }
    out.push_back(std::move(batch));
  }
  return out;
}

void count_sent(const GrantBatch& batch, const ControlDatagram& d, StreamCounters& counters) {
  for (const auto& [id, state] : d.granted) {
    // Only while the stream is still the one the grant was for.
    if (batch.path.session->find_stream(id) == state) {
      state->credit_grants_sent.fetch_add(1, std::memory_order_relaxed);
    }
  }
  counters.c[d.packets].fetch_add(1, std::memory_order_relaxed);
  counters.c[d.chunks].fetch_add(d.chunk_count, std::memory_order_relaxed);
}

rt::Task<void> send_grants(std::shared_ptr<ZavSocket> socket, std::shared_ptr<NodeStreams> streams,
                           std::shared_ptr<NodeSessions> sessions, std::shared_ptr<NodeFolds> folds,
                           uint64_t self_node_id, bool ack_ranges_enabled,
                           absl::flat_hash_map<StreamKey, PendingStreamGrant> taken) {
  if (taken.empty()) co_return;
  auto batches = seal_grants(*sessions, folds.get(), self_node_id, ack_ranges_enabled, taken);
  for (const auto& batch : batches) {
    for (const auto& d : batch.datagrams) {
      auto r = co_await socket->send_to(d.datagram.span(), batch.path.addr);
      if (r) count_sent(batch, d, *streams->stream_counters);
    }
  }
}

}  // namespace

void send_session_grants_now(const DispatchCtx& ctx, uint64_t session_id) {
  auto& pending = *ctx.streams->pending_streams;
  auto taken = pending.take_session(session_id);
  if (taken.empty()) return;
  auto batches = seal_grants(*ctx.sessions, ctx.folds.get(), ctx.node_id, ctx.streams->ack_ranges_enabled, taken);
  bool refused = false;
  for (const auto& batch : batches) {
    for (const auto& d : batch.datagrams) {
      if (ctx.socket->try_send_to(d.datagram.span(), batch.path.addr)) {
        count_sent(batch, d, *ctx.streams->stream_counters);
      } else if (d.packets == kGrantPackets) {
        refused = true;
      }
    }
  }
  // A full socket buffer must not cost the credit: the drainer, which can
  // wait for room, sends the grants again.
  if (refused) {
    pending.restore(std::move(taken));
    if (ctx.streams->stream_wakeup) ctx.streams->stream_wakeup->notify_one();
  }
}

namespace detail {

namespace {

constexpr base::Duration kRetransmitPeriod = base::Duration::from_millis(25);

}  // namespace

// Idle, the drainer waits on its wake-up alone (shutdown raises it too);
// while grants wait for company it sleeps until the first is due. A timed
// wait that ran out counts as reaching the deadline it was armed for, so a
// test's stepped clock cannot hold grants back.
rt::Task<void> stream_grant_drainer_loop(ShutdownSignal stop, std::shared_ptr<ZavSocket> socket,
                                         std::shared_ptr<NodeStreams> streams, std::shared_ptr<NodeSessions> sessions,
                                         std::shared_ptr<NodeFolds> folds, uint64_t self_node_id,
                                         bool ack_ranges_enabled) {
  auto pending = streams->pending_streams;
  auto wakeup = streams->stream_wakeup;
  std::optional<base::MonoTime> reached;
  for (;;) {
    if (stop.is_set()) co_return;
    base::MonoTime now = base::mono_now();
    if (reached) now = std::max(now, *reached);
    auto due = pending->take_due(now);
    co_await send_grants(socket, streams, sessions, folds, self_node_id, ack_ranges_enabled, std::move(due.grants));
    if (stop.is_set()) co_return;
    reached.reset();
    if (!due.next) {
      co_await wakeup->notified();
      continue;
    }
    const auto left = *due.next - base::mono_now();
    const base::Duration wait =
        left.count() <= 0
            ? base::Duration::zero()
            : std::min(kGrantDelay, base::Duration::from_nanos(static_cast<uint64_t>(
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(left).count())));
    bool woken = false;
    if (!wait.is_zero()) woken = co_await wakeup->wait_for(wait);
    if (!woken) reached = *due.next;
  }
}

rt::Task<void> retransmit_loop(ShutdownSignal stop, std::shared_ptr<ZavSocket> socket,
                               std::shared_ptr<NodeStreams> streams, std::shared_ptr<NodeSessions> sessions,
                               std::shared_ptr<NodeFolds> folds, uint64_t self_node_id, bool ack_ranges_enabled) {
  for (;;) {
    const bool stopped = !(co_await until_stopped(stop, rt::sleep(kRetransmitPeriod))).has_value();
    if (stopped) co_return;
    co_await retransmit_tick(socket, streams, sessions, folds, self_node_id, ack_ranges_enabled);
  }
}

rt::Task<void> token_sweep_loop(ShutdownSignal stop, base::Duration interval,
                                std::shared_ptr<NodeChannels> channels, std::shared_ptr<NodeSessions> sessions) {
  if (interval.is_never()) {
    co_await wait_stopped(stop);
    co_return;
  }
  if (interval.is_zero()) interval = base::Duration::from_secs(1);
  rt::Interval ticks(interval, rt::MissedTick::Burst);
  co_await ticks.tick();  // the first tick is due at once and makes no pass
  for (;;) {
    const bool stopped = !(co_await until_stopped(stop, ticks.tick())).has_value();
    if (stopped) co_return;
    token_sweep_pass(*channels, *sessions);
  }
}

}  // namespace detail
}  // namespace zav::zura
