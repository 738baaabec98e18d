// Device join and renewal over the mesh, and the operator's two services.
#include "base/clock.h"
#include "sdk/enroll/operator.h"
#include "sdk/enroll/renewal_service.h"
#include "sdk/typed_rpc_handler.h"
#include "sdk/zura.h"
#include "zura/node/sessions.h"

namespace zav::sdk {
namespace {

using enroll::JoinFlowError;
using enroll::JoinFlowErrorKind;
using Bytes = std::vector<uint8_t>;

inline constexpr const char* kEnrollService = "zav.zura.enroll";
inline constexpr const char* kRenewService = "zav.zura.renew";

JoinFlowError transport(std::string text) { return {JoinFlowErrorKind::Transport, {}, std::move(text), {}}; }
JoinFlowError no_identity() { return {JoinFlowErrorKind::NoIdentity, {}, {}, {}}; }

// A node answers no routed handshake from a peer it already holds a
// session with, so the flows dial only when there is none.
bool has_session(const std::shared_ptr<zura::ZuraNode>& node, uint64_t peer) {
  return node->sessions->peers.contains(peer);
}

enroll::Signature sign(const Identity& id, std::span<const uint8_t> message) { return id.keypair().sign(message); }

// Sends a request record to `service` and keeps the granted chain only once
// it verifies for `device` under `root`.
rt::Task<base::Result<DelegationChain, JoinFlowError>> exchange(Zura self, uint64_t target, std::string service,
                                                                Bytes request, zura::EntityId device,
                                                                zura::EntityId root) {
  auto call = self.call_typed<Bytes>(target, std::move(service), std::move(request), zura::CallOptions{},
                                     Codec::Compact);
  auto reply = co_await std::move(call);
  if (!reply) co_return base::fail(transport("call: " + reply.error().to_string()));
  auto outcome = enroll::JoinOutcome::from_bytes(*reply);
  if (!outcome) co_return base::fail(JoinFlowError{JoinFlowErrorKind::Join, {}, {}, outcome.error()});
  auto chain = outcome->into_chain(device, root);
  if (!chain) co_return base::fail(JoinFlowError{JoinFlowErrorKind::Join, {}, {}, chain.error()});
  co_return std::move(*chain);
}

base::Result<zura::ServeHandle, zura::ServeError> serve_bytes(const std::shared_ptr<zura::ZuraNode>& node,
                                                              std::string service, std::function<Bytes(Bytes)> fn) {
  auto handler = std::make_shared<TypedRpcHandler<Bytes, Bytes>>(
      std::make_shared<const TypedRpcHandler<Bytes, Bytes>::Fn>(std::move(fn)), Codec::Compact, true);
  return zura::ZuraNode::serve_rpc_unary_impl(node, std::move(service), std::move(handler),
                                              zura::AdmissionForm::public_form());
}

}  // namespace

rt::Task<base::Result<DelegationChain, JoinFlowError>> Zura::join(std::string invite, std::string name,
                                                                  std::vector<std::string> tags) const {
  return join_on(*this, std::move(invite), std::move(name), std::move(tags));
}

rt::Task<base::Result<DelegationChain, JoinFlowError>> Zura::renew(std::string rendezvous,
                                                                   DelegationChain current) const {
  return renew_on(*this, std::move(rendezvous), std::move(current));
}

rt::Task<base::Result<DelegationChain, JoinFlowError>> Zura::join_on(Zura self, std::string invite_text,
                                                                     std::string name,
                                                                     std::vector<std::string> tags) {
  auto invite = enroll::InviteToken::decode(invite_text);
  if (!invite) co_return base::fail(JoinFlowError{JoinFlowErrorKind::Invite, invite.error(), {}, {}});
  if (!self.identity_) co_return base::fail(no_identity());
  const Identity device = *self.identity_;
  auto locator = enroll::Rendezvous::decode(invite->rendezvous);
  if (!locator) co_return base::fail(transport("malformed rendezvous locator"));
  if (!has_session(self.node_, locator->node_id)) {
    auto dial = self.connect_via(locator->address, locator->key, locator->node_id);
    auto dialled = co_await std::move(dial);
    if (!dialled) co_return base::fail(transport("connect: " + dialled.error().to_string()));
  }

  enroll::JoinRequest request;
  request.device = device.entity_id();
  request.nonce = invite->nonce;
  request.root = invite->root;
  request.name = std::move(name);
  request.tags = std::move(tags);
  request.signature = sign(device, enroll::join_challenge(request.device, request.name, request.tags,
                                                          request.nonce, request.root));
  auto exchanging = exchange(self, locator->node_id, kEnrollService, request.to_bytes(), device.entity_id(),
                             invite->root);
  co_return co_await std::move(exchanging);
}

rt::Task<base::Result<DelegationChain, JoinFlowError>> Zura::renew_on(Zura self, std::string rendezvous,
                                                                      DelegationChain current) {
  if (!self.identity_) co_return base::fail(no_identity());
  const Identity device = *self.identity_;
  auto locator = enroll::Rendezvous::decode(rendezvous);
  if (!locator) co_return base::fail(transport("malformed rendezvous locator"));
  // A failed dial does not stop the renewal: a session may already exist,
  // and the call decides.
  if (!has_session(self.node_, locator->node_id)) {
    auto dial = self.connect_via(locator->address, locator->key, locator->node_id);
    (void)co_await std::move(dial);
  }

  enroll::RenewalRequest request;
  request.device = device.entity_id();
  request.root = current.root();
  request.issued_at = base::wall_now_ns() / 1'000'000'000;
  request.chain = current.to_bytes();
  request.signature = sign(device, enroll::renewal_challenge(request.device, request.chain, request.root,
                                                             request.issued_at));
  auto exchanging = exchange(self, locator->node_id, kRenewService, request.to_bytes(), device.entity_id(),
                             request.root);
  co_return co_await std::move(exchanging);
}

base::Result<zura::ServeHandle, zura::ServeError> Zura::serve_enrollment_auto(
    std::shared_ptr<enroll::OperatorEnrollment> op, uint64_t grant_ttl_seconds, uint8_t max_depth) const {
  return serve_bytes(node_, kEnrollService, [op, grant_ttl_seconds, max_depth](Bytes request) {
    return op->handle_join_request(request, grant_ttl_seconds, max_depth);
  });
}

base::Result<zura::ServeHandle, zura::ServeError> Zura::serve_renewal_auto(
    std::shared_ptr<enroll::OperatorEnrollment> op, uint64_t grant_ttl_seconds, uint8_t max_depth) const {
  return serve_bytes(node_, kRenewService, [op, grant_ttl_seconds, max_depth](Bytes request) {
    return enroll::handle_renewal_request(*op, request, grant_ttl_seconds, max_depth);
  });
}

}  // namespace zav::sdk
