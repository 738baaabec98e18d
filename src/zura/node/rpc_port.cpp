// The node as the RPC core sees it (`RpcNodePort`).
#include <fmt/format.h>

#include "rt/runtime.h"
#include "zura/node/deliver_now.h"
#include "zura/node/publish.h"
#include "zura/node/rpc_node.h"
#include "zura/node/sessions.h"
#include "zura/node/streams.h"
#include "zura/node/subnets.h"
#include "zura/node/zura_node.h"
#include "zura/rpc/credit_wait.h"
#include "zura/transport/cancel_registry.h"

namespace zav::zura {

namespace {

using SendResult = base::Result<void, bus::AdapterError>;

std::vector<base::Bytes> one(base::Bytes frame) {
  std::vector<base::Bytes> v;
  v.push_back(std::move(frame));
  return v;
}

bus::AdapterError node_gone() { return bus::AdapterError::shutdown(); }

// Holds the node weakly: a port kept by a served service or a call handle
// never keeps a released node alive, and its sends then fail as a shut
// down adapter. Safe for concurrent use.
class NodeRpcPort final : public RpcNodePort {
 public:
  explicit NodeRpcPort(std::weak_ptr<ZuraNode> node) : node_(std::move(node)) {}

  rt::Task<SendResult> publish_to_peer(uint64_t peer, ChannelId channel, base::Bytes frame) override {
    auto node = node_.lock();
    if (!node) co_return base::fail(node_gone());
    const uint64_t h = channel.hash();
    auto r = co_await node->publish_to_peer(peer, h, publication_stream_id(h), one(std::move(frame)),
                                            Reliability::FireAndForget);
    co_return r;
  }

  rt::Task<SendResult> publish_to_peer_on_stream(uint64_t peer, uint64_t route, uint64_t stream_id,
                                                 base::Bytes frame) override {
    auto node = node_.lock();
    if (!node) co_return base::fail(node_gone());
    auto r = co_await node->publish_to_peer(peer, route, stream_id, one(std::move(frame)), Reliability::FireAndForget);
    co_return r;
  }

  rt::Task<base::Result<DirectSendOutcome, bus::AdapterError>> try_publish_to_peer(uint64_t peer,
                                                                                   uint64_t channel_hash,
                                                                                   uint64_t stream_id,
                                                                                   base::Bytes frame,
                                                                                   bool reliable) override {
    auto node = node_.lock();
    if (!node) co_return base::fail(node_gone());
    auto r = co_await node->try_publish_to_peer(peer, channel_hash, stream_id, one(std::move(frame)),
                                                reliable ? Reliability::Reliable : Reliability::FireAndForget);
    if (r) co_return DirectSendOutcome::Delivered;
    if (r.error().no_session()) co_return DirectSendOutcome::NoSession;
    co_return base::fail(std::get<bus::AdapterError>(std::move(r.error().cause)));
  }

  std::optional<base::Result<DirectSendOutcome, bus::AdapterError>> try_publish_to_peer_now(
      uint64_t peer, uint64_t channel_hash, uint64_t stream_id, const base::Bytes& frame, bool reliable) override {
    auto node = node_.lock();
    if (!node) return base::fail(node_gone());
    auto r = try_publish_frame_to_peer_now(*node, peer, channel_hash, stream_id, frame,
                                           reliable ? Reliability::Reliable : Reliability::FireAndForget);
    if (r) return DirectSendOutcome::Delivered;
    if (r.error().no_session()) return DirectSendOutcome::NoSession;
    auto& e = std::get<bus::AdapterError>(r.error().cause);
    if (is_credit_refusal(e)) return std::nullopt;
    return base::fail(std::move(e));
  }

  std::optional<SendResult> publish_to_peer_now(uint64_t peer, const ChannelId& channel,
                                                const base::Bytes& frame) override {
    auto node = node_.lock();
    if (!node) return base::fail(node_gone());
    const uint64_t h = channel.hash();
    auto r = try_publish_frame_to_peer_now(*node, peer, h, publication_stream_id(h), frame,
                                           Reliability::FireAndForget);
    if (r) return SendResult{};
    if (r.error().no_session()) {
      return base::fail(bus::AdapterError::connection(fmt::format("publish: no session for subscriber {:#x}", peer)));
    }
    auto& e = std::get<bus::AdapterError>(r.error().cause);
    if (is_credit_refusal(e)) return std::nullopt;
    return base::fail(std::move(e));
  }

  rt::Task<SendResult> publish(ChannelId channel, base::Bytes frame) override {
    auto node = node_.lock();
    if (!node) co_return base::fail(node_gone());
    PublishConfig config{std::move(channel), Reliability::FireAndForget, OnFailure::BestEffort, 32};
    auto r = co_await node->publish(std::move(config), std::move(frame));
    if (!r) co_return base::fail(std::move(r.error()));
    co_return SendResult{};
  }

  std::shared_ptr<rt::Notify> credit_granted() const override {
    auto node = node_.lock();
    return node && node->streams ? node->streams->credit_wakeup : nullptr;
  }

  std::optional<EntityId> peer_entity(uint64_t node_id) const override {
    auto node = node_.lock();
    if (!node) return std::nullopt;
    return node->sessions->node_entities.get(node_id);
  }
  std::optional<uint64_t> node_for_origin(uint64_t origin) const override {
    auto node = node_.lock();
    if (!node) return std::nullopt;
    return node->sessions->origin_to_node.get(origin);
  }
  uint64_t identity_origin_hash() const override {
    auto node = node_.lock();
    return node ? node->identity_origin_hash() : 0;
  }
  std::shared_ptr<rt::Runtime> runtime() const override {
    auto node = node_.lock();
    return node ? node->rpc->runtime.lock() : nullptr;
  }

  std::shared_ptr<rt::Notify> register_cancel_notify(uint64_t token) override {
    auto node = node_.lock();
    if (!node) return CancelRegistry::never_firing_notify();
    return node->rpc->cancel_registry->register_notify(token);
  }
  void release_cancel_token(uint64_t token) override {
    if (auto node = node_.lock()) node->rpc->cancel_registry->release(token);
  }

  void unregister_rpc_inbound(uint64_t route_key, RpcRegistration registration) override {
    // The callback (and with it the service's inbound queue) is released
    // here, outside the table's lock.
    if (auto node = node_.lock()) (void)node->unregister_rpc_inbound(route_key, registration.id);
  }
  void remove_local_service(std::string_view name, RpcRegistration registration) override {
    if (auto node = node_.lock()) node->rpc->local_services->remove_if(name, registration.id);
  }

 private:
  std::weak_ptr<ZuraNode> node_;
};

}  // namespace

std::shared_ptr<RpcNodePort> ZuraNode::rpc_port() const {
  std::call_once(rpc->port_once, [this] {
    rpc->port = std::make_shared<NodeRpcPort>(std::const_pointer_cast<ZuraNode>(shared_from_this()));
  });
  return rpc->port;
}

uint64_t ZuraNode::identity_origin_hash() const { return keypair->entity_id().origin_hash(); }

std::optional<EntityId> ZuraNode::peer_entity_id(uint64_t node_id) const {
  return sessions->node_entities.get(node_id);
}

base::Result<EntityId, DirectCallerError> ZuraNode::resolve_direct_caller(uint64_t node_id, uint64_t origin) const {
  if (node_id == 0) return base::fail(DirectCallerError::UnknownPeer);
  auto entity = sessions->node_entities.get(node_id);
  if (!entity) return base::fail(DirectCallerError::UnknownPeer);
  if (entity->origin_hash() != origin) return base::fail(DirectCallerError::OriginMismatch);
  return *entity;
}

}  // namespace zav::zura
