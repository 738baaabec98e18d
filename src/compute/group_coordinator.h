// GroupCoordinator: what replica, fork and standby groups share: the
// member table, the load balancer that routes events to members, placement
// with spreading over nodes, re-placement and removal, and the derivation
// of replica identities from a group seed.
//
// Not thread-safe: each group keeps its coordinator under its own mutex.
// The balancer inside is safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "compute/daemon_error.h"
#include "compute/load_balancer.h"
#include "zura/capability/capability_filter.h"
#include "zura/capability/capability_set.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/entity_keypair.h"

namespace zav::zura {
struct CapabilityFoldKind;
template <class K>
class Fold;
}  // namespace zav::zura

namespace zav::compute {

struct MemberInfo {
  EndpointId entity_id{};
  uint64_t origin_hash = 0;
  uint64_t node_id = 0;
  uint8_t index = 0;
  bool healthy = true;
};

enum class GroupErrorKind : uint8_t { NoHealthyMember, PlacementFailed, RegistryFailed, InvalidConfig };

// Rendered "daemon: group: <kind>[: detail]".
struct GroupError {
  GroupErrorKind kind{};
  std::string detail;
  [[nodiscard]] static GroupError from(const DaemonError& e) { return {GroupErrorKind::RegistryFailed, e.to_string()}; }
  [[nodiscard]] std::string kind_text() const;
  [[nodiscard]] std::string to_string() const;
};

// The node's placement view. Safe for concurrent use when `find_matching`
// is.
struct Scheduler {
  // Node ids whose capabilities satisfy the filter, distinct, ascending.
  std::function<std::vector<uint64_t>(const zura::CapabilityFilter&)> find_matching;
  zura::CapabilitySet own;
  uint64_t node_id = 0;

  [[nodiscard]] static Scheduler over_index(std::shared_ptr<zura::Fold<zura::CapabilityFoldKind>> index,
                                            zura::CapabilitySet own, uint64_t node_id);
};

// A routed event's member, with the hold on its in-flight count: release
// it (or let it go) once the delivery returned.
struct RouteTicket {
  uint64_t origin = 0;
  SelectionTicket ticket;
};

class GroupCoordinator {
 public:
  explicit GroupCoordinator(LoadBalanceStrategy strategy) : balancer_(strategy) {}

  // Member admission, after the member's host was registered.
  void admit(const zura::EntityId& entity_id, uint64_t origin_hash, uint64_t node_id, uint8_t index);
  [[nodiscard]] std::optional<RouteTicket> route_event(const RequestContext& ctx);
  [[nodiscard]] static base::Result<uint64_t, GroupError> place_with_spread(const Scheduler& scheduler,
                                                                           const zura::CapabilityFilter& filter,
                                                                           const absl::flat_hash_set<uint64_t>& exclude);
  [[nodiscard]] std::vector<uint8_t> members_on_node(uint64_t node_id) const;
  [[nodiscard]] std::optional<MemberInfo> remove_last();
  void update_member_placement(uint8_t index, uint64_t node_id, const zura::EntityId& entity_id);

  [[nodiscard]] const std::vector<MemberInfo>& members() const noexcept { return members_; }
  [[nodiscard]] LoadBalancer& balancer() noexcept { return balancer_; }

 private:
  void add_member_endpoint(const EndpointId& id);

  std::vector<MemberInfo> members_;
  LoadBalancer balancer_;
  absl::flat_hash_map<EndpointId, uint64_t> endpoint_origins_;
};

// Keyed BLAKE2s ("agk-wrfggmo-f5") of seed || index as an Ed25519 seed. The
// group seed is key material: the derivation wipes its copies.
[[nodiscard]] zura::EntityKeypair derive_replica_keypair(const std::array<uint8_t, 32>& group_seed, uint8_t index);

}  // namespace zav::compute
