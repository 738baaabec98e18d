// Every change to what the node knows about a peer's session: installing a
// finished handshake, committing a routed handshake this node answered,
// binding a peer to an entity, and undoing a routed registration whose reply
// never left.
//
// Each runs under the session-routing lock and (except the entity binding)
// the peer's stripe, republishes the session view when it changed anything,
// and after releasing the lock tells the org routing registry to invalidate
// rows recorded under older views. Synchronous; nothing here waits on the
// network. Safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/socket_addr.h"

namespace zav::zura {

class EntityId;
class NodeOrgRoutingRegistry;
class RoutingTable;
class WithdrawalSeqGate;
class ZuraNode;
struct DispatchCtx;
struct NodeSessions;
struct SessionKeys;

// How a peer is reached: at its own address, or through a relaying node's
// address (`relay` names that node when known and not the peer itself).
struct PeerPath {
  enum class Kind : uint8_t { Direct, Routed };
  Kind kind = Kind::Direct;
  base::SocketAddr addr;
  std::optional<uint64_t> relay;

  [[nodiscard]] static PeerPath direct(const base::SocketAddr& a) { return {Kind::Direct, a, std::nullopt}; }
  [[nodiscard]] static PeerPath routed(const base::SocketAddr& a, std::optional<uint64_t> relay) {
    return {Kind::Routed, a, relay};
  }
  [[nodiscard]] bool is_direct() const noexcept { return kind == Kind::Direct; }
  friend bool operator==(const PeerPath&, const PeerPath&) = default;
};

struct InstallOutcome {
  bool installed = false;
  uint64_t session_id = 0;     // when installed
  uint64_t route_version = 0;  // the version the peer's route took
};

// A routed registration: the new session and the version its route took.
struct RoutedCommit {
  uint64_t session_id = 0;
  uint64_t route_version = 0;
};

enum class EntityBinding : uint8_t { BoundNow, AlreadyBound, Refused };

// The shared state the transitions work on.
struct PeerStateCtx {
  std::shared_ptr<NodeSessions> sessions;
  std::shared_ptr<RoutingTable> table;
  std::shared_ptr<WithdrawalSeqGate> withdrawal_gate;
  std::shared_ptr<NodeOrgRoutingRegistry> org_routing;

  [[nodiscard]] static PeerStateCtx of(const ZuraNode& node);
  [[nodiscard]] static PeerStateCtx of(const DispatchCtx& ctx);
};

// Installs a session for `peer_node_id` on `path`. With `only_if_current`
// it installs only while the peer's present session has id
// `expected_session_id` (a compare-and-swap; an absent peer declines).
[[nodiscard]] InstallOutcome install_peer_transition(const PeerStateCtx& ctx, uint64_t peer_node_id, const PeerPath& path,
                                       const SessionKeys& keys, bool only_if_current,
                                       uint64_t expected_session_id);

// Commits the session of a routed handshake this node answered, reached
// through `from`. Nothing when the peer's existing session stays: a
// repeated handshake, or a live session that the new one may not displace.
// A committed session has not proven any entity: the peer's entity binding
// is cleared until an announcement over the new session binds it again.
[[nodiscard]] std::optional<RoutedCommit> commit_peer_transition(const PeerStateCtx& ctx, uint64_t peer_node_id,
                                                   const SessionKeys& keys,
                                                   const std::array<uint8_t, 32>& remote_static,
                                                   const std::array<uint8_t, 32>& initiator_ephemeral,
                                                   const base::SocketAddr& from);

// Binds `peer_node_id` to `entity` (from a verified announcement). A peer
// bound to another entity is refused and keeps its binding.
[[nodiscard]] EntityBinding commit_peer_transition(const PeerStateCtx& ctx, uint64_t peer_node_id,
                                                   const EntityId& entity);

// A routed registration that becomes permanent once its reply has been
// sent: `disarm` then. Destroyed while armed, it removes the registration
// unless a newer session took the peer over meanwhile. Movable; confined to
// the task sending the reply.
class PeerRegistrationGuard {
 public:
  PeerRegistrationGuard(PeerStateCtx ctx, uint64_t peer_node_id, base::SocketAddr addr, uint64_t session_id,
                        uint64_t route_version);
  PeerRegistrationGuard(PeerRegistrationGuard&& o) noexcept;
  PeerRegistrationGuard& operator=(PeerRegistrationGuard&&) = delete;
  PeerRegistrationGuard(const PeerRegistrationGuard&) = delete;
  ~PeerRegistrationGuard();

  void disarm() noexcept { armed_ = false; }
  [[nodiscard]] bool armed() const noexcept { return armed_; }

 private:
  PeerStateCtx ctx_;
  uint64_t peer_node_id_;
  base::SocketAddr addr_;
  uint64_t session_id_;
  uint64_t route_version_;
  bool armed_ = true;
};

}  // namespace zav::zura
