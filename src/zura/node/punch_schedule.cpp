// Punch scheduling: a short train of keepalive datagrams toward the peer
// from the firing time on, and a watch for the peer's own, acknowledged
// through the coordinator. Both run as detached tasks that end by
// themselves; nothing stops them early.
#include "zura/node/punch_schedule.h"

#include <chrono>
#include <utility>

#include "base/byte_io.h"
#include "base/clock.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/folds.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/traversal.h"
#include "zura/node/zura_node.h"
#include "zura/transport/session.h"
#include "zura/transport/thread_local_pool.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

namespace {

rt::Task<void> punch_sender(std::vector<base::Duration> offsets, std::array<uint8_t, kPunchKeepaliveSize> datagram,
                            base::SocketAddr target, std::shared_ptr<ZavSocket> socket) {
  const auto start = rt::SteadyClock::now();
  for (const auto& at : offsets) {
    co_await rt::sleep_until(start + std::chrono::duration_cast<rt::SteadyClock::duration>(at.to_chrono()));
    auto sent = co_await socket->send_to(datagram, target);
    (void)sent;  // a lost datagram is what the train is for
  }
}

// One PunchAck to the coordinator over its session, as it stood when the
// punch began; the outcome is not looked at.
rt::Task<void> send_punch_ack(NodeSender sender, PeerSendPath coordinator, PunchAck ack) {
  base::Bytes sealed;
  {
    auto builder = ThreadLocalPool::get(coordinator.session->builder_pool());
    auto stream = coordinator.session->get_or_create_stream_for_packet(kSubprotocolRendezvous, false);
    stream->last_activity_ns.store(base::current_timestamp(), std::memory_order_relaxed);
    const uint64_t seq = stream->tx_seq.fetch_add(1, std::memory_order_acq_rel);
    const base::Bytes events[1] = {base::Bytes(RendezvousMsg{ack}.encode())};
    sealed = builder.build_subprotocol(kSubprotocolRendezvous, seq, events, kSubprotocolFrameFlags,
                                       kSubprotocolRendezvous);
  }
  co_await send_sealed_unchecked(std::move(sender), std::move(coordinator), std::move(sealed));
}

rt::Task<void> punch_observer(std::optional<TrainSlot> permit, base::Duration punch_timeout, base::SocketAddr target,
                              std::shared_ptr<NodeTraversal> traversal,
                              std::weak_ptr<rt::OneshotSender<Keepalive>> waiter,
                              rt::OneshotReceiver<Keepalive> rx, NodeSender sender, PeerSendPath coordinator,
                              uint64_t peer) {
  (void)permit;  // held by the frame: given back on every way out, and when the task is dropped
  auto got = co_await rt::timeout(punch_timeout, rx.recv());
  if (!got) {
    // Only this punch's own waiter: a newer punch toward the address owns
    // the entry now and keeps it.
    (void)traversal->keepalive_waiters.remove_if(target, [&](const KeepaliveWaiter& w) {
      return !w.reply.owner_before(waiter) && !waiter.owner_before(w.reply);
    });
    co_return;
  }
  if (!*got) co_return;  // replaced by a newer punch toward the same address
  const PunchAck ack{.from = sender.node_id, .to = peer, .nonce = 0};
  co_await send_punch_ack(std::move(sender), std::move(coordinator), ack);
}

bool reached_at(const NodeSessions& s, uint64_t peer, const base::SocketAddr& addr) {
  auto mapped = s.addr_to_node.get(addr);
  return mapped && *mapped == peer;
}

}  // namespace

void deliver_punch_keepalive(DispatchCtx& ctx, const Keepalive& keepalive, const base::SocketAddr& from) {
  auto waiter = ctx.traversal->keepalive_waiters.remove_if(
      from, [&](const KeepaliveWaiter& w) { return w.expected_node_id == keepalive.sender_node_id; });
  if (waiter && waiter->reply) (void)waiter->reply->send(keepalive);
}

base::Duration punch_firing_delay(uint64_t fire_at_ms, uint64_t now_ms, base::Duration punch_timeout) noexcept {
  const base::Duration d = base::Duration::from_millis(fire_at_ms > now_ms ? fire_at_ms - now_ms : 0);
  return d > punch_timeout ? punch_timeout : d;
}

std::vector<base::Duration> punch_send_offsets(base::Duration delay, base::Duration punch_timeout) {
  std::vector<base::Duration> out{delay, delay.saturating_add(kPunchSecondShot), delay.saturating_add(kPunchThirdShot)};
  // Bounded: each turn adds 250 ms, and the last offset saturates at never.
  for (base::Duration at = out.back(); at < punch_timeout && !at.is_never();) {
    at = at.saturating_add(kPunchRepeat);
    out.push_back(at);
  }
  return out;
}

std::array<uint8_t, kPunchKeepaliveSize> encode_punch_keepalive(uint64_t node_id) noexcept {
  std::array<uint8_t, kPunchKeepaliveSize> d{};
  base::store_le<uint16_t>(d.data(), kPunchKeepaliveMagic);
  base::store_le<uint64_t>(d.data() + 2, node_id);
  base::store_le<uint32_t>(d.data() + 10, 0);
  return d;
}

std::optional<base::SocketAddr> punch_target_for(const DispatchCtx& ctx, const PunchIntroduce& introduction) {
  const base::SocketAddr& named = introduction.peer_reflex;
  if (ctx.folds && ctx.folds->capability_fold) {
    auto published = reflex_addr_for(*ctx.folds->capability_fold, introduction.peer);
    if (published && *published == named) return named;
  }
  if (reached_at(*ctx.sessions, introduction.peer, named)) return named;
  return std::nullopt;
}

void schedule_punch(DispatchCtx& ctx, uint64_t coordinator, PunchIntroduce introduction,
                    std::optional<TrainSlot> permit) {
  auto runtime = rt::Runtime::current();
  if (!runtime) return;
  auto coordinator_path = peer_send_path(*ctx.sessions, coordinator);
  if (!coordinator_path) return;
  auto target = punch_target_for(ctx, introduction);
  if (!target) return;

  auto channel = rt::oneshot<Keepalive>();
  auto waiter = std::make_shared<rt::OneshotSender<Keepalive>>(std::move(channel.first));
  ctx.traversal->keepalive_waiters.insert_or_assign(*target, KeepaliveWaiter{introduction.peer, waiter});

  const base::Duration punch_timeout = ctx.rendezvous_settings.punch_timeout;
  const base::Duration delay = punch_firing_delay(introduction.fire_at_ms, base::wall_now_ms(), punch_timeout);
  rt::spawn(runtime, punch_sender(punch_send_offsets(delay, punch_timeout), encode_punch_keepalive(ctx.node_id),
                                  *target, ctx.socket))
      .detach();
  // The observer knows its waiter weakly: holding the sender would keep a
  // replaced watch from ever seeing it close.
  rt::spawn(runtime, punch_observer(std::move(permit), punch_timeout, *target, ctx.traversal, waiter,
                                    std::move(channel.second), NodeSender::of(ctx), std::move(*coordinator_path),
                                    introduction.peer))
      .detach();
}

}  // namespace zav::zura
