// NodeSessions: the node's peers and everything keyed by them: the peer
// table with each peer's session, the address and session indexes, entity
// bindings, partitioned addresses, handshakes in progress, failure
// generations, the per-peer transition stripes and the session-routing
// view.
//
// Safe for concurrent use. Lock order for a peer transition: the
// session-routing lock of `session_routing`, then the peer's stripe of
// `peer_transitions`, then map shard locks one at a time; none is held
// across a wait.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/socket_addr.h"
#include "rt/oneshot.h"
#include "zura/identity/entity_id.h"
#include "zura/node/node_types.h"
#include "zura/transport/reroute.h"

namespace zav::zura {

class ZavSession;

// One peer with a session: its path address (its own address when direct,
// the relay's when relayed), its session and its node id.
struct PeerInfo {
  base::SocketAddr addr;
  std::shared_ptr<ZavSession> session;
  uint64_t node_id = 0;
  bool direct = true;
};

// A relayed handshake this node started and still waits for.
struct PendingHandshake {
  uint64_t peer_node_id = 0;
  base::SocketAddr relay;
  uint64_t request_id = 0;
  std::shared_ptr<rt::OneshotSender<base::Bytes>> reply;
};

// Node id to the failure generation stamped on its last failure, from one
// increasing counter; peers never failed read as the floor. Safe for
// concurrent use.
class PeerFailureGenerations {
 public:
  [[nodiscard]] uint64_t current(uint64_t node_id) const {
    return generations_.get(node_id).value_or(floor_.load(std::memory_order_acquire));
  }
  // Stamps a new generation for `node_id` and returns it.
  uint64_t stamp(uint64_t node_id) {
    const uint64_t g = next_.fetch_add(1, std::memory_order_acq_rel);
    generations_.insert_or_assign(node_id, g);
    return g;
  }
  [[nodiscard]] uint64_t next() const noexcept { return next_.load(std::memory_order_acquire); }
  [[nodiscard]] uint64_t floor() const noexcept { return floor_.load(std::memory_order_acquire); }
  [[nodiscard]] size_t size() const { return generations_.size(); }

 private:
  NodeIdMap<uint64_t> generations_;
  std::atomic<uint64_t> next_{1};
  std::atomic<uint64_t> floor_{0};
};

// Serialises installation and removal of one peer's session: stripe =
// node id modulo 64.
class PeerTransitions {
 public:
  static constexpr size_t kStripes = 64;
  [[nodiscard]] std::mutex& stripe(uint64_t node_id) noexcept { return stripes_[node_id % kStripes]; }

 private:
  std::array<std::mutex, kStripes> stripes_;
};

// The session-routing view over the peer table: the session-routing lock
// and the generation of the last published view. Safe for concurrent use.
class NodeSessionRouting {
 public:
  [[nodiscard]] std::mutex& lock() noexcept { return mu_; }
  [[nodiscard]] uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  // Under `lock()`: a new view was published.
  uint64_t bump_locked() noexcept { return generation_.fetch_add(1, std::memory_order_acq_rel) + 1; }

 private:
  std::mutex mu_;
  std::atomic<uint64_t> generation_{0};
};

struct AckRangeSupport {
  bool supported = false;
  base::MonoTime checked_at{};
};

struct NodeSessions {
  NodeIdMap<PeerInfo> peers;
  AddrMap<uint64_t> addr_to_node;
  // Shared with the reroute policy, which reads the path of each peer.
  std::shared_ptr<PeerAddrMap> node_to_addr = std::make_shared<PeerAddrMap>();
  NodeIdMap<uint64_t> session_to_node;
  NodeIdMap<EntityId> node_entities;
  NodeIdMap<uint64_t> origin_to_node;
  AddrSet partitioned_addrs;
  PeerTransitions peer_transitions;
  NodeIdMap<PendingHandshake> pending_handshakes;
  AddrMap<std::shared_ptr<rt::OneshotSender<base::Bytes>>> handshake_waiters;
  PeerFailureGenerations peer_failure_generations;
  NodeIdMap<AckRangeSupport> ack_range_support;
  NodeSessionRouting session_routing;

  // The reroute policy's view of one peer: nothing for an unknown peer;
  // for a relayed peer the relay's address and no direct address.
  [[nodiscard]] std::optional<PeerLinkSnapshot> peer_snapshot(uint64_t node_id) const;
};

}  // namespace zav::zura
