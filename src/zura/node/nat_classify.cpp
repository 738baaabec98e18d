// The node's own NAT class and reflex address: reflex probes, the
// classification sweep, the override, and the class peers advertise.
#include <algorithm>
#include <vector>

#include "rt/oneshot.h"
#include "rt/select.h"
#include "rt/time.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/announcements.h"
#include "zura/node/folds.h"
#include "zura/node/send.h"
#include "zura/node/sessions.h"
#include "zura/node/traversal.h"
#include "zura/node/zura_node.h"
#include "zura/transport/traversal_msg.h"
#include "zura/transport/zav_socket.h"

namespace zav::zura {

namespace {

using ProbeResult = base::Result<base::SocketAddr, TraversalError>;

// Takes the peer's waiter out only while it is still this probe's: a newer
// probe to the same peer keeps its own.
void forget_probe(NodeTraversal& t, uint64_t peer, uint64_t probe_id) {
  (void)t.reflex_waiters.remove_if(peer, [&](const ReflexWaiter& w) { return w.probe_id == probe_id; });
}

rt::Task<base::Result<base::SocketAddr, rt::RecvError>> receive_addr(
    std::shared_ptr<rt::OneshotReceiver<base::SocketAddr>> rx) {
  co_return co_await rx->recv();
}

// Clears the sweep flag on every way out, cancellation included.
struct SweepFlag {
  std::shared_ptr<NodeTraversal> t;
  ~SweepFlag() { t->reclassify_in_flight.store(false, std::memory_order_release); }
};

rt::Task<ProbeResult> probe_one(std::shared_ptr<ZuraNode> node, uint64_t peer) {
  co_return co_await node->probe_reflex(peer);
}

rt::Task<std::vector<ProbeResult>> probe_all(std::vector<rt::Task<ProbeResult>> probes) {
  co_return co_await rt::join_all(std::move(probes));
}

void release_announce_hold(NodeAnnouncements& a) {
  std::lock_guard lk(a.announce_rate_mu);
  a.announce_rate.release_hold();
}

}  // namespace

std::optional<base::SocketAddr> ZuraNode::reflex_addr() const {
  auto a = traversal->reflex_addr.load();
  if (!a) return std::nullopt;
  return *a;
}

NatClass ZuraNode::nat_class() const {
  return nat_class_from_byte(traversal->nat_class.load(std::memory_order_acquire));
}

NatClass ZuraNode::peer_nat_class(uint64_t peer_node_id) const {
  if (!folds->capability_fold) return NatClass::Unknown;
  auto r = folds->capability_fold->read_state();
  auto it = r->by_publisher.find(peer_node_id);
  if (it == r->by_publisher.end()) return NatClass::Unknown;
  for (const auto& key : it->second) {
    auto e = r->entries.find(key);
    if (e == r->entries.end()) continue;
    for (const auto& tag : e->second.payload.tags) {
      if (auto c = nat_class_of_tag(tag)) return *c;
    }
  }
  return NatClass::Unknown;
}

void ZuraNode::publish_nat_class(NatClass c) {
  const uint8_t old = traversal->nat_class.exchange(static_cast<uint8_t>(c), std::memory_order_acq_rel);
  if (nat_class_from_byte(old) != c) reset_upgrade_records(traversal->upgrade_cache);
}

void ZuraNode::commit_reclassify_observations(NatClass c, std::optional<base::SocketAddr> observed, uint64_t n) {
  std::lock_guard lk(traversal->reflex_override_lock);
  if (traversal->reflex_override_active.load(std::memory_order_acquire) || n < 2 || !observed) return;
  publish_nat_class(c);
  traversal->reflex_addr.store(std::make_shared<const base::SocketAddr>(*observed));
}

void ZuraNode::set_reflex_override(base::SocketAddr external) {
  std::lock_guard lk(traversal->reflex_override_lock);
  traversal->reflex_addr.store(std::make_shared<const base::SocketAddr>(external));
  publish_nat_class(NatClass::Open);
  traversal->reflex_override_active.store(true, std::memory_order_release);
  release_announce_hold(*announcements);
}

void ZuraNode::clear_reflex_override() {
  std::lock_guard lk(traversal->reflex_override_lock);
  if (!traversal->reflex_override_active.exchange(false, std::memory_order_acq_rel)) return;
  traversal->reflex_addr.store(nullptr);
  publish_nat_class(NatClass::Unknown);
  release_announce_hold(*announcements);
}

rt::Task<ProbeResult> ZuraNode::probe_reflex(uint64_t peer) {
  // Copies taken before the first suspension keep the frame independent of
  // the node.
  const NodeSender sender = NodeSender::of(*this);
  const auto t = traversal;
  const base::Duration wait = t->rendezvous_settings.reflex_probe_timeout;

  auto addr = sender.sessions->node_to_addr->get(peer);
  if (!addr) co_return base::fail(TraversalError::peer_not_reachable());

  auto [tx, rx] = rt::oneshot<base::SocketAddr>();
  auto reply = std::make_shared<rt::OneshotSender<base::SocketAddr>>(std::move(tx));
  auto receiver = std::make_shared<rt::OneshotReceiver<base::SocketAddr>>(std::move(rx));
  const uint64_t probe_id = t->reflex_probe_seq.fetch_add(1, std::memory_order_acq_rel);
  // A replaced waiter's sender goes with its entry, which ends that probe.
  t->reflex_waiters.insert_or_assign(peer, ReflexWaiter{probe_id, reply});
  reply.reset();

  auto sent = co_await zura::send_subprotocol(sender, *addr, kSubprotocolReflex, base::Bytes{});
  if (!sent) {
    forget_probe(*t, peer, probe_id);
    co_return base::fail(TraversalError::transport(sent.error().to_string()));
  }
  auto got = co_await rt::timeout(wait, receive_addr(receiver));
  if (!got) {
    forget_probe(*t, peer, probe_id);
    co_return base::fail(TraversalError::reflex_timeout());
  }
  if (!*got) co_return base::fail(TraversalError::reflex_timeout());  // displaced
  co_return **got;
}

rt::Task<void> ZuraNode::reclassify_nat() {
  const auto t = traversal;
  if (t->reclassify_in_flight.exchange(true, std::memory_order_acq_rel)) co_return;
  const SweepFlag flag{t};
  if (t->reflex_override_active.load(std::memory_order_acquire)) co_return;

  std::vector<uint64_t> snapshot;
  sessions->peers.for_each([&](const uint64_t& id, const PeerInfo&) { snapshot.push_back(id); });
  if (snapshot.size() < 2) co_return;
  const base::SocketAddr bound = socket->local_addr();

  auto self = shared_from_this();
  std::vector<rt::Task<ProbeResult>> probes;
  probes.reserve(snapshot.size());
  for (uint64_t id : snapshot) probes.push_back(probe_one(self, id));
  auto results = co_await rt::timeout(t->rendezvous_settings.reclassify_timeout, probe_all(std::move(probes)));
  if (!results) co_return;

  std::vector<ReflexObservation> observations;
  std::optional<base::SocketAddr> observed;
  for (size_t i = 0; i < snapshot.size(); ++i) {
    const auto& r = (*results)[i];
    if (!r) continue;
    observed = *r;
    auto same = std::find_if(observations.begin(), observations.end(),
                             [&](const ReflexObservation& o) { return o.peer == snapshot[i]; });
    if (same != observations.end()) {
      same->addr = *r;
    } else {
      observations.push_back({snapshot[i], *r});
    }
  }
  const bool unspecified = bound.ip == std::array<uint8_t, 16>{};
  const auto local = unspecified ? local_interface_ips() : std::vector<base::SocketAddr>{};
  commit_reclassify_observations(classify_nat(bound, observations, local), observed, observations.size());
}

}  // namespace zav::zura
