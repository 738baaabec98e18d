// Verified gateway authority for one subnet authority, the protected
// boundaries a node guards, a session's verified subnet membership, and the
// decision whether a relayed hop may move between two sessions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "zura/subnet/subnet_error.h"
#include "zura/subnet/subnet_id.h"
#include "zura/subnet/subnet_key.h"

namespace zav::zura {

using SubnetRights = uint8_t;
inline constexpr SubnetRights kSubnetRightMember = 0x01;
inline constexpr SubnetRights kSubnetRightRelay = 0x02;
inline constexpr SubnetRights kSubnetRightCrossBoundary = 0x04;
[[nodiscard]] constexpr bool subnet_rights_valid(uint8_t r) noexcept { return r >= 1 && r <= 7; }

// One verified credential set. A plain value.
struct VerifiedGatewayContext {
  SubnetKey authority{};
  SubnetKey subject{};
  std::array<uint8_t, 32> credential_set_hash{};
  uint64_t auth_epoch = 0;
  uint64_t expiry = 0;
  SubnetId attachment_subnet;
  SubnetId scope;
  uint32_t topology_epoch = 0;
  uint32_t generation = 0;
  SubnetRights rights = 0;
  friend bool operator==(const VerifiedGatewayContext&, const VerifiedGatewayContext&) = default;
};

// (scope, rights), one per distinct scope, ascending by scope. Immutable.
class GatewayScopeIndex {
 public:
  GatewayScopeIndex() = default;
  [[nodiscard]] static GatewayScopeIndex build(std::span<const VerifiedGatewayContext> contexts);
  [[nodiscard]] std::optional<SubnetRights> find(SubnetId scope) const;
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] const std::vector<std::pair<SubnetId, SubnetRights>>& entries() const noexcept {
    return entries_;
  }

 private:
  std::vector<std::pair<SubnetId, SubnetRights>> entries_;
};

// The protected boundaries guarded for one authority: sorted, no
// duplicates. Immutable; shared by reference counting.
class SubnetBoundarySet {
 public:
  SubnetBoundarySet(std::vector<SubnetId> boundaries, const SubnetKey& authority,
                    uint32_t topology_epoch);
  [[nodiscard]] bool contains(SubnetId id) const;
  [[nodiscard]] const std::vector<SubnetId>& boundaries() const noexcept { return boundaries_; }
  [[nodiscard]] const SubnetKey& authority() const noexcept { return authority_; }
  [[nodiscard]] uint32_t topology_epoch() const noexcept { return topology_epoch_; }

 private:
  std::vector<SubnetId> boundaries_;
  SubnetKey authority_;
  uint32_t topology_epoch_;
};

// The verified subnet membership of one session. A plain value.
struct VerifiedSubnetContext {
  static constexpr uint8_t kFlagRelayable = 0x01;  // the one flag the relay path reads

  SubnetKey authority{};
  uint64_t session_binding = 0;  // the session id it was verified on
  uint64_t auth_epoch = 0;
  uint64_t expiry = 0;
  SubnetId subnet;
  uint32_t topology_epoch = 0;
  uint8_t flags = 0;
  friend bool operator==(const VerifiedSubnetContext&, const VerifiedSubnetContext&) = default;
};

enum class TransitionOutcome : uint8_t {
  Allowed = 0xFF,
  StaleContext = 0,
  UnflaggedContext = 1,
  BoundaryNotGranted = 2,
  NoRelayScope = 3,
};

inline constexpr size_t kMaxGatewayContexts = 32;

// Everything a gateway may do for one authority. Immutable; shared by
// reference counting.
class VerifiedGatewayContextSet {
 public:
  // Merges contexts of one scope (rights ORed, earliest expiry kept). The
  // contexts must share authority, topology epoch and auth epoch, and name
  // at most 32 distinct scopes.
  [[nodiscard]] static base::Result<VerifiedGatewayContextSet, SubnetAuthError> from_contexts(
      std::span<const VerifiedGatewayContext> contexts);

  // Whether a hop may move from the inbound session to the outbound one
  // through this gateway, given the node's topology epoch, the authority's
  // current auth epoch and now (Unix seconds). Never fails.
  [[nodiscard]] TransitionOutcome authorize_transition_counted(
      const VerifiedSubnetContext& inbound, const VerifiedSubnetContext& outbound,
      const SubnetBoundarySet& boundaries, uint32_t topology_epoch, uint64_t auth_epoch,
      uint64_t now) const;

  [[nodiscard]] const std::vector<VerifiedGatewayContext>& contexts() const noexcept {
    return contexts_;
  }
  [[nodiscard]] const GatewayScopeIndex& index() const noexcept { return index_; }
  [[nodiscard]] const SubnetKey& authority() const noexcept { return authority_; }
  [[nodiscard]] uint64_t auth_epoch() const noexcept { return auth_epoch_; }
  [[nodiscard]] uint64_t expiry() const noexcept { return expiry_; }
  [[nodiscard]] uint32_t topology_epoch() const noexcept { return topology_epoch_; }

 private:
  VerifiedGatewayContextSet() = default;
  std::vector<VerifiedGatewayContext> contexts_;
  GatewayScopeIndex index_;
  SubnetKey authority_{};
  uint64_t auth_epoch_ = 0;
  uint64_t expiry_ = 0;
  uint32_t topology_epoch_ = 0;
};

}  // namespace zav::zura
