#include "compute/group_coordinator.h"

#include <sodium.h>

#include "base/blake2s.h"
#include "zura/fold/capability_bridge.h"

namespace zav::compute {

std::string GroupError::kind_text() const {
  switch (kind) {
    case GroupErrorKind::NoHealthyMember: return "no-healthy-member";
    case GroupErrorKind::PlacementFailed: return "placement-failed";
    case GroupErrorKind::RegistryFailed: return "registry-failed";
    case GroupErrorKind::InvalidConfig: return "invalid-config";
  }
  return {};
}

std::string GroupError::to_string() const {
  std::string out = "daemon: group: " + kind_text();
  if (!detail.empty()) out += ": " + detail;
  return out;
}

Scheduler Scheduler::over_index(std::shared_ptr<zura::Fold<zura::CapabilityFoldKind>> index, zura::CapabilitySet own,
                                uint64_t node_id) {
  Scheduler s;
  s.find_matching = [index = std::move(index)](const zura::CapabilityFilter& f) {
    return index ? zura::find_nodes_matching(*index, f) : std::vector<uint64_t>{};
  };
  s.own = std::move(own);
  s.node_id = node_id;
  return s;
}

void GroupCoordinator::add_member_endpoint(const EndpointId& id) {
  Endpoint ep;
  ep.id = id;
  ep.weight = 100;
  balancer_.add_endpoint(ep);
}

void GroupCoordinator::admit(const zura::EntityId& entity_id, uint64_t origin_hash, uint64_t node_id, uint8_t index) {
  add_member_endpoint(entity_id.bytes());
  endpoint_origins_[entity_id.bytes()] = origin_hash;
  members_.push_back({entity_id.bytes(), origin_hash, node_id, index, true});
}

std::optional<RouteTicket> GroupCoordinator::route_event(const RequestContext& ctx) {
  auto ticket = balancer_.select_endpoint(ctx);
  if (!ticket) return std::nullopt;
  auto it = endpoint_origins_.find(ticket->id());
  if (it == endpoint_origins_.end()) return std::nullopt;
  return RouteTicket{it->second, std::move(*ticket)};
}

base::Result<uint64_t, GroupError> GroupCoordinator::place_with_spread(const Scheduler& scheduler,
                                                                      const zura::CapabilityFilter& filter,
                                                                      const absl::flat_hash_set<uint64_t>& exclude) {
  uint64_t candidate = 0;
  if (filter.matches(scheduler.own)) {
    candidate = scheduler.node_id;
  } else {
    auto nodes = scheduler.find_matching(filter);
    if (nodes.empty()) return base::fail(GroupError{GroupErrorKind::PlacementFailed, "no nodes match capability requirements"});
    candidate = nodes.front();
  }
  if (!exclude.contains(candidate)) return candidate;
  for (uint64_t n : scheduler.find_matching(filter)) {
    if (!exclude.contains(n)) return n;
  }
  return base::fail(GroupError{GroupErrorKind::PlacementFailed, "all candidate nodes are excluded by spread constraint"});
}

std::vector<uint8_t> GroupCoordinator::members_on_node(uint64_t node_id) const {
  std::vector<uint8_t> out;
  for (const auto& m : members_) {
    if (m.node_id == node_id) out.push_back(m.index);
  }
  return out;
}

std::optional<MemberInfo> GroupCoordinator::remove_last() {
  if (members_.empty()) return std::nullopt;
  MemberInfo last = members_.back();
  members_.pop_back();
  balancer_.remove_endpoint(last.entity_id);
  endpoint_origins_.erase(last.entity_id);
  return last;
}

void GroupCoordinator::update_member_placement(uint8_t index, uint64_t node_id, const zura::EntityId& entity_id) {
  if (index >= members_.size() || members_[index].index != index) return;
  auto& m = members_[index];
  balancer_.remove_endpoint(m.entity_id);
  const EndpointId old = m.entity_id;
  m.node_id = node_id;
  m.entity_id = entity_id.bytes();
  m.healthy = true;
  add_member_endpoint(m.entity_id);
  endpoint_origins_.erase(old);
  endpoint_origins_[m.entity_id] = m.origin_hash;
}

zura::EntityKeypair derive_replica_keypair(const std::array<uint8_t, 32>& group_seed, uint8_t index) {
  std::array<uint8_t, 33> input;
  std::copy(group_seed.begin(), group_seed.end(), input.begin());
  input[32] = index;
  auto digest = base::blake2s_256_keyed(std::string_view("agk-wrfggmo-f5"), input);
  sodium_memzero(input.data(), input.size());
  // A 14-byte key and 33 bytes of input always hash.
  auto keypair = zura::EntityKeypair::from_bytes(std::span<const uint8_t, 32>(digest->data(), 32));
  sodium_memzero(digest->data(), digest->size());
  return keypair;
}

}  // namespace zav::compute
