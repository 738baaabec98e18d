// ProximityGraph: what a node has learned about its neighbourhood from
// pingwaves: which nodes are within reach, at what hop distance and latency,
// through which neighbour the best path leaves, their coarse capabilities,
// and shortest paths over the learned edges. It does no I/O: the mesh node
// creates pingwaves, admits the ones it receives and re-sends those that
// come back in a `Forward` outcome.
//
// Safe for concurrent use. The node, edge and seen tables are sharded maps;
// each operation holds at most one shard lock at a time (plus a node's
// capability lock while updating it). Entry counts are atomics beside the
// maps, tested before inserting without a lock held across test and insert,
// so concurrent admissions may overshoot a bound by a few entries.
// Nodes and seen entries age out only through `expire_stale`, which the
// heartbeat calls with the staleness limit it uses for edges.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include "base/cache_padded.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/sharded_map.h"
#include "zura/capability/capability_set.h"
#include "base/socket_addr.h"

namespace zav::zura {

// 32 opaque bytes, compared bytewise (the mesh node puts its 64-bit id
// little-endian into the first eight and zeros after).
using ProximityNodeId = std::array<uint8_t, 32>;
// The socket address of the neighbour a pingwave arrived from.
using NeighbourAddr = base::SocketAddr;

struct ProximityConfig {
  uint64_t max_nodes = 10'000;
  uint64_t max_seen = 40'000;
  uint64_t max_edges = 40'000;
  // Written into every pingwave this node creates.
  uint8_t hop_budget = 3;
};

// An 8-byte capability summary; the two reserved fields are always 0.
struct PrimaryCapabilities {
  bool has_gpu = false;
  uint8_t model_count = 0;  // truncated to 8 bits
  uint8_t memory_class = 0;
  uint8_t reserved0 = 0;
  uint32_t reserved1 = 0;

  [[nodiscard]] static PrimaryCapabilities from_capability_set(const CapabilitySet& set);
  // Bucket of a memory size in GB: 0..1 -> 0, 2..4 -> 1, ... 65..128 -> 6, more -> 7.
  [[nodiscard]] static uint8_t memory_class_of(uint64_t memory_gb);

  friend bool operator==(const PrimaryCapabilities&, const PrimaryCapabilities&) = default;
};

// FNV-1a over coarse facts of the set (memory, GPU, accelerator, tool, model
// and tag counts): a change detector, not an identity.
[[nodiscard]] uint64_t hash_capabilities(const CapabilitySet& set);

struct Pingwave {
  ProximityNodeId origin{};
  uint64_t sequence = 0;
  uint8_t hop_budget = 0;
  uint8_t hop_count = 0;
  uint64_t timestamp_us = 0;
  uint64_t capability_hash = 0;
  uint32_t capability_version = 0;
  uint8_t reserved = 0;  // carried unchanged, not interpreted
  uint8_t health = 0;    // 0 to 3
  PrimaryCapabilities primary{};

  friend bool operator==(const Pingwave&, const Pingwave&) = default;
};

// One known origin. Copies take the capability lock for reading and copy
// the set into a lock of their own. Not thread-safe except `capabilities`.
struct ProximityNode {
  ProximityNodeId node_id{};
  base::MonoTime last_seen{};
  NeighbourAddr next_hop{};
  uint8_t hops = 0;
  uint64_t latency_us = 0;
  uint64_t sequence = 0;
  uint64_t capability_hash = 0;
  uint32_t capability_version = 0;
  PrimaryCapabilities primary{};
  uint8_t health = 0;
  uint8_t reserved = 0;

  ProximityNode();
  ProximityNode(const ProximityNode& other);
  ProximityNode& operator=(const ProximityNode& other);
  ProximityNode(ProximityNode&&) noexcept;
  ProximityNode& operator=(ProximityNode&&) noexcept;
  ~ProximityNode();

  [[nodiscard]] ProximityNode clone() const { return *this; }
  [[nodiscard]] std::optional<CapabilitySet> capabilities() const;
  void set_capabilities(std::optional<CapabilitySet> set);

  // A shorter or equal path replaces next hop, hops and latency (the latest
  // equal path wins); a higher capability version replaces the summary and
  // empties the stored set.
  void update_from_pingwave(const Pingwave& pw, const NeighbourAddr& neighbour);

 private:
  struct CapabilitySlot;
  std::unique_ptr<CapabilitySlot> slot_;
};

struct ProximityEdge {
  base::MonoTime last_seen{};
  ProximityNodeId from{};
  ProximityNodeId to{};
  uint64_t latency_us = 0;  // moving average, weight 1/8
  float weight = 1.0f;
};

struct PingwaveIgnored {};
struct PingwaveAccepted {};
struct PingwaveForward {
  Pingwave pingwave;
};
struct PingwaveRefused {};
using PingwaveOutcome = std::variant<PingwaveIgnored, PingwaveAccepted, PingwaveForward, PingwaveRefused>;

struct ProximityStats {
  uint64_t pingwaves_created = 0;
  uint64_t pingwaves_received = 0;
  uint64_t pingwaves_forwarded = 0;
  uint64_t pingwaves_dropped = 0;
  uint64_t nodes_discovered = 0;
};

struct ProximityExpiry {
  uint64_t seen_removed = 0;
  uint64_t nodes_removed = 0;
};

class ProximityGraph {
 public:
  using EdgeKey = std::pair<ProximityNodeId, ProximityNodeId>;

  ProximityGraph(const ProximityNodeId& local_id, ProximityConfig config);
  ProximityGraph(const ProximityGraph&) = delete;
  ProximityGraph& operator=(const ProximityGraph&) = delete;

  [[nodiscard]] Pingwave create_pingwave();
  [[nodiscard]] PingwaveOutcome admit_pingwave_from(Pingwave pw, const ProximityNodeId& neighbour_id,
                                                    const NeighbourAddr& neighbour_addr);

  // A nonzero sample on an existing edge moves its average by 1/8; any call
  // refreshes `last_seen`. A new edge at `max_edges` is silently skipped.
  void insert_or_update_edge(const ProximityNodeId& from, const ProximityNodeId& to,
                             uint64_t latency_us);
  // Removes that one direction.
  void remove_edge(const ProximityNodeId& from, const ProximityNodeId& to);

  // Shortest path in hops from the local node, both ends included, ignoring
  // `excluded` (one direction). Which of several shortest paths is returned
  // is not defined.
  [[nodiscard]] std::optional<std::vector<ProximityNodeId>> bfs_path_to(
      const ProximityNodeId& destination, const std::optional<EdgeKey>& excluded = std::nullopt) const;

  [[nodiscard]] std::optional<ProximityNode> get_node(const ProximityNodeId& id) const;
  [[nodiscard]] std::optional<ProximityEdge> get_edge(const ProximityNodeId& from,
                                                      const ProximityNodeId& to) const;

  // Raises the local capability version on every call.
  void set_local_capabilities(CapabilitySet set);

  // Removes seen entries first admitted, and nodes last refreshed, at least
  // `max_age` ago. Without it the seen table fills up and admission stops.
  ProximityExpiry expire_stale(base::Duration max_age);
  // Removes the edges last refreshed more than `max_age` ago; returns how
  // many. Nothing when the clock cannot reach back that far.
  uint64_t expire_stale_edges(base::Duration max_age);

  [[nodiscard]] uint64_t node_count() const { return node_count_.value.load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t edge_count() const { return edge_count_.value.load(std::memory_order_relaxed); }
  [[nodiscard]] uint64_t seen_count() const { return seen_count_.value.load(std::memory_order_relaxed); }
  [[nodiscard]] ProximityStats stats() const;
  [[nodiscard]] const ProximityNodeId& local_id() const { return local_id_; }

 private:
  using SeenKey = std::pair<ProximityNodeId, uint64_t>;
  using Counter = base::CachePadded<std::atomic<uint64_t>>;

  static void bump(Counter& c) { c.value.fetch_add(1, std::memory_order_relaxed); }

  const ProximityConfig config_;
  const ProximityNodeId local_id_;
  base::ShardedMap<ProximityNodeId, ProximityNode> nodes_;
  base::ShardedMap<EdgeKey, ProximityEdge> edges_;
  base::ShardedMap<SeenKey, base::MonoTime> seen_;
  Counter node_count_, edge_count_, seen_count_;
  std::atomic<uint64_t> next_sequence_{1};

  mutable std::shared_mutex local_mu_;
  uint64_t local_digest_ = 0;
  uint64_t local_version_ = 0;
  std::optional<CapabilitySet> local_set_;
  const uint8_t reserved_ = 0;

  Counter created_, received_, forwarded_, dropped_, discovered_;
};

}  // namespace zav::zura
