// NodeSubnets: the node's own subnet facts (fixed at construction) and the
// subnet state it learns: floors, control facts, challenges, verified
// contexts, the gateway's authority state and export table, and each peer's
// subnet.
//
// Safe for concurrent use; the fixed facts never change after
// construction.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/slot.h"
#include "zura/node/node_types.h"
#include "zura/subnet/subnet_id.h"

namespace zav::zura {

struct ZuraNodeConfig;
class SubnetPolicy;
struct SubnetAuthorityConfig;
class NamedSubnetExports;
class SubnetFloorRegistry;
class SubnetControlStore;
class SubnetChallengeStore;
class SubnetContextStore;
struct SubnetGatewayAuthorityState;
class SubnetGateway;

struct NodeSubnets {
  SubnetId subnet;
  SubnetId subnet_attachment;
  std::shared_ptr<const SubnetPolicy> subnet_policy;
  std::shared_ptr<const std::vector<SubnetAuthorityConfig>> subnet_authorities;
  std::shared_ptr<const NamedSubnetExports> subnet_exports;
  std::optional<uint64_t> subnet_control_channel_id;

  std::shared_ptr<SubnetFloorRegistry> subnet_floors;
  std::shared_ptr<SubnetControlStore> subnet_control;
  std::shared_ptr<SubnetChallengeStore> subnet_challenges;
  std::shared_ptr<SubnetContextStore> subnet_contexts;
  base::Slot<const SubnetGatewayAuthorityState> gateway_authority;
  // Slot 0: protected hops forwarded; slot 1 + r: denied for reason r.
  std::shared_ptr<std::array<std::atomic<uint64_t>, 6>> gateway_transitions =
      std::make_shared<std::array<std::atomic<uint64_t>, 6>>();
  SharedCounter subnet_authorization_epoch = make_counter();
  base::Slot<const SubnetGateway> subnet_gateway;
  NodeIdMap<SubnetId> peer_subnets;

  // The node's subnet facts from its configuration, every store empty.
  [[nodiscard]] static std::shared_ptr<NodeSubnets> create(const ZuraNodeConfig& config,
                                                           NamedSubnetExports exports);
};

// The stream id of a channel's publications: its hash with bit 48 set.
[[nodiscard]] constexpr uint64_t publication_stream_id(uint64_t channel_hash) noexcept {
  return channel_hash | 0x0001'0000'0000'0000ull;
}

}  // namespace zav::zura
