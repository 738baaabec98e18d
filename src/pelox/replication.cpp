#include "pelox/replication.h"

#include "zura/node/zura_node.h"

namespace zav::pelox {

ReplicationWiring::ReplicationWiring(std::shared_ptr<zura::ZuraNode> node)
    : node_(std::move(node)),
      router_(std::make_shared<PeloxReplicationRouter>()),
      metrics_(std::make_shared<ReplicationMetricsRegistry>()) {
  node_->set_replication_inbound_router(router_);
}

ReplicationWiring::~ReplicationWiring() { node_->set_replication_inbound_router(nullptr); }

}  // namespace zav::pelox
