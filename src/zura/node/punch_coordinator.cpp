// The rendezvous coordinator: punch requests checked and answered with two
// introductions, acknowledgements relayed, the admission of introductions
// nobody asked for, and the choice of a coordinator. It keeps no state per
// introduction, only the per-node budgets.
#include <algorithm>
#include <chrono>
#include <vector>

#include "base/random.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/folds.h"
#include "zura/node/routing.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/traversal.h"
#include "zura/node/zura_node.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"

namespace zav::zura {

namespace {

constexpr std::string_view kRelayCapableTag = "relay-capable";

std::optional<base::SocketAddr> published_reflex(const DispatchCtx& ctx, uint64_t node) {
  if (!ctx.folds || !ctx.folds->capability_fold) return std::nullopt;
  return reflex_addr_for(*ctx.folds->capability_fold, node);
}

void reject(const DispatchCtx& ctx, uint64_t requester, const PunchRequest& req, PunchRejectReason reason) {
  send_rendezvous(ctx, requester, RendezvousMsg{PunchReject{req.target, req.nonce, static_cast<uint8_t>(reason)}});
}

// Milliseconds since the epoch of now + lead; none before the epoch.
std::optional<uint64_t> fire_time_ms(base::Duration lead) {
  const auto wall = base::process_clock().wall();
  if (wall.count() < 0) return std::nullopt;
  const unsigned __int128 ns = static_cast<unsigned __int128>(wall.count()) +
                               static_cast<unsigned __int128>(lead.to_chrono().count());
  const unsigned __int128 ms = ns / 1'000'000;
  return ms > ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(ms);
}

}  // namespace

void send_rendezvous(const DispatchCtx& ctx, uint64_t node_id, const RendezvousMsg& msg) {
  (void)spawn_subprotocol_reply(NodeSender::of(ctx), node_id, kSubprotocolRendezvous, base::Bytes(msg.encode()));
}

void handle_punch_request(DispatchCtx& ctx, uint64_t requester, const PunchRequest& req) {
  const RendezvousSettings& s = ctx.rendezvous_settings;
  auto from = ctx.sessions->peers.get(requester);
  if (!from) return;
  // Charged before the target is looked at: refused requests still count.
  if (!RendezvousBudgets::charge(ctx.traversal->rendezvous_budgets->request_budgets, requester, s.rendezvous_window,
                                 s.punch_requests_per_window)) {
    return reject(ctx, requester, req, PunchRejectReason::RateLimited);
  }
  auto target_reflex = published_reflex(ctx, req.target);
  if (!target_reflex) return reject(ctx, requester, req, PunchRejectReason::UnknownTargetReflex);
  // The target will punch at the claimed address, so it must be one the
  // requester showed itself: the address its packets come from, or the one
  // it published, on the host they come from. Any other port on that host
  // could be someone else's behind the same NAT.
  const bool own = req.requester_reflex == from->addr || req.requester_reflex == published_reflex(ctx, requester);
  if (!same_host(req.requester_reflex, from->addr) || !own) {
    return reject(ctx, requester, req, PunchRejectReason::ReflexMismatch);
  }
  auto fire_at_ms = fire_time_ms(s.punch_lead);
  if (!fire_at_ms) return;
  auto target = ctx.sessions->peers.get(req.target);
  if (!target) return reject(ctx, requester, req, PunchRejectReason::NoSessionWithTarget);
  if (ctx.sessions->partitioned_addrs.contains(from->addr) || ctx.sessions->partitioned_addrs.contains(target->addr)) {
    return;
  }
  send_rendezvous(ctx, requester, RendezvousMsg{PunchIntroduce{req.target, *target_reflex, *fire_at_ms}});
  send_rendezvous(ctx, req.target, RendezvousMsg{PunchIntroduce{requester, req.requester_reflex, *fire_at_ms}});
}

void forward_punch_ack(DispatchCtx& ctx, uint64_t sender, const PunchAck& ack) {
  if (ack.from != sender) return;
  if (!ctx.sessions->peers.contains(ack.to)) return;
  // Each introduction makes each end acknowledge once, so the budget of
  // introductions bounds honest acknowledgements; more only turns this node
  // into a relay of unrequested traffic.
  const RendezvousSettings& s = ctx.rendezvous_settings;
  if (!RendezvousBudgets::charge(ctx.traversal->rendezvous_budgets->ack_budgets, sender, s.rendezvous_window,
                                 s.unsolicited_intros_per_window)) {
    return;
  }
  send_rendezvous(ctx, ack.to, RendezvousMsg{ack});
}

std::optional<TrainSlot> unsolicited_introduce_permitted(const PunchIntroduce& intro, uint64_t sender,
                                                         DispatchCtx& ctx) {
  if (auto published = published_reflex(ctx, intro.peer); published && !same_host(*published, intro.peer_reflex)) {
    return std::nullopt;
  }
  const RendezvousSettings& s = ctx.rendezvous_settings;
  auto budgets = ctx.traversal->rendezvous_budgets;
  if (!RendezvousBudgets::charge(budgets->introduce_budgets, sender, s.rendezvous_window,
                                 s.unsolicited_intros_per_window)) {
    return std::nullopt;
  }
  if (s.max_unsolicited_in_flight == 0) return TrainSlot{};
  uint64_t cur = budgets->unsolicited_in_flight.load(std::memory_order_acquire);
  do {
    if (cur >= s.max_unsolicited_in_flight) return std::nullopt;
  } while (!budgets->unsolicited_in_flight.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel));
  return TrainSlot{std::move(budgets)};
}

std::optional<uint64_t> ZuraNode::select_punch_coordinator(uint64_t peer) const {
  const NodeSessions& s = *sessions;
  if (auto hop = routing->router->routing_table()->lookup(peer)) {
    if (auto relay = s.addr_to_node.get(*hop); relay && *relay != peer && *relay != node_id && s.peers.contains(*relay)) {
      return relay;
    }
  }
  // Map lookups one at a time: no shard lock is held while another is taken.
  std::vector<std::pair<uint64_t, base::SocketAddr>> entries;
  s.peers.for_each([&](const uint64_t& id, const PeerInfo& p) { entries.emplace_back(id, p.addr); });
  std::vector<uint64_t> candidates;
  for (const auto& [id, addr] : entries) {
    if (id == peer || id == node_id) continue;
    if (s.addr_to_node.get(addr) == id) candidates.push_back(id);
  }
  if (candidates.empty()) return std::nullopt;
  std::vector<uint64_t> relay_capable;
  if (folds->capability_fold) {
    auto r = folds->capability_fold->read_both();
    auto it = r.index().literal.find(std::string(kRelayCapableTag));
    if (it != r.index().literal.end()) {
      for (uint64_t c : candidates) {
        if (std::any_of(it->second.begin(), it->second.end(), [&](const auto& key) { return key.second == c; })) {
          relay_capable.push_back(c);
        }
      }
    }
  }
  const auto& pool = relay_capable.empty() ? candidates : relay_capable;
  return pool[base::random_u64() % pool.size()];
}

}  // namespace zav::zura
