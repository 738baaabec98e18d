// What connects a log manager to a mesh node for replication: the node, the
// router it hands 0x0E00 payloads to, and the per-channel counters. Held by
// the manager once `Pelox::enable_replication` ran; releasing it first
// takes the router off the node.
//
// Layering: pelox stands above the node library (it links zav_zura_node and
// includes the node's replication and tag-sink headers); the node knows
// replication only through the ReplicationInboundRouter port of its
// extension slots, so the dependency runs one way.
#pragma once

#include <memory>

#include "pelox/replication_metrics.h"
#include "pelox/replication_router.h"

namespace zav::zura {
class ZuraNode;
}

namespace zav::pelox {

class ReplicationWiring {
 public:
  explicit ReplicationWiring(std::shared_ptr<zura::ZuraNode> node);
  ~ReplicationWiring();
  ReplicationWiring(const ReplicationWiring&) = delete;
  ReplicationWiring& operator=(const ReplicationWiring&) = delete;

  [[nodiscard]] const std::shared_ptr<zura::ZuraNode>& node() const { return node_; }
  [[nodiscard]] const std::shared_ptr<PeloxReplicationRouter>& router() const { return router_; }
  [[nodiscard]] const std::shared_ptr<ReplicationMetricsRegistry>& metrics() const { return metrics_; }

 private:
  std::shared_ptr<zura::ZuraNode> node_;
  std::shared_ptr<PeloxReplicationRouter> router_;
  std::shared_ptr<ReplicationMetricsRegistry> metrics_;
};

}  // namespace zav::pelox
