// Data events of a stream and the stream-control frames: window grants,
// negative acknowledgements, resets and acknowledgement ranges.
#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "base/byte_io.h"
#include "base/clock.h"
#include "base/id_text.h"
#include "bus/adapter.h"
#include "rt/notify.h"
#include "rt/task.h"
#include "zura/fold/capability_bridge.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/channels.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/extension_slots.h"
#include "zura/node/folds.h"
#include "zura/node/inbound/frames.h"
#include "zura/node/rpc_tables.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/stream_control.h"
#include "zura/node/streams.h"
#include "zura/node/subnets.h"
#include "zura/subnet/control_fact.h"
#include "zura/subnet/subnet_provision.h"
#include "zura/transport/ack_ranges.h"
#include "zura/transport/reliability.h"

namespace zav::zura::inbound {

namespace {

constexpr size_t kControlEventSize = 24;
constexpr size_t kResetEventSize = 8;
constexpr size_t kRpcFrameMin = 24;
constexpr size_t kRpcRoutedFrameMin = 32;

void atomic_max(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

struct GrantPeer {
  base::SocketAddr addr;
  std::shared_ptr<ZavSession> session;
};

// The peer's current address and session for `session`: the peer table
// entry the session index names, while it still holds this session.
std::optional<GrantPeer> resolve_grant_peer(const DispatchCtx& ctx, const ZavSession& session) {
  auto node = ctx.sessions->session_to_node.get(session.session_id());
  if (!node) return std::nullopt;
  auto found = ctx.sessions->peers.read(*node, [&](const PeerInfo& p) -> std::optional<GrantPeer> {
    if (!p.session || p.session->session_id() != session.session_id()) return std::nullopt;
    return GrantPeer{p.addr, p.session};
  });
  if (!found || !*found) return std::nullopt;
  if (ctx.sessions->partitioned_addrs.contains((*found)->addr)) return std::nullopt;
  return *found;
}

// Records the grant owed for `stream`. One due at once leaves from here,
// with the session's other grants; the drainer is woken only when it must
// look sooner than it would anyway.
void schedule_grant(const PacketContext& pc, uint64_t stream_id, const std::shared_ptr<StreamState>& stream,
                    uint64_t prior, uint64_t consumed, uint64_t ack_seq, bool urgent) {
  auto peer = resolve_grant_peer(pc.ctx, *pc.session);
  if (!peer) return;
  auto& pending = *pc.ctx.streams->pending_streams;
  const auto next = pending.schedule(std::pair{pc.session->session_id(), stream_id},
                                     GrantRequest{.addr = peer->addr,
                                                  .session = std::move(peer->session),
                                                  .stream = stream,
                                                  .consumed = consumed,
                                                  .prior = prior,
                                                  .ack_seq = ack_seq,
                                                  .urgent_after = stream->rx_window / 4,
                                                  .urgent = urgent},
                                     base::mono_now());
  if (next == PendingStreams::Next::SendNow) {
    send_session_grants_now(pc.ctx, pc.session->session_id());
  } else if (next == PendingStreams::Next::WakeDrainer && pc.ctx.streams->stream_wakeup) {
    pc.ctx.streams->stream_wakeup->notify_one();
  }
}

// Whether the packet's events go on past the stream's bookkeeping.
bool stream_bookkeeping(const PacketContext& pc, const ZavHeader& h) {
  const bool reliable_flag = (h.flags & FLAG_RELIABLE) != 0 || pc.ctx.default_reliable;
  auto stream = pc.session->get_or_create_stream_for_packet(h.stream_id, reliable_flag);
  struct Seen {
    bool accepted;
    bool reliable;
    uint64_t ack_seq;
  };
  const Seen seen = stream->with_reliability([&](ReliabilityMode& r) {
    const bool ok = r.on_receive(h.sequence);
    return Seen{ok, r.is_reliable(), r.rx_ack_seq()};
  });
  if (!seen.accepted) {
    // A reliable stream delivers each sequence once. A copy arriving again
    // means the sender missed our acknowledgement: tell it where we are.
    if (!seen.reliable) return true;
    const uint64_t consumed = stream->rx_bytes_consumed.load(std::memory_order_relaxed);
    schedule_grant(pc, h.stream_id, stream, consumed, consumed, seen.ack_seq, true);
    return false;
  }
  stream->last_activity_ns.store(base::current_timestamp(), std::memory_order_relaxed);
  atomic_max(stream->rx_seq, h.sequence);
  if (stream->rx_window != 0) {
    const uint64_t wire = uint64_t{h.payload_len} + kPacketOverhead;
    stream->rx_window_limit.fetch_add(wire, std::memory_order_relaxed);
    const uint64_t prior = stream->rx_bytes_consumed.fetch_add(wire, std::memory_order_relaxed);
    schedule_grant(pc, h.stream_id, stream, prior, prior + wire, seen.ack_seq, false);
  }
  return true;
}

bool is_rpc_frame(const base::Bytes& e) { return e.size() >= kRpcFrameMin && e[0] >= 0x10 && e[0] <= 0x16; }
uint64_t rpc_route(const base::Bytes& e) { return base::load_le<uint64_t>(e.data() + 24); }

// The registrations of one packet's channel, taken out of the table (a
// handler may change it) without a heap copy in the common case.
struct RpcTaker {
  uint64_t route = 0;
  std::shared_ptr<const RpcInboundHandler> handler;
};
// Two in place (a channel rarely has more than one), the rest on the heap.
class RpcTakers {
 public:
  void push_back(RpcTaker t) {
    if (n_ < first_.size()) {
      first_[n_++] = std::move(t);
    } else {
      rest_.push_back(std::move(t));
    }
  }
  [[nodiscard]] bool empty() const { return n_ == 0; }
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < n_; ++i) f(first_[i]);
    for (const auto& t : rest_) f(t);
  }

 private:
  std::array<RpcTaker, 2> first_;
  size_t n_ = 0;
  std::vector<RpcTaker> rest_;
};

// True when RPC handlers took the events (they are then not queued).
bool deliver_rpc(const PacketContext& pc, const OpenedPacket& packet) {
  const ZavHeader& h = packet.header;
  RpcTakers regs;
  bool any_listed = false;
  const bool listed = pc.ctx.rpc->rpc_inbound.read(
      uint64_t{h.channel_hint}, [&](const std::vector<RpcInboundRegistration>& list) {
        any_listed = !list.empty();
        // The hint is 16 bits of the channel hash; only the channel whose
        // full stream id this is may take the events.
        for (const auto& r : list) {
          if (publication_stream_id(r.channel_hash) == h.stream_id) regs.push_back(RpcTaker{r.route, r.handler});
        }
      });
  if (!listed) return false;
  if (!any_listed) return true;  // registered, then all withdrawn: dropped
  if (regs.empty()) return false;
  const uint64_t sender = pc.peer_node_id;
  if (sender == 0) return true;
  auto call = [&](const RpcTaker& r, const base::Bytes& e) {
    if (r.handler && *r.handler) (*r.handler)(RpcInboundEvent{e, r.route, h.origin_hash, sender});
  };
  for (const auto& e : packet.events) {
    if (!is_rpc_frame(e)) {
      regs.for_each([&](const RpcTaker& r) { call(r, e); });
      continue;
    }
    if (e.size() < kRpcRoutedFrameMin) continue;
    const uint64_t route = rpc_route(e);
    const RpcTaker* match = nullptr;
    size_t matches = 0;
    regs.for_each([&](const RpcTaker& r) {
      if (r.route == route) {
        match = &r;
        ++matches;
      }
    });
    if (matches == 1) call(*match, e);
  }
  return true;
}

void queue_events(const PacketContext& pc, const OpenedPacket& packet, uint16_t shard) {
  const ZavHeader& h = packet.header;
  auto& ctx = pc.ctx;
  auto observer = ctx.slots->greedy_observer.get();
  std::shared_ptr<const CapabilitySet> publisher;
  if (observer) {
    if (auto node = ctx.sessions->origin_to_node.get(h.origin_hash); node && ctx.folds->capability_set_cache) {
      publisher = ctx.folds->capability_set_cache->get_or_synthesize(*ctx.folds->capability_fold, *node);
    }
  }
  const CapabilitySet empty_set;
  std::vector<bus::StoredEvent> stored;
  stored.reserve(packet.events.size());
  for (size_t i = 0; i < packet.events.size(); ++i) {
    const auto& e = packet.events[i];
    if (observer) observer->observe_event(h.channel_hint, h.origin_hash, publisher ? publisher.get() : &empty_set, e);
    bus::StoredEvent se;
    se.id = base::decimal_pair(h.sequence, i);
    se.raw = e;
    se.insertion_ts = h.sequence;
    se.shard_id = shard;
    stored.push_back(std::move(se));
  }
  if (stored.empty()) return;
  if (!ctx.channels->queue_for(shard)->push_all(stored)) {
    ctx.channels->inbound_events_dropped->fetch_add(stored.size(), std::memory_order_relaxed);
  }
}

}  // namespace

void handle_data(const PacketContext& pc, OpenedPacket& packet) {
  const ZavHeader& h = packet.header;
  auto& ctx = pc.ctx;
  const uint16_t shard = ctx.num_shards == 0 ? 0 : static_cast<uint16_t>(h.stream_id % ctx.num_shards);

  if (ctx.subnet_control_channel_id && *ctx.subnet_control_channel_id == h.stream_id && ctx.subnets) {
    const auto& s = *ctx.subnets;
    if (s.subnet_authorities && s.subnet_control && s.subnet_floors && s.subnet_contexts) {
      for (const auto& e : packet.events) {
        (void)apply_subnet_control_fact_with(e.span(), *s.subnet_authorities, *s.subnet_control, *s.subnet_floors,
                                             *s.subnet_contexts);
      }
    }
  }

  if (!stream_bookkeeping(pc, h)) return;
  if (deliver_rpc(pc, packet)) return;
  if (is_transfer_stream(h.stream_id)) {
    ctx.slots->blob_transfer.with([&](BlobTransferEngine* engine) {
      if (engine) engine->on_data(pc.peer_node_id, h.stream_id, h.sequence, packet.events);
    });
    return;
  }
  queue_events(pc, packet, shard);
}

void handle_stream_grants(const PacketContext& pc, const OpenedPacket& packet) {
  for (const auto& e : packet.events) {
    if (e.size() != kControlEventSize) continue;
    const uint64_t stream_id = base::load_le<uint64_t>(e.data());
    const uint64_t reported = base::load_le<uint64_t>(e.data() + 8);
    const uint64_t ack_seq = base::load_le<uint64_t>(e.data() + 16);
    if (pc.session->is_grant_quarantined(stream_id)) continue;
    auto s = pc.session->find_stream(stream_id);
    if (!s) continue;
    s->credit_grants_received.fetch_add(1, std::memory_order_relaxed);
    if (s->tx_window != 0) {
      const uint64_t consumed = std::min(reported, s->tx_bytes_reserved.load(std::memory_order_relaxed));
      uint64_t mark = s->tx_bytes_granted.load(std::memory_order_relaxed);
      while (consumed > mark) {
        if (s->tx_bytes_granted.compare_exchange_weak(mark, consumed, std::memory_order_relaxed)) {
          const uint64_t advance = std::min<uint64_t>(consumed - mark, std::numeric_limits<uint32_t>::max());
          uint32_t credit = s->tx_credit_remaining.load(std::memory_order_relaxed);
          uint32_t next;
          do {
            const uint64_t sum = std::min<uint64_t>(uint64_t{credit} + advance, std::numeric_limits<uint32_t>::max());
            next = static_cast<uint32_t>(std::min<uint64_t>(sum, s->tx_window));
          } while (!s->tx_credit_remaining.compare_exchange_weak(credit, next, std::memory_order_relaxed));
          break;
        }
      }
    }
    s->with_reliability([&](ReliabilityMode& r) { r.on_ack(ack_seq); });
  }
  if (pc.ctx.streams && pc.ctx.streams->credit_wakeup) pc.ctx.streams->credit_wakeup->notify_waiters();
}

namespace {

rt::Task<void> send_retransmits(NodeSender sender, std::optional<PeerSendPath> relayed, base::SocketAddr to,
                                std::vector<base::Bytes> packets, std::shared_ptr<StreamCounters> counters) {
  for (auto& p : packets) {
    SendResult r = relayed ? co_await send_sealed(sender, *relayed, std::move(p))
                           : co_await send_datagram(sender.socket, std::move(p), to);
    if (r) counters->c[kRetransmits].fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

void handle_stream_nacks(const PacketContext& pc, const OpenedPacket& packet) {
  std::vector<base::Bytes> rebuilt;
  for (const auto& e : packet.events) {
    if (e.size() != kControlEventSize) continue;
    const uint64_t stream_id = base::load_le<uint64_t>(e.data());
    const Nack nack{base::load_le<uint64_t>(e.data() + 8), base::load_le<uint64_t>(e.data() + 16)};
    if (pc.session->is_grant_quarantined(stream_id)) continue;
    auto s = pc.session->find_stream(stream_id);
    if (!s) continue;
    auto again = s->with_reliability([&](ReliabilityMode& r) { return r.on_nack(nack); });
    if (again.empty()) continue;
    auto builder = ThreadLocalPool::get(pc.session->builder_pool());
    for (const auto& d : again) rebuilt.push_back(builder.build(d->stream_id, d->sequence, d->events, d->flags));
  }
  if (rebuilt.empty()) return;
  auto runtime = rt::Runtime::current();
  if (!runtime) return;
  // A peer behind a relay is answered through it, inside a routed header.
  std::optional<PeerSendPath> relayed;
  if (auto path = peer_send_path(*pc.ctx.sessions, pc.peer_node_id);
      path && !path->direct && path->session == pc.session) {
    relayed = std::move(path);
  }
  rt::spawn(runtime->executor(), send_retransmits(NodeSender::of(pc.ctx), std::move(relayed), pc.source,
                                                  std::move(rebuilt), pc.ctx.streams->stream_counters))
      .detach();
}

void handle_stream_resets(const PacketContext& pc, const OpenedPacket& packet) {
  for (const auto& e : packet.events) {
    if (e.size() != kResetEventSize) continue;
    const uint64_t stream_id = base::load_le<uint64_t>(e.data());
    if (is_transfer_stream(stream_id)) {
      pc.ctx.slots->blob_transfer.with([&](BlobTransferEngine* engine) {
        if (engine) engine->finish(pc.peer_node_id, stream_id, kHolderResetFailure);
      });
    }
    pc.session->close_stream(stream_id);
  }
}

void handle_stream_ack_ranges(const PacketContext& pc, const OpenedPacket& packet) {
  for (const auto& e : packet.events) {
    const size_t n = e.size();
    if (n < 32 || n > 272 || n % 16 != 0) continue;
    const uint64_t stream_id = base::load_le<uint64_t>(e.data());
    const uint64_t base_seq = base::load_le<uint64_t>(e.data() + 8);
    std::vector<SeqRange> ranges;
    bool valid = true;
    for (size_t off = 16; off < n; off += 16) {
      SeqRange r{base::load_le<uint64_t>(e.data() + off), base::load_le<uint64_t>(e.data() + off + 8)};
      if (!(base_seq < r.start && r.start < r.end) || (!ranges.empty() && !(r.end < ranges.back().start))) {
        valid = false;
        break;
      }
      ranges.push_back(r);
    }
    if (!valid) continue;
    if (pc.session->is_grant_quarantined(stream_id)) continue;
    auto s = pc.session->find_stream(stream_id);
    if (!s) continue;
    s->with_reliability([&](ReliabilityMode& r) { r.on_ack_ranges(base_seq, ranges); });
  }
}

}  // namespace zav::zura::inbound
