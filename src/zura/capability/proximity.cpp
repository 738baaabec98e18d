#include "zura/capability/proximity.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

#include "absl/container/flat_hash_map.h"
#include "base/saturating.h"
#include "zura/capability/capability_views.h"

namespace zav::zura {

namespace {

constexpr auto kLocalEdgeRefresh = std::chrono::seconds(1);


// Receive time minus origin time, 0 when the origin's clock runs ahead.
uint64_t latency_since(uint64_t timestamp_us) {
  const uint64_t now = base::wall_now_us();
  return now > timestamp_us ? now - timestamp_us : 0;
}

}  // namespace

// ---- PrimaryCapabilities and the digest ----

uint8_t PrimaryCapabilities::memory_class_of(uint64_t gb) {
  if (gb <= 1) return 0;
  if (gb <= 4) return 1;
  if (gb <= 8) return 2;
  if (gb <= 16) return 3;
  if (gb <= 32) return 4;
  if (gb <= 64) return 5;
  if (gb <= 128) return 6;
  return 7;
}

PrimaryCapabilities PrimaryCapabilities::from_capability_set(const CapabilitySet& set) {
  CapabilityViews views(set);
  const HardwareCapabilities& hw = views.hardware();
  PrimaryCapabilities p;
  p.has_gpu = hw.gpu.has_value();
  p.model_count = static_cast<uint8_t>(views.models().size());
  p.memory_class = memory_class_of(hw.memory_gb);
  return p;
}

uint64_t hash_capabilities(const CapabilitySet& set) {
  CapabilityViews views(set);
  const HardwareCapabilities& hw = views.hardware();
  const uint64_t words[] = {
      hw.memory_gb,
      hw.gpu.has_value() ? 1u : 0u,
      hw.accelerators.size(),
      views.tools().size(),
      views.models().size(),
      set.tags.size(),
  };
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint64_t w : words) {
    h ^= w;
    h *= 0x100000001b3ull;
  }
  return h;
}

// ---- ProximityNode ----

struct ProximityNode::CapabilitySlot {
  mutable std::shared_mutex mu;
  std::optional<CapabilitySet> set;
};

ProximityNode::ProximityNode() : slot_(std::make_unique<CapabilitySlot>()) {}
ProximityNode::~ProximityNode() = default;
ProximityNode::ProximityNode(ProximityNode&&) noexcept = default;
ProximityNode& ProximityNode::operator=(ProximityNode&&) noexcept = default;

ProximityNode::ProximityNode(const ProximityNode& o)
    : node_id(o.node_id),
      last_seen(o.last_seen),
      next_hop(o.next_hop),
      hops(o.hops),
      latency_us(o.latency_us),
      sequence(o.sequence),
      capability_hash(o.capability_hash),
      capability_version(o.capability_version),
      primary(o.primary),
      health(o.health),
      reserved(o.reserved),
      slot_(std::make_unique<CapabilitySlot>()) {
  slot_->set = o.capabilities();
}

ProximityNode& ProximityNode::operator=(const ProximityNode& o) {
  if (this != &o) *this = ProximityNode(o);
  return *this;
}

std::optional<CapabilitySet> ProximityNode::capabilities() const {
  if (!slot_) return std::nullopt;
  std::shared_lock lock(slot_->mu);
  return slot_->set;
}

void ProximityNode::set_capabilities(std::optional<CapabilitySet> set) {
  if (!slot_) slot_ = std::make_unique<CapabilitySlot>();
  std::unique_lock lock(slot_->mu);
  slot_->set = std::move(set);
}

void ProximityNode::update_from_pingwave(const Pingwave& pw, const NeighbourAddr& neighbour) {
  const uint8_t new_hops = base::saturating_add<uint8_t>(pw.hop_count, 1);
  sequence = std::max(sequence, pw.sequence);
  if (new_hops <= hops) {
    next_hop = neighbour;
    hops = new_hops;
    latency_us = latency_since(pw.timestamp_us);
  }
  reserved = pw.reserved;
  health = pw.health;
  last_seen = base::mono_now();
  if (pw.capability_version > capability_version) {
    capability_hash = pw.capability_hash;
    capability_version = pw.capability_version;
    primary = pw.primary;
    set_capabilities(std::nullopt);
  }
}

// ---- ProximityGraph ----

ProximityGraph::ProximityGraph(const ProximityNodeId& local_id, ProximityConfig config)
    : config_(config), local_id_(local_id) {}

Pingwave ProximityGraph::create_pingwave() {
  Pingwave pw;
  pw.sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
  {
    std::shared_lock lock(local_mu_);
    if (local_set_) pw.primary = PrimaryCapabilities::from_capability_set(*local_set_);
    pw.capability_hash = local_digest_;
    pw.capability_version = static_cast<uint32_t>(local_version_);
  }
  bump(created_);
  pw.timestamp_us = base::wall_now_us();
  pw.origin = local_id_;
  pw.hop_budget = config_.hop_budget;
  pw.hop_count = 0;
  pw.reserved = reserved_;
  pw.health = 0;
  return pw;
}

PingwaveOutcome ProximityGraph::admit_pingwave_from(Pingwave pw, const ProximityNodeId& neighbour_id,
                                                    const NeighbourAddr& neighbour_addr) {
  bump(received_);
  if (pw.origin == local_id_) return PingwaveIgnored{};

  const SeenKey seen_key{pw.origin, pw.sequence};
  if (seen_.contains(seen_key)) {
    bump(dropped_);
    return PingwaveIgnored{};
  }

  // The last quarter of the seen table is kept for origins already known.
  const uint64_t seen = seen_count();
  const bool known = nodes_.contains(pw.origin);
  const uint64_t new_origin_limit =
      std::max<uint64_t>(config_.max_seen - config_.max_seen / 4, 1);
  if (seen >= config_.max_seen || (!known && seen >= new_origin_limit)) {
    bump(dropped_);
    return PingwaveRefused{};
  }

  const base::MonoTime now = base::mono_now();
  if (!seen_.insert_or_assign(seen_key, now)) bump(seen_count_);

  // The seen entry stays even when the node table refuses the origin.
  if (!known && node_count() >= config_.max_nodes) {
    bump(dropped_);
    return PingwaveRefused{};
  }

  nodes_.compute(pw.origin, [&](std::optional<ProximityNode>& node) {
    if (node) {
      node->update_from_pingwave(pw, neighbour_addr);
      return;
    }
    ProximityNode n;
    n.node_id = pw.origin;
    n.last_seen = now;
    n.next_hop = neighbour_addr;
    n.primary = pw.primary;
    n.capability_hash = pw.capability_hash;
    n.capability_version = pw.capability_version;
    n.health = pw.health;
    n.reserved = pw.reserved;
    n.sequence = pw.sequence;
    n.hops = base::saturating_add<uint8_t>(pw.hop_count, 1);
    n.latency_us = latency_since(pw.timestamp_us);
    node = std::move(n);
    bump(node_count_);
    bump(discovered_);
  });

  const uint64_t sample = latency_since(pw.timestamp_us);

  const EdgeKey local_edge{local_id_, neighbour_id};
  const bool local_edge_fresh =
      edges_.read(local_edge, [&](const ProximityEdge& e) { return now - e.last_seen < kLocalEdgeRefresh; })
          .value_or(false);
  if (!local_edge_fresh) insert_or_update_edge(local_id_, neighbour_id, 0);

  if (neighbour_id != pw.origin) insert_or_update_edge(neighbour_id, pw.origin, sample);

  if (pw.hop_budget == 0) return PingwaveAccepted{};
  --pw.hop_budget;
  pw.hop_count = base::saturating_add<uint8_t>(pw.hop_count, 1);
  bump(forwarded_);
  return PingwaveForward{pw};
}

void ProximityGraph::insert_or_update_edge(const ProximityNodeId& from, const ProximityNodeId& to,
                                           uint64_t latency_us) {
  const EdgeKey key{from, to};
  const base::MonoTime now = base::mono_now();
  const bool at_bound = edge_count() >= config_.max_edges;
  edges_.compute(key, [&](std::optional<ProximityEdge>& e) {
    if (e) {
      if (latency_us != 0) e->latency_us = e->latency_us + latency_us / 8 - e->latency_us / 8;
      e->last_seen = now;
      return;
    }
    if (at_bound) return;
    e = ProximityEdge{now, from, to, latency_us, 1.0f};
    bump(edge_count_);
  });
}

void ProximityGraph::remove_edge(const ProximityNodeId& from, const ProximityNodeId& to) {
  if (edges_.remove(EdgeKey{from, to})) edge_count_.value.fetch_sub(1, std::memory_order_relaxed);
}

std::optional<std::vector<ProximityNodeId>> ProximityGraph::bfs_path_to(
    const ProximityNodeId& destination, const std::optional<EdgeKey>& excluded) const {
  if (destination == local_id_) return std::vector<ProximityNodeId>{local_id_};

  absl::flat_hash_map<ProximityNodeId, std::vector<ProximityNodeId>> adjacency;
  edges_.for_each([&](const EdgeKey& key, const ProximityEdge&) {
    if (excluded && key == *excluded) return;
    adjacency[key.first].push_back(key.second);
  });

  absl::flat_hash_map<ProximityNodeId, ProximityNodeId> parent;
  parent.emplace(local_id_, local_id_);  // visited set and parent map in one
  std::deque<ProximityNodeId> queue{local_id_};
  bool found = false;
  while (!queue.empty()) {
    const ProximityNodeId current = queue.front();
    queue.pop_front();
    if (current == destination) {
      found = true;
      break;
    }
    auto it = adjacency.find(current);
    if (it == adjacency.end()) continue;
    for (const ProximityNodeId& next : it->second) {
      if (parent.try_emplace(next, current).second) queue.push_back(next);
    }
  }
  if (!found) return std::nullopt;

  std::vector<ProximityNodeId> path{destination};
  // Each step moves one hop closer to the start, so the walk ends within
  // the number of visited nodes.
  for (std::size_t i = 0; i < parent.size() && path.back() != local_id_; ++i) {
    path.push_back(parent.at(path.back()));
  }
  std::reverse(path.begin(), path.end());
  return path;
}

std::optional<ProximityNode> ProximityGraph::get_node(const ProximityNodeId& id) const {
  return nodes_.get(id);
}

std::optional<ProximityEdge> ProximityGraph::get_edge(const ProximityNodeId& from,
                                                      const ProximityNodeId& to) const {
  return edges_.get(EdgeKey{from, to});
}

void ProximityGraph::set_local_capabilities(CapabilitySet set) {
  const uint64_t digest = hash_capabilities(set);
  std::unique_lock lock(local_mu_);
  ++local_version_;
  local_digest_ = digest;
  local_set_ = std::move(set);
}

ProximityExpiry ProximityGraph::expire_stale(base::Duration max_age) {
  const base::MonoTime now = base::mono_now();
  const auto age = max_age.to_chrono();
  auto stale = [&](base::MonoTime t) { return now > t && now - t >= age; };
  ProximityExpiry out;
  seen_.retain([&](const SeenKey&, const base::MonoTime& first_admitted) {
    if (!stale(first_admitted)) return true;
    ++out.seen_removed;
    return false;
  });
  nodes_.retain([&](const ProximityNodeId&, const ProximityNode& n) {
    if (!stale(n.last_seen)) return true;
    ++out.nodes_removed;
    return false;
  });
  seen_count_.value.fetch_sub(out.seen_removed, std::memory_order_relaxed);
  node_count_.value.fetch_sub(out.nodes_removed, std::memory_order_relaxed);
  return out;
}

uint64_t ProximityGraph::expire_stale_edges(base::Duration max_age) {
  const base::MonoTime now = base::mono_now();
  const auto age = std::chrono::duration_cast<base::MonoTime::duration>(max_age.to_chrono());
  if (now < base::MonoTime::min() + age) return 0;
  const base::MonoTime cutoff = now - age;
  uint64_t removed = 0;
  edges_.retain([&](const EdgeKey&, const ProximityEdge& e) {
    if (e.last_seen >= cutoff) return true;
    ++removed;
    return false;
  });
  edge_count_.value.fetch_sub(removed, std::memory_order_relaxed);
  return removed;
}

ProximityStats ProximityGraph::stats() const {
  auto load = [](const Counter& c) { return c.value.load(std::memory_order_relaxed); };
  return {load(created_), load(received_), load(forwarded_), load(dropped_), load(discovered_)};
}

}  // namespace zav::zura
