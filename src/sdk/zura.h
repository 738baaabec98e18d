// Zura: the SDK's handle over a running mesh node. The SDK services call
// the node through it: raw and typed unary calls to a node by id, and
// connecting to a peer through a relay. It may carry the SDK identity of a
// device, which enrollment and renewal sign with.
//
// A value type holding shared references (node, channel configs); copies
// share them. Safe for concurrent use. Its asynchronous operations copy
// what they need, so the handle may go away while they run; the node must
// be running on its runtime.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "rt/task.h"
#include "sdk/codec.h"
#include "sdk/delegation.h"
#include "sdk/enroll/join_flow_error.h"
#include "sdk/identity.h"
#include "sdk/sdk_error.h"
#include "zura/node/rpc_node.h"
#include "zura/node/zura_node.h"

namespace zav::zura {
class ChannelConfigRegistry;
}

namespace zav::sdk {

namespace enroll {
class OperatorEnrollment;
}

class Zura {
 public:
  [[nodiscard]] static Zura from_node_arc(std::shared_ptr<zura::ZuraNode> node,
                                          std::shared_ptr<zura::ChannelConfigRegistry> channel_configs,
                                          std::optional<Identity> identity);

  [[nodiscard]] const std::shared_ptr<zura::ZuraNode>& node() const { return node_; }
  [[nodiscard]] const std::shared_ptr<zura::ChannelConfigRegistry>& channel_configs() const {
    return channel_configs_;
  }
  [[nodiscard]] const std::optional<Identity>& identity() const { return identity_; }

  // The node's direct-addressed unary call, unchanged.
  [[nodiscard]] rt::Task<base::Result<zura::RpcReply, zura::RpcError>> call(uint64_t target, std::string service,
                                                                            base::Bytes body,
                                                                            zura::CallOptions options) const {
    return zura::ZuraNode::call(node_, target, std::move(service), std::move(body), std::move(options));
  }

  // `call` with JSON bodies. An encode failure is the codec error
  // (direction encode) "client encode: <SdkError>" and sends nothing; a
  // reply that does not decode is the codec error (direction decode)
  // "client decode: <SdkError>". Never retries.
  template <class Resp, class Req>
  [[nodiscard]] rt::Task<base::Result<Resp, zura::RpcError>> call_typed(uint64_t target, std::string service,
                                                                        Req request, zura::CallOptions options,
                                                                        Codec codec) const {
    return call_typed_on<Resp, Req>(node_, target, std::move(service), std::move(request), std::move(options),
                                    codec);
  }

  // Dials `peer_node_id` through the node at `relay_address` (a numeric
  // IPv4 or bracketed IPv6 address with port; names are not resolved).
  // InvalidConfig "invalid relay address: ..." before anything is sent;
  // the node's refusal as Adapter.
  [[nodiscard]] rt::Task<base::Result<void, SdkError>> connect_via(std::string relay_address,
                                                                   std::array<uint8_t, 32> peer_public_key,
                                                                   uint64_t peer_node_id) const;

  // ---- device enrollment ----
  // Joins the mesh of `invite` (its "zav-invite:" text) with this handle's
  // identity as the device: dials the invite's rendezvous, sends the
  // signed join request to "zav.zura.enroll" and keeps the granted chain
  // only once it verifies for this device under the invite's root. Checks
  // that need no network (the invite's text, the identity, the locator)
  // fail before anything is sent.
  [[nodiscard]] rt::Task<base::Result<DelegationChain, enroll::JoinFlowError>> join(
      std::string invite, std::string name, std::vector<std::string> tags) const;
  // Exchanges `current` (root -> this device) for a fresh chain at the
  // operator named by `rendezvous`, before `current` expires.
  [[nodiscard]] rt::Task<base::Result<DelegationChain, enroll::JoinFlowError>> renew(std::string rendezvous,
                                                                                   DelegationChain current) const;
  // Serve "zav.zura.enroll" / "zav.zura.renew" with byte-vector typed
  // handlers (compact) until the handle is released; the operator's work
  // runs on the blocking pool. Must run inside the node's runtime.
  [[nodiscard]] base::Result<zura::ServeHandle, zura::ServeError> serve_enrollment_auto(
      std::shared_ptr<enroll::OperatorEnrollment> op, uint64_t grant_ttl_seconds, uint8_t max_depth) const;
  [[nodiscard]] base::Result<zura::ServeHandle, zura::ServeError> serve_renewal_auto(
      std::shared_ptr<enroll::OperatorEnrollment> op, uint64_t grant_ttl_seconds, uint8_t max_depth) const;

 private:
  static rt::Task<base::Result<DelegationChain, enroll::JoinFlowError>> join_on(Zura self, std::string invite,
                                                                                std::string name,
                                                                                std::vector<std::string> tags);
  static rt::Task<base::Result<DelegationChain, enroll::JoinFlowError>> renew_on(Zura self, std::string rendezvous,
                                                                                 DelegationChain current);

  template <class Resp, class Req>
  static rt::Task<base::Result<Resp, zura::RpcError>> call_typed_on(std::shared_ptr<zura::ZuraNode> node,
                                                                    uint64_t target, std::string service,
                                                                    Req request, zura::CallOptions options,
                                                                    Codec codec) {
    auto body = codec::encode(codec, request);
    if (!body) {
      co_return base::fail(zura::RpcError::codec(zura::CodecDirection::Encode, "client encode: " + body.error().to_string()));
    }
    // Every argument is moved into the call's frame before the wait.
    auto call = zura::ZuraNode::call(std::move(node), target, std::move(service), base::Bytes(std::move(*body)),
                                     std::move(options));
    auto reply = co_await std::move(call);
    if (!reply) co_return base::fail(std::move(reply.error()));
    auto value = codec::decode<Resp>(reply->body.span());
    if (!value) {
      co_return base::fail(zura::RpcError::codec(zura::CodecDirection::Decode, "client decode: " + value.error().to_string()));
    }
    co_return std::move(*value);
  }

  static rt::Task<base::Result<void, SdkError>> connect_via_on(std::shared_ptr<zura::ZuraNode> node,
                                                               std::string relay_address,
                                                               std::array<uint8_t, 32> peer_public_key,
                                                               uint64_t peer_node_id);

  std::shared_ptr<zura::ZuraNode> node_;
  std::shared_ptr<zura::ChannelConfigRegistry> channel_configs_;
  std::optional<Identity> identity_;
};

}  // namespace zav::sdk
