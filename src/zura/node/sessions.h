// NodeSessions: the node's peers and everything keyed by them: the peer
// table with each peer's session, the address and session indexes, entity
// bindings, partitioned addresses, handshakes in progress, failure
// generations, the per-peer transition stripes and the session-routing
// view.
//
// Safe for concurrent use. Lock order for a peer transition: the
// session-routing lock of `session_routing`, then the peer's stripe of
// `peer_transitions`, then map shard locks one at a time; none is held
// across a wait. Readers take shard locks only, so they may see a record
// before the indexes and routes of the same change.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/crypto_error.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/slot.h"
#include "base/socket_addr.h"
#include "rt/oneshot.h"
#include "zura/identity/entity_id.h"
#include "zura/node/node_types.h"
#include "zura/transport/noise_handshake.h"
#include "zura/transport/reroute.h"

namespace zav::zura {

class ZavSession;

// One peer with a session. `addr` is the address of its path: its own
// address when `direct`, else the relaying node's (`relay` names that node
// when it is known and is not the peer itself).
struct PeerInfo {
  base::SocketAddr addr;
  std::shared_ptr<ZavSession> session;
  uint64_t node_id = 0;
  bool direct = true;
  std::optional<uint64_t> relay = std::nullopt;
  // The peer's static key as the handshake revealed it; zeros when it
  // revealed none (this node answered the handshake).
  std::array<uint8_t, 32> static_key{};
  // Routed commits only: the initiator's ephemeral key, which tells a
  // repeated handshake from a new one.
  std::optional<std::array<uint8_t, 32>> handshake_ephemeral = std::nullopt;
};

// Session keys, or why the reply to a routed handshake could not be used.
using RoutedHandshakeOutcome = base::Result<SessionKeys, base::CryptoError>;

// A routed handshake this node started and still waits for, keyed by the
// low 32 bits of the peer's node id (all a reply's routed header carries).
struct PendingHandshake {
  NoiseHandshake noise;  // after message 1
  uint64_t request_id = 0;
  rt::OneshotSender<RoutedHandshakeOutcome> reply;
};

// Node id to the failure generation stamped on its last failure, from one
// increasing counter; peers never failed, or failed before the last
// clearing, read as the floor. Bounded: at kMaxEntries recorded
// generations the table is cleared and the floor raised past every
// generation handed out so far, so a reader who compares two readings
// still sees a change. Safe for concurrent use.
class PeerFailureGenerations {
 public:
  static constexpr size_t kMaxEntries = 4096;

  [[nodiscard]] uint64_t current(uint64_t node_id) const {
    return generations_.get(node_id).value_or(floor_.load(std::memory_order_acquire));
  }
  // Stamps a new generation for `node_id` and returns it.
  uint64_t stamp(uint64_t node_id) {
    if (generations_.size() >= kMaxEntries) {
      floor_.store(next_.fetch_add(1, std::memory_order_acq_rel), std::memory_order_release);
      generations_.clear();
    }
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
// node id & 63. The stripes guard no data.
class PeerTransitions {
 public:
  static constexpr size_t kStripes = 64;
  [[nodiscard]] std::mutex& stripe(uint64_t node_id) noexcept { return stripes_[node_id & (kStripes - 1)]; }

 private:
  std::array<std::mutex, kStripes> stripes_;
};

enum class SessionPathKind : uint8_t { Direct, Relayed };

// The one session through which an entity is reachable now.
struct SessionEligibilityEntry {
  SessionPathKind kind = SessionPathKind::Direct;
  uint64_t node_id = 0;
  uint64_t session_id = 0;
  friend bool operator==(const SessionEligibilityEntry&, const SessionEligibilityEntry&) = default;
};

// One published view of which entity is reachable through which session.
// Immutable once published.
struct SessionProjection {
  uint64_t generation = 0;
  std::map<EntityId, SessionEligibilityEntry> sessions;

  // Nothing when the entity is ineligible in this view.
  [[nodiscard]] std::optional<SessionEligibilityEntry> eligibility(const EntityId& entity) const;
};

// The session-routing view over the peer table and the entity bindings:
// the session-routing lock, the generation of the newest view and the view
// itself. Safe for concurrent use; readers load the view without a lock.
class NodeSessionRouting {
 public:
  // Generation value that means no view will ever be published again.
  static constexpr uint64_t kExhausted = ~uint64_t{0};

  [[nodiscard]] std::mutex& lock() noexcept { return mu_; }
  [[nodiscard]] uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  [[nodiscard]] std::shared_ptr<const SessionProjection> view() const { return view_.load(); }
  [[nodiscard]] uint64_t publications() const noexcept { return publications_.load(std::memory_order_acquire); }

  // Caller holds `lock()`. Rebuilds the view from `peers` and
  // `node_entities` and publishes it under the next generation, which it
  // yields; nothing once generations are exhausted. An entity bound to two
  // peers, or whose peer changed during the rebuild, is left out.
  std::optional<uint64_t> republish_locked(const NodeIdMap<PeerInfo>& peers, const NodeIdMap<EntityId>& node_entities);

  void set_generation_for_test(uint64_t g) noexcept { generation_.store(g, std::memory_order_release); }

 private:
  std::mutex mu_;
  std::atomic<uint64_t> generation_{0};
  base::Slot<const SessionProjection> view_{std::make_shared<const SessionProjection>()};
  std::atomic<uint64_t> publications_{0};
};

struct AckRangeSupport {
  bool supported = false;
  base::MonoTime checked_at{};
};

// What a session made by this node is built with; fixed before the node is
// shared.
struct SessionSettings {
  uint64_t packet_pool_size = 64;
  bool default_reliable = false;
  base::Duration session_timeout = base::Duration::from_secs(30);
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
  SessionSettings settings;
  std::atomic<uint64_t> next_handshake_request{1};

  // The reroute policy's view of one peer: nothing for an unknown peer;
  // for a relayed peer the relay's address and no direct address.
  [[nodiscard]] std::optional<PeerLinkSnapshot> peer_snapshot(uint64_t node_id) const;
};

}  // namespace zav::zura
