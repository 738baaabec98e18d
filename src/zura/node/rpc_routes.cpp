// From a service name to the wire: the cached routes of the services this
// node calls, provider discovery and the choice among providers.
#include <fmt/format.h>

#include <limits>

#include "base/byte_io.h"
#include "base/xxh3.h"
#include "zura/capability/capability_filter.h"
#include "zura/capability/proximity.h"
#include "zura/channel/channel_id.h"
#include "zura/fold/capability_bridge.h"
#include "zura/node/folds.h"
#include "zura/node/routing.h"
#include "zura/node/rpc_node.h"
#include "zura/node/sessions.h"
#include "zura/node/subnets.h"
#include "zura/node/zura_node.h"
#include "zura/rpc/response_routing.h"

namespace zav::zura {

namespace {

constexpr size_t kRouteCacheCap = 256;

uint64_t xxh3_le(uint64_t v) {
  std::array<uint8_t, 8> b{};
  base::store_le<uint64_t>(b.data(), v);
  return base::xxh3_64(std::span<const uint8_t>(b));
}

}  // namespace

base::Result<std::shared_ptr<const RpcRoute>, RpcError> ZuraNode::rpc_route_or_no_route(
    uint64_t target, std::string_view service) const {
  const std::string key(service);
  if (auto hit = rpc->rpc_routes.get(key)) return *hit;

  auto request = ChannelName::create(fmt::format("{}.requests", service));
  if (!request) return base::fail(RpcError::no_route(target, "invalid service name: " + request.error().to_string()));
  auto reply = ChannelName::create(reply_channel_name(service, identity_origin_hash()));
  if (!reply) {
    return base::fail(RpcError::no_route(target, "invalid reply channel name: " + reply.error().to_string()));
  }
  const uint64_t request_hash = ChannelId(*request).hash();
  const uint64_t reply_hash = ChannelId(*reply).hash();
  auto text = std::make_shared<const std::string>(request->as_str());
  std::shared_ptr<const RpcRoute> built = std::make_shared<const RpcRoute>(
      RpcRoute{std::move(*request), std::move(*reply), request_hash, publication_stream_id(request_hash), reply_hash,
               std::move(text)});

  // Past the cap routes are built per call: a caller naming endless
  // services must not grow the node.
  if (rpc->rpc_routes.size() >= kRouteCacheCap) return built;
  return rpc->rpc_routes.get_or_insert_with(key, [&] { return built; });
}

std::vector<uint64_t> ZuraNode::find_service_nodes(std::string_view service) const {
  CapabilityFilter filter;
  filter.require_tags.push_back(fmt::format("zrpc:{}", service));
  return find_nodes_matching(*folds->capability_fold, filter);
}

uint64_t ZuraNode::select_target(const std::vector<uint64_t>& candidates, const TargetPolicy& policy) const {
  if (candidates.empty()) return 0;
  const uint64_t n = candidates.size();
  switch (policy.kind) {
    case TargetPolicy::Kind::RoundRobin:
      return candidates[rpc->target_cursor->fetch_add(1, std::memory_order_acq_rel) % n];
    case TargetPolicy::Kind::Random:
      return candidates[xxh3_le(rpc->target_cursor->fetch_add(1, std::memory_order_acq_rel)) % n];
    case TargetPolicy::Kind::ConsistentHash: return candidates[xxh3_le(policy.key) % n];
    case TargetPolicy::Kind::LowestLatency: {
      size_t best = 0;
      uint64_t best_metric = std::numeric_limits<uint64_t>::max();
      for (size_t i = 0; i < candidates.size(); ++i) {
        uint64_t metric = std::numeric_limits<uint64_t>::max();
        if (auto entity = peer_entity_id(candidates[i]); entity && routing->proximity) {
          ProximityNodeId id{};
          std::copy(entity->bytes().begin(), entity->bytes().end(), id.begin());
          if (auto pn = routing->proximity->get_node(id)) metric = pn->latency_us;
        }
        if (metric < best_metric) {
          best_metric = metric;
          best = i;
        }
      }
      return candidates[best];
    }
  }
  return candidates[0];
}

}  // namespace zav::zura
