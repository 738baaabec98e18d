// What the rendezvous connect reads about this node and its peers: the
// public address, the NAT class a peer advertised and the choice of a
// coordinator for a punch.
#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/random.h"
#include "zura/fold/capability_fold.h"
#include "zura/node/folds.h"
#include "zura/node/routing.h"
#include "zura/node/sessions.h"
#include "zura/node/traversal.h"
#include "zura/node/zura_node.h"
#include "zura/transport/router.h"
#include "zura/transport/routing_table.h"

namespace zav::zura {

namespace {

std::optional<NatClass> nat_tag_class(std::string_view tag) {
  if (tag == "nat:open") return NatClass::Open;
  if (tag == "nat:cone") return NatClass::Cone;
  if (tag == "nat:symmetric") return NatClass::Symmetric;
  if (tag == "nat:unknown") return NatClass::Unknown;
  return std::nullopt;
}

bool reached_directly(const NodeSessions& s, uint64_t node, const base::SocketAddr& addr) {
  auto mapped = s.addr_to_node.get(addr);
  return mapped && *mapped == node;
}

}  // namespace

std::optional<base::SocketAddr> ZuraNode::reflex_addr() const {
  auto a = traversal->reflex_addr.load();
  if (!a) return std::nullopt;
  return *a;
}

NatClass ZuraNode::peer_nat_class(uint64_t peer_node_id) const {
  auto r = folds->capability_fold->read_state();
  auto it = r->by_publisher.find(peer_node_id);
  if (it == r->by_publisher.end()) return NatClass::Unknown;
  for (const auto& key : it->second) {
    auto e = r->entries.find(key);
    if (e == r->entries.end()) continue;
    for (const auto& tag : e->second.payload.tags) {
      if (auto c = nat_tag_class(tag)) return *c;
    }
  }
  return NatClass::Unknown;
}

std::optional<uint64_t> ZuraNode::select_punch_coordinator(uint64_t peer_node_id) const {
  const NodeSessions& s = *sessions;
  if (auto hop = routing->router->routing_table()->lookup(peer_node_id)) {
    auto relay = s.addr_to_node.get(*hop);
    if (relay && *relay != peer_node_id && *relay != node_id && s.peers.contains(*relay)) return relay;
  }
  std::vector<std::pair<uint64_t, base::SocketAddr>> peers;
  s.peers.for_each([&](uint64_t id, const PeerInfo& p) {
    if (id != peer_node_id && id != node_id) peers.emplace_back(id, p.addr);
  });
  std::vector<uint64_t> candidates;
  for (const auto& [id, addr] : peers) {
    if (reached_directly(s, id, addr)) candidates.push_back(id);
  }
  if (candidates.empty()) return std::nullopt;
  std::vector<uint64_t> relay_capable;
  {
    auto r = folds->capability_fold->read_state();
    for (const uint64_t id : candidates) {
      auto it = r->by_publisher.find(id);
      if (it == r->by_publisher.end()) continue;
      const bool tagged = std::any_of(it->second.begin(), it->second.end(), [&](const auto& key) {
        auto e = r->entries.find(key);
        if (e == r->entries.end()) return false;
        const auto& tags = e->second.payload.tags;
        return std::find(tags.begin(), tags.end(), "relay-capable") != tags.end();
      });
      if (tagged) relay_capable.push_back(id);
    }
  }
  const auto& pool = relay_capable.empty() ? candidates : relay_capable;
  return pool[base::random_u64() % pool.size()];
}

}  // namespace zav::zura
