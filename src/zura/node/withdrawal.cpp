// Route withdrawals: a peer's word that its route to a node is gone. The
// intake drops what ran through that peer and tries to mend the loss
// locally (a healthy direct peer, then a healthy neighbour on a graph
// path) before it floods its own withdrawal onward.
#include <atomic>
#include <chrono>
#include <vector>

#include "base/byte_io.h"
#include "base/clock.h"
#include "rt/runtime.h"
#include "zura/capability/proximity.h"
#include "zura/fold/withdrawal_gate.h"
#include "zura/node/dispatch_ctx.h"
#include "zura/node/housekeeping.h"
#include "zura/node/inbound/wire.h"
#include "zura/node/routing.h"
#include "zura/node/send.h"
#include "zura/node/sensing.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"
#include "zura/transport/failure_detector.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"

namespace zav::zura {

namespace {

constexpr uint16_t kRouteWithdrawal = 0x0C01;
constexpr size_t kWithdrawalFrameSize = 16;
constexpr uint64_t kMaxWithdrawalRepairs = 64;
constexpr size_t kWithdrawalFloodPruneAbove = 1024;
constexpr auto kWithdrawalFloodSpacing = std::chrono::seconds(1);

struct Repair {
  WithdrawalFloodInputs in;
  uint64_t dest = 0;
  uint64_t sender = 0;
  base::SocketAddr sender_addr;
};

// Ends the count of running repairs however the task ends.
struct RepairSlot {
  SharedCounter running;
  ~RepairSlot() { running->fetch_sub(1, std::memory_order_acq_rel); }
};

rt::Task<void> repair_withdrawn_route(Repair r) {
  RepairSlot slot{r.in.routing->withdrawal_repairs};
  auto& routing = *r.in.routing;
  const auto self_key = inbound::key_of_node_id(r.in.node_id);
  auto path = routing.proximity->bfs_path_to(inbound::key_of_node_id(r.dest),
                                             ProximityGraph::EdgeKey{self_key, inbound::key_of_node_id(r.sender)});
  if (path && path->size() > 1) {
    const uint64_t hop = inbound::node_id_of_key((*path)[1]);
    if (hop != r.sender) {
      if (auto hop_addr = r.in.sessions->node_to_addr->get(hop)) {
        if (promotable_direct_hop(*r.in.sessions, *routing.failure_detector, hop, *hop_addr, r.sender_addr)) {
          const auto metric = static_cast<uint16_t>(std::clamp<size_t>(path->size(), 2, 0xFFFF));
          routing.router->routing_table()->add_authenticated_route_with_metric(r.dest, *hop_addr, hop, metric);
          co_return;
        }
      }
    }
  }
  co_await run_route_withdrawal_flood(r.in, r.dest, r.sender);
}

// Whether the flood for `key` may go now; records it when it may.
bool admit_flood(NodeRouting& routing, const WithdrawalFloodKey& key) {
  const base::MonoTime now = base::mono_now();
  const bool go = routing.withdrawal_floods.compute(key, [&](std::optional<base::MonoTime>& last) {
    if (last && (*last > now || now - *last < kWithdrawalFloodSpacing)) return false;
    last = now;
    return true;
  });
  if (go && routing.withdrawal_floods.size() > kWithdrawalFloodPruneAbove) {
    routing.withdrawal_floods.retain(
        [&](const WithdrawalFloodKey&, base::MonoTime& at) { return !(at <= now && now - at >= kWithdrawalFloodSpacing); });
  }
  return go;
}

// A peer entry whose address maps back to the peer: a direct session,
// whatever the failure detector thinks of it.
bool live_direct_session(const NodeSessions& s, uint64_t id) {
  auto addr = s.peers.read(id, [](const PeerInfo& p) { return p.addr; });
  return addr && s.addr_to_node.get(*addr) == id;
}

}  // namespace

bool promotable_direct_hop(const NodeSessions& sessions, const FailureDetector& detector, uint64_t hop,
                           const base::SocketAddr& hop_addr, const base::SocketAddr& failed_addr) {
  if (hop_addr == failed_addr) return false;
  auto mapped = sessions.addr_to_node.get(hop_addr);
  if (!mapped || *mapped != hop) return false;
  auto status = detector.status(hop);
  return !status || *status == NodeStatus::Alive;
}

rt::Task<void> run_route_withdrawal_flood(WithdrawalFloodInputs in, uint64_t dest, std::optional<uint64_t> excluded) {
  if (!admit_flood(*in.routing, WithdrawalFloodKey{dest, excluded})) co_return;
  std::vector<uint64_t> recipients;
  in.sessions->peers.for_each([&](const uint64_t& id, const PeerInfo& p) {
    if (id == dest || (excluded && id == *excluded)) return;
    if (in.sessions->partitioned_addrs.contains(p.addr)) return;
    recipients.push_back(id);
  });
  if (recipients.empty()) co_return;
  const uint64_t seq = in.routing->withdrawal_seq->fetch_add(1, std::memory_order_acq_rel);
  std::vector<uint8_t> frame(kWithdrawalFrameSize);
  base::store_le<uint64_t>(frame.data(), dest);
  base::store_le<uint64_t>(frame.data() + 8, seq);
  const base::Bytes payload = base::Bytes::copy_from(frame);
  const NodeSender sender{in.socket, in.sessions, in.node_id};
  for (uint64_t id : recipients) {
    auto sent = co_await send_subprotocol_to_node(sender, id, kRouteWithdrawal, payload);
    (void)sent;
  }
}

void spawn_route_withdrawal_flood(WithdrawalFloodInputs in, uint64_t dest) {
  auto runtime = rt::Runtime::current();
  if (!runtime) return;
  rt::spawn(runtime, run_route_withdrawal_flood(std::move(in), dest, std::nullopt)).detach();
}

// ---- housekeeping ----
void ZuraNode::handle_route_withdrawal(DispatchCtx& ctx, uint64_t sender, std::span<const base::Bytes> events) {
  if (!ctx.route_withdrawal_enabled) return;
  auto& sessions = *ctx.sessions;
  auto& routing = *ctx.routing;
  auto& table = *routing.router->routing_table();
  for (const auto& ev : events) {
    if (ev.size() != kWithdrawalFrameSize) continue;
    const uint64_t dest = base::load_le<uint64_t>(ev.data());
    const uint64_t seq = base::load_le<uint64_t>(ev.data() + 8);
    if (dest == sender || dest == ctx.node_id) continue;
    auto from = sessions.peers.read(sender, [](const PeerInfo& p) { return std::pair{p.addr, p.direct}; });
    if (!from) continue;
    const auto [sender_addr, sender_direct] = *from;
    if (!routing.withdrawal_gate->admit(sender, dest, seq)) continue;

    routing.proximity->remove_edge(inbound::key_of_node_id(sender), inbound::key_of_node_id(dest));
    const auto outcome = table.remove_route_if_from_hop(dest, sender_addr, sender, sender_direct);
    const bool remains = outcome.has_route;

    if (ctx.sensing_enabled) {
      // Sensing paths are not tracked yet; observers are told of the change.
      const bool disrupted = (outcome.removed && !remains) || (outcome.removed && outcome.effective_changed()) ||
                             (!table.lookup(dest) && !live_direct_session(sessions, dest));
      if (disrupted) bump_sensing_changes(*ctx.sensing);
    }

    if (!outcome.removed || remains) continue;

    if (auto dest_addr = sessions.peers.read(dest, [](const PeerInfo& p) { return p.addr; })) {
      if (promotable_direct_hop(sessions, *routing.failure_detector, dest, *dest_addr, sender_addr)) {
        (void)table.add_authenticated_route(dest, *dest_addr, dest);
        continue;
      }
    }

    if (routing.withdrawal_repairs->fetch_add(1, std::memory_order_acq_rel) >= kMaxWithdrawalRepairs) {
      routing.withdrawal_repairs->fetch_sub(1, std::memory_order_acq_rel);
      continue;
    }
    auto runtime = rt::Runtime::current();
    if (!runtime) {
      routing.withdrawal_repairs->fetch_sub(1, std::memory_order_acq_rel);
      continue;
    }
    Repair r{WithdrawalFloodInputs{ctx.socket, ctx.sessions, ctx.routing, ctx.node_id}, dest, sender, sender_addr};
    rt::spawn(runtime, repair_withdrawn_route(std::move(r))).detach();
  }
}

}  // namespace zav::zura
