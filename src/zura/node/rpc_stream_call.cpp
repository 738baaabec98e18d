// The server-streaming call, and what the streaming call methods share.
#include "zura/node/rpc_stream_call.h"

#include <fmt/format.h>

#include <algorithm>

#include "rt/mpsc.h"
#include "rt/semaphore.h"
#include "rt/task.h"
#include "zura/channel/channel_id.h"
#include "zura/node/rpc_tables.h"
#include "zura/rpc/call_id.h"
#include "zura/rpc/client_pending.h"
#include "zura/rpc/control_publish.h"
#include "zura/rpc/credit_wait.h"
#include "zura/rpc/request_grants.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_payload.h"
#include "zura/rpc/rpc_stream.h"
#include "zura/rpc/rpc_wire.h"
#include "zura/rpc/stream_cancel.h"
#include "zura/transport/cancel_registry.h"

namespace zav::zura {

namespace rpc_streams {

RpcError option_refusal(std::string_view text) { return RpcError::codec(CodecDirection::Encode, std::string(text)); }

base::Result<void, RpcError> check_stream_options(const CallOptions& opts, bool check_request_window,
                                                  bool check_stream_window) {
  if (opts.org_proof_intent) return base::fail(option_refusal(kOrgProofUnaryOnlyText));
  if (check_request_window && opts.request_window_initial == 0u)
    return base::fail(option_refusal(kRequestWindowZeroText));
  if (check_stream_window && opts.stream_window_initial == 0u)
    return base::fail(option_refusal(kStreamWindowZeroText));
  return {};
}

rt::Task<base::Result<OpenedCall, RpcError>> open_call(std::shared_ptr<ZuraNode> node, uint64_t target,
                                                       std::string service) {
  auto route = node->rpc_route_or_no_route(target, service);
  if (!route) co_return base::fail(std::move(route.error()));
  const uint64_t origin = node->identity_origin_hash();
  auto subscribed = co_await ZuraNode::ensure_reply_subscription(node, target, service, (*route)->reply_channel,
                                                                 (*route)->reply_hash);
  if (!subscribed) co_return base::fail(std::move(subscribed.error()));
  co_return OpenedCall{std::move(*route), origin, mint_random_call_id()};
}

RpcHeaders request_headers(const CallOptions& opts, std::optional<uint32_t> request_window,
                           std::optional<uint32_t> stream_window) {
  RpcHeaders headers;
  if (opts.trace) headers = build_trace_headers(*opts.trace);
  if (request_window) headers.push_back(RpcHeader::text(kRequestWindowInitialHeader, fmt::format("{}", *request_window)));
  if (stream_window) headers.push_back(RpcHeader::text(kStreamWindowInitialHeader, fmt::format("{}", *stream_window)));
  for (const auto& h : opts.headers) headers.push_back(h);
  return headers;
}

uint16_t request_flags(const CallOptions& opts, uint16_t base) {
  return opts.trace ? static_cast<uint16_t>(base | FLAG_RPC_TRACE_CONTEXT) : base;
}

uint64_t deadline_ns(const CallOptions& opts) { return opts.deadline ? instant_to_unix_nanos(*opts.deadline) : 0; }

StreamCallTarget call_target(const std::shared_ptr<ZuraNode>& node, const OpenedCall& call, uint64_t target) {
  return StreamCallTarget{node->rpc_port(), std::make_shared<const ChannelId>(call.route->request_channel), target,
                          call.origin, call.call_id};
}

StreamCallSetup prepare_upload_call(const std::shared_ptr<ZuraNode>& node, const OpenedCall& call, uint64_t target,
                                    std::string service, const CallOptions& opts, PendingTicket ticket,
                                    rt::mpsc::Receiver<uint32_t> credits_rx, RpcHeaders headers, uint16_t flags) {
  StreamCallSetup s;
  s.target = call_target(node, call, target);
  s.pending = node->rpc->rpc_pending;
  s.ticket = ticket;
  s.headers = std::move(headers);
  s.deadline_ns = deadline_ns(opts);
  s.flags = flags;
  if (opts.request_window_initial) {
    // The intake ends, and closes the window, once the entry is gone (the
    // response came, the token fired or the call was released): a send
    // waiting for credit then fails instead of waiting for ever.
    s.credits = std::make_shared<rt::Semaphore>(*opts.request_window_initial);
    s.grant_intake = rt::spawn(node->executor(), run_request_grant_intake(std::move(credits_rx), s.credits));
  }
  s.observer = std::make_shared<StreamingObserverState>(node->rpc->rpc_observer, node->node_id, target, service, 0);
  s.service = std::move(service);
  s.cancel_stop = arm_stream_cancel(s.target.node, opts.cancel_token, s.pending, ticket, node->executor());
  remember_cancel_publish_runtime();
  return s;
}

}  // namespace rpc_streams

namespace {

// Removes a registered call's entry unless disarmed: an opening abandoned
// (or failed) after the registration leaves nothing behind. Once the
// REQUEST may have left, an abandoned opening also CANCELs the call, so
// that no handler streams to a caller that is gone.
class PendingUndo {
 public:
  PendingUndo(std::shared_ptr<RpcClientPending> pending, PendingTicket ticket)
      : pending_(std::move(pending)), ticket_(ticket) {}
  ~PendingUndo() {
    if (!pending_) return;
    pending_->remove(ticket_);
    if (cancel_) cancel_->publish_cancel();
  }
  PendingUndo(const PendingUndo&) = delete;
  PendingUndo& operator=(const PendingUndo&) = delete;
  void cancel_if_abandoned(std::shared_ptr<RpcCallControl> control) { cancel_ = std::move(control); }
  // The publication failed: nothing reached the server.
  void nothing_sent() { cancel_.reset(); }
  void disarm() {
    pending_.reset();
    cancel_.reset();
  }

 private:
  std::shared_ptr<RpcClientPending> pending_;
  PendingTicket ticket_;
  std::shared_ptr<RpcCallControl> cancel_;
};

}  // namespace

rt::Task<base::Result<RpcStream, RpcError>> ZuraNode::call_service_streaming(std::shared_ptr<ZuraNode> node,
                                                                             std::string service, base::Bytes body,
                                                                             CallOptions opts) {
  if (opts.org_proof_intent)
    co_return base::fail(rpc_streams::option_refusal(
        "org admission (org_proof_intent) is unary-only; use `call_service` for a protected service"));
  auto target = node->choose_service_provider(service, opts);
  if (!target) co_return base::fail(std::move(target.error()));
  auto stream = co_await call_streaming(node, *target, std::move(service), std::move(body), std::move(opts));
  co_return stream;
}

rt::Task<base::Result<RpcStream, RpcError>> ZuraNode::call_streaming(std::shared_ptr<ZuraNode> node, uint64_t target,
                                                                     std::string service, base::Bytes body,
                                                                     CallOptions opts) {
  using namespace rpc_streams;
  auto checked = check_stream_options(opts, false, true);
  if (!checked) co_return base::fail(std::move(checked.error()));
  auto opened = co_await open_call(node, target, service);
  if (!opened) co_return base::fail(std::move(opened.error()));
  const OpenedCall& call = *opened;

  // A reader that falls behind ends its stream instead of growing it.
  auto budget = std::make_shared<StreamQueueBudget>();
  auto [items_tx, items_rx] = rt::mpsc::unbounded<StreamItem>();
  auto pending = node->rpc->rpc_pending;
  const PendingTicket ticket =
      pending->register_entry(call.call_id, target, pending::Streaming{std::move(items_tx), budget});
  PendingUndo undo(pending, ticket);

  RpcRequestPayload request;
  request.service = service;
  request.headers = request_headers(opts, std::nullopt, opts.stream_window_initial);
  request.body = std::move(body);
  request.deadline_ns = deadline_ns(opts);
  request.flags = request_flags(opts, FLAG_RPC_STREAMING_RESPONSE);
  auto frame = build_request_frame(call.origin, call.call_id, call.route->request_hash, request);
  if (!frame) co_return base::fail(std::move(frame.error()));
  const auto frame_len = static_cast<uint32_t>(std::min<size_t>(frame->size(), UINT32_MAX));

  // A token cancelled before the request left sends nothing: the handler
  // must not run for a call its caller gave up.
  if (opts.cancel_token && node->rpc->cancel_registry->is_cancelled(*opts.cancel_token))
    co_return base::fail(RpcError::cancelled());

  auto port = node->rpc_port();
  auto control = std::make_shared<PeerCallControl>(
      port, PeerCallControl::Call{target, call.route->request_channel_text, call.route->request_hash,
                                  call.route->request_stream_id, call.origin, call.call_id});
  undo.cancel_if_abandoned(control);
  auto sent = co_await publish_to_peer_awaiting_credit(port, target, ChannelId(call.route->request_channel),
                                                       std::move(*frame), credit_wait_limit(request.deadline_ns));
  if (!sent) {
    undo.nothing_sent();
    co_return base::fail(RpcError::transport_error(std::move(sent.error())));
  }
  undo.disarm();

  auto stop = arm_stream_cancel(port, opts.cancel_token, pending, ticket, node->executor());
  remember_cancel_publish_runtime();
  auto observer = std::make_shared<StreamingObserverState>(node->rpc->rpc_observer, node->node_id, target,
                                                           std::move(service), frame_len);
  RpcStream::Options options;
  options.flow_controlled = opts.stream_window_initial.has_value();
  options.window = opts.stream_window_initial.value_or(0);
  RpcStream stream(std::move(pending), ticket, std::move(items_rx), std::move(observer), std::move(control), options,
                   std::move(stop), std::move(budget));
  stream.set_deadline(opts.deadline);
  co_return stream;
}

}  // namespace zav::zura
