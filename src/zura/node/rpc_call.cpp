// The unary call: preparation, reply subscription, publication and the
// wait, with its cancellation, metrics and observer event; `cancel`; and
// the service-addressed form that picks the provider first.
//
// The call's deadline bounds all of it, not just the wait: a call whose
// deadline passes while it subscribes or publishes ends with Timeout. A
// cancel that comes before the request left ends the call with Cancelled
// and nothing is sent; after, the call ends with Cancelled and CANCEL is
// published.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "base/clock.h"
#include "rt/detail/asio.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "rt/time.h"
#include "zura/capability/proximity.h"
#include "zura/fold/capability_bridge.h"
#include "zura/node/folds.h"
#include "zura/node/publish.h"
#include "zura/node/rpc_reply.h"
#include "zura/node/routing.h"
#include "zura/node/rpc_node.h"
#include "zura/node/zura_node.h"
#include "zura/rpc/call_id.h"
#include "zura/rpc/client_pending.h"
#include "zura/rpc/control_publish.h"
#include "zura/rpc/credit_wait.h"
#include "zura/rpc/rpc_frame.h"
#include "zura/rpc/rpc_metrics.h"
#include "zura/rpc/rpc_observer.h"
#include "zura/rpc/rpc_stream.h"
#include "zura/rpc/rpc_wire.h"
#include "zura/transport/cancel_registry.h"

namespace zav::zura {

namespace {

using CallResult = base::Result<RpcReply, RpcError>;

uint64_t ns_since(base::MonoTime t) {
  const auto d = base::mono_now() - t;
  return d.count() <= 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
uint32_t ms_since(base::MonoTime t) { return static_cast<uint32_t>(ns_since(t) / 1'000'000); }

// What is left before the deadline; nothing without one.
std::optional<base::Duration> remaining(const std::optional<base::MonoTime>& deadline) {
  if (!deadline) return std::nullopt;
  const auto now = base::mono_now();
  if (*deadline <= now) return base::Duration::zero();
  return base::Duration::from_nanos(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now).count()));
}

enum class Interrupt : uint8_t { None, Cancelled, TimedOut };

template <class T>
struct Guarded {
  Interrupt interrupt = Interrupt::None;
  bool started = false;  // `op` ran, perhaps only in part
  std::optional<T> value;
};

// `op`, unless the token is cancelled or the deadline passes first; a
// cancel seen at the end wins over a value.
template <class T>
rt::Task<Guarded<T>> guarded(rt::Task<T> op, std::shared_ptr<CancelRegistry> registry, uint64_t token,
                             std::shared_ptr<rt::Notify> notify, std::optional<base::MonoTime> deadline) {
  Guarded<T> out;
  auto left = remaining(deadline);
  if (registry->is_cancelled(token)) {
    out.interrupt = Interrupt::Cancelled;
    co_return out;
  }
  if (left && left->is_zero()) {
    out.interrupt = Interrupt::TimedOut;
    co_return out;
  }
  out.started = true;
  if (token == 0) {
    // Only the deadline can interrupt it: no race to set up.
    if (!left) {
      auto v = co_await std::move(op);
      out.value.emplace(std::move(v));
      co_return out;
    }
    auto r = co_await rt::timeout(*left, std::move(op));
    if (!r) {
      out.interrupt = Interrupt::TimedOut;
    } else {
      out.value.emplace(std::move(*r));
    }
    co_return out;
  }
  // The token's notification fires only when it is cancelled. Prepared
  // before the latch is read, so a cancel in between still wakes it; when
  // `op` wins, the wait is withdrawn without unwinding a frame, which a
  // race against a waiting coroutine would do on every call.
  auto woken = notify->prepare();
  if (registry->is_cancelled(token)) {
    out.interrupt = Interrupt::Cancelled;
    co_return out;
  }
  if (left) {
    auto got = co_await rt::until_notified(std::move(woken), rt::timeout(*left, std::move(op)));
    if (!got) {
      out.interrupt = Interrupt::Cancelled;
    } else if (!*got) {
      out.interrupt = Interrupt::TimedOut;
    } else {
      out.value.emplace(std::move(**got));
    }
  } else {
    auto got = co_await rt::until_notified(std::move(woken), std::move(op));
    if (!got) {
      out.interrupt = Interrupt::Cancelled;
    } else {
      out.value.emplace(std::move(*got));
    }
  }
  if (registry->is_cancelled(token)) out.interrupt = Interrupt::Cancelled;
  co_return out;
}

// The wait for the answer: one receive on the call's pending entry. The
// call's deadline is one timer and its cancel token one registration; each
// ends the wait by taking the entry out (which closes the receive) after
// saying why, so nothing races the receive and a losing timer is cancelled
// without unwinding. An answer already delivered when either fires stays
// in the channel and wins.
class AnswerWait final : public CancellableWait, public std::enable_shared_from_this<AnswerWait> {
 public:
  AnswerWait(const rt::Executor& ex, std::shared_ptr<RpcClientPending> pending, PendingTicket ticket)
      : timer_(ex), pending_(std::move(pending)), ticket_(ticket) {}

  void arm(base::Duration left) {
    timer_.expires_after(std::chrono::nanoseconds(
        static_cast<int64_t>(std::min<uint64_t>(left.as_nanos_saturating(), INT64_MAX / 2))));
    timer_.async_wait([weak = weak_from_this()](const rt::ErrorCode& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->interrupt(Interrupt::TimedOut);
    });
  }
  void disarm() { timer_.cancel(); }
  void cancelled() override { interrupt(Interrupt::Cancelled); }
  [[nodiscard]] Interrupt why() const { return static_cast<Interrupt>(why_.load(std::memory_order_acquire)); }

 private:
  void interrupt(Interrupt why) {
    uint8_t none = static_cast<uint8_t>(Interrupt::None);
    if (why_.compare_exchange_strong(none, static_cast<uint8_t>(why), std::memory_order_acq_rel)) {
      (void)pending_->remove(ticket_);
    }
  }

  rt::asio::steady_timer timer_;
  std::shared_ptr<RpcClientPending> pending_;
  PendingTicket ticket_;
  std::atomic<uint8_t> why_{static_cast<uint8_t>(Interrupt::None)};
};

// Lists the wait under its cancel token for as long as it waits.
struct CancellableWaitListing {
  CancellableWaits& waits;
  uint64_t token;
  const CancellableWait* wait;
  ~CancellableWaitListing() {
    if (token != 0) waits.remove(token, wait);
  }
};

bus::AdapterError no_session_for(uint64_t target) {
  return bus::AdapterError::connection(fmt::format("publish: no session for subscriber {:#x}", target));
}

bool is_no_session(const bus::AdapterError& e) {
  const std::string text = e.to_string();
  return e.kind == bus::AdapterErrorKind::Connection &&
         (text.find("no session for subscriber") != std::string::npos ||
          text.find("no session to publisher") != std::string::npos);
}

// Removes a pending entry when the call ends before its guard takes over,
// also when the call is abandoned while it publishes.
struct PendingRemoval {
  std::shared_ptr<RpcClientPending> pending;
  PendingTicket ticket;
  ~PendingRemoval() { pending->remove(ticket); }
};

// Releases the token's registration when the call ends, however it ends.
struct TokenRegistration {
  std::shared_ptr<CancelRegistry> registry;
  uint64_t token = 0;
  ~TokenRegistration() { registry->release(token); }
};

}  // namespace

void ZuraNode::cancel(uint64_t token) {
  // Marked first: a call that lists itself after this reads the mark.
  rpc->cancel_registry->cancel(token);
  if (token != 0) rpc->cancellable_waits.cancel(token);
}

void ZuraNode::fire_rpc_observer_outbound(uint64_t callee, std::string_view method, uint32_t latency_ms,
                                          RpcCallStatus status, uint32_t request_bytes,
                                          uint32_t response_bytes) const {
  rpc->rpc_observer->fire_outbound(node_id, callee, method, latency_ms, std::move(status), request_bytes,
                                   response_bytes);
}

rt::Task<CallResult> ZuraNode::call(std::shared_ptr<ZuraNode> node, uint64_t target, std::string service,
                                    base::Bytes body, CallOptions opts) {
  const base::MonoTime start = base::mono_now();
  const uint32_t request_bytes = static_cast<uint32_t>(body.size());

  auto routed = node->rpc_route_or_no_route(target, service);
  if (!routed) co_return base::fail(std::move(routed.error()));
  const std::shared_ptr<const RpcRoute> route = std::move(*routed);
  const uint64_t origin = node->identity_origin_hash();
  const uint64_t call_id = mint_random_call_id();

  RpcRequestPayload request;
  if (opts.trace) {
    request.headers = build_trace_headers(*opts.trace);
    request.flags = FLAG_RPC_TRACE_CONTEXT;
  }
  for (auto& h : opts.headers) request.headers.push_back(std::move(h));
  request.service = service;
  request.body = body;
  request.deadline_ns = opts.deadline ? instant_to_unix_nanos(*opts.deadline) : 0;

  if (opts.org_proof_intent) {
    auto pinned = node->peer_entity_id(target);
    if (!pinned) {
      co_return base::fail(RpcError::codec(
          CodecDirection::Encode,
          fmt::format("org admission: target {:#x} has no pinned entity to bind the proof to", target)));
    }
    if (*pinned != opts.org_proof_intent->provider) {
      co_return base::fail(RpcError::codec(
          CodecDirection::Encode,
          fmt::format("org admission: proof provider does not match the pinned entity of target {:#x}", target)));
    }
    if (std::any_of(request.headers.begin(), request.headers.end(),
                    [](const RpcHeader& h) { return h.name == kOrgAdmissionHeader; })) {
      co_return base::fail(RpcError::codec(CodecDirection::Encode,
                                           "org admission: request already carries a zav-org-admission header"));
    }
    auto proof = sign_admission_proof(*opts.org_proof_intent, call_id, request);
    if (!proof) co_return base::fail(std::move(proof.error()));
    request.headers.push_back(RpcHeader{std::move(proof->first), std::move(proof->second)});
    if (auto ok = request.validate_wire_bounds(); !ok) {
      co_return base::fail(RpcError::codec(
          CodecDirection::Encode, "org admission: finalized request exceeds wire bounds: " + ok.error().to_string()));
    }
  }
  // Built before anything is sent: a request the wire cannot carry (bounds,
  // or a frame over one packet event) fails here instead of vanishing.
  auto framed = build_request_frame(origin, call_id, route->request_hash, request);
  if (!framed) co_return base::fail(std::move(framed.error()));
  base::Bytes frame = std::move(*framed);

  CallMetricsGuard metrics(node->rpc->rpc_metrics->for_service(service));
  const uint64_t token = opts.cancel_token.value_or(0);
  auto registry = node->rpc->cancel_registry;
  auto notify = registry->register_notify(token);
  TokenRegistration token_registration{registry, token};

  const auto fail = [&](RpcError e, CallOutcome outcome, RpcCallStatus status) -> CallResult {
    metrics.set_outcome(outcome);
    node->fire_rpc_observer_outbound(target, service, ms_since(start), std::move(status), request_bytes, 0);
    return base::fail(std::move(e));
  };
  const auto interrupted = [&](Interrupt why) -> CallResult {
    if (why == Interrupt::Cancelled) {
      return fail(RpcError::cancelled(), CallOutcome::Transport, RpcCallStatus::canceled());
    }
    return fail(RpcError::timeout(ns_since(start) / 1'000'000), CallOutcome::Timeout, RpcCallStatus::timeout());
  };

  const auto may_start = [&] {
    if (registry->is_cancelled(token)) return false;
    const auto left = remaining(opts.deadline);
    return !left || !left->is_zero();
  };
  // A subscription already confirmed is the common case: no wait to guard.
  if (!may_start() || !reply_subscription_ready(*node, target, service)) {
    auto subscribed = co_await guarded(
        ensure_reply_subscription(node, target, service, route->reply_channel, route->reply_hash), registry, token,
        notify, opts.deadline);
    if (subscribed.interrupt != Interrupt::None) co_return interrupted(subscribed.interrupt);
    if (!*subscribed.value) {
      RpcError e = std::move(subscribed.value->error());
      std::string text = e.to_string();
      co_return fail(std::move(e), CallOutcome::NoRoute, RpcCallStatus::error(std::move(text)));
    }
  }

  auto pending = node->rpc->rpc_pending;
  auto [rx, ticket] = pending->register_unary(call_id, target);
  PendingRemoval removal{pending, ticket};
  auto port = node->rpc_port();
  // Lives in the call's frame: the guard below, which is destroyed first,
  // refers to it without owning it, and its publications copy what they
  // send.
  PeerCallControl control_here(port, PeerCallControl::Call{target, route->request_channel_text, route->request_hash,
                                                           route->request_stream_id, origin, call_id});
  PeerCallControl* const control = &control_here;
  remember_cancel_publish_runtime();
  const base::MonoTime sent = base::mono_now();

  // A request that has its credit leaves from here without suspending;
  // only one that must wait for credit takes the guarded wait.
  std::optional<base::Result<void, bus::AdapterError>> quick;
  if (may_start()) {
    auto now = port->try_publish_to_peer_now(target, route->request_hash, route->request_stream_id, frame, false);
    if (now && !*now) {
      quick.emplace(base::fail(std::move(now->error())));
    } else if (now && **now == DirectSendOutcome::NoSession) {
      quick.emplace(base::fail(no_session_for(target)));
    } else if (now) {
      quick.emplace();
    }
  }
  if (!quick) {
    auto published = co_await guarded(
        publish_to_peer_on_stream_awaiting_credit(port, target, route->request_hash, route->request_stream_id,
                                                  std::move(frame), credit_wait_limit(request.deadline_ns)),
        registry, token, notify, opts.deadline);
    if (published.interrupt != Interrupt::None) {
      // A publish cut short may have left the node; one that never started
      // sent nothing.
      pending->remove(ticket);
      if (published.started) control->publish_cancel();
      co_return interrupted(published.interrupt);
    }
    quick.emplace(std::move(*published.value));
  }
  if (!*quick) {
    pending->remove(ticket);
    bus::AdapterError e = std::move(quick->error());
    if (is_no_session(e)) {
      RpcError err = RpcError::no_route(target, e.to_string());
      std::string text = err.to_string();
      co_return fail(std::move(err), CallOutcome::NoRoute, RpcCallStatus::error(std::move(text)));
    }
    RpcError err = RpcError::transport_error(std::move(e));
    std::string text = err.to_string();
    co_return fail(std::move(err), CallOutcome::Transport, RpcCallStatus::error(std::move(text)));
  }

  // From here every ending but an answer publishes CANCEL through the
  // guard, also when the call's task is abandoned.
  UnaryCallGuard guard(pending, ticket, std::shared_ptr<RpcCallControl>(std::shared_ptr<void>(), control));
  auto wait = std::make_shared<AnswerWait>(co_await rt::this_task::executor, pending, ticket);
  CancellableWaitListing listing{node->rpc->cancellable_waits, token, wait.get()};
  if (token != 0) {
    node->rpc->cancellable_waits.add(token, wait);
    if (registry->is_cancelled(token)) wait->cancelled();
  }
  if (auto left = remaining(opts.deadline)) wait->arm(*left);
  auto answer = co_await rx.recv();
  wait->disarm();
  const Interrupt why = wait->why();
  // A cancel seen at the end wins over an answer, as it would have won the
  // wait.
  if (registry->is_cancelled(token) || (!answer && why == Interrupt::Cancelled)) {
    co_return interrupted(Interrupt::Cancelled);
  }
  if (!answer && why == Interrupt::TimedOut) {
    co_return fail(RpcError::timeout(ns_since(sent) / 1'000'000), CallOutcome::Timeout, RpcCallStatus::timeout());
  }
  guard.set_completed();
  if (!answer) {
    RpcError err = RpcError::transport_error(
        bus::AdapterError::connection("rpc client pending sender dropped (no response will arrive)"));
    std::string text = err.to_string();
    co_return fail(std::move(err), CallOutcome::Transport, RpcCallStatus::error(std::move(text)));
  }
  RpcResponsePayload& resp = *answer;
  const uint32_t response_bytes = static_cast<uint32_t>(resp.body.size());
  if (resp.status.is_ok()) {
    metrics.set_outcome(CallOutcome::Ok);
    node->fire_rpc_observer_outbound(target, service, ms_since(start), RpcCallStatus::ok(), request_bytes,
                                     response_bytes);
    co_return RpcReply{std::move(resp.headers), std::move(resp.body), ns_since(sent)};
  }
  RpcError server = stream_failure(resp);
  metrics.set_outcome(CallOutcome::Server);
  node->fire_rpc_observer_outbound(target, service, ms_since(start), RpcCallStatus::error(server.message),
                                   request_bytes, response_bytes);
  if (resp.status == RpcStatus::CapabilityDenied()) co_return base::fail(RpcError::capability_denied(target, service));
  co_return base::fail(std::move(server));
}

base::Result<uint64_t, RpcError> ZuraNode::choose_service_provider(const std::string& service,
                                                                   const CallOptions& opts) const {
  const ZuraNode* node = this;
  const std::string tag = fmt::format("zrpc:{}", service);
  std::vector<uint64_t> candidates = node->find_service_nodes(service);
  if (candidates.empty()) {
    return base::fail(RpcError::no_route(
        0, fmt::format("no nodes advertise `{}` (have any servers for this service called serve_rpc + "
                       "announce_capabilities?)",
                       tag)));
  }
  if (opts.skip_unhealthy) {
    std::erase_if(candidates, [&](uint64_t id) {
      auto entity = node->peer_entity_id(id);
      if (!entity || !node->routing->proximity) return false;
      ProximityNodeId pid{};
      std::copy(entity->bytes().begin(), entity->bytes().end(), pid.begin());
      auto pn = node->routing->proximity->get_node(pid);
      return pn && pn->health >= 2;
    });
    if (candidates.empty()) {
      return base::fail(RpcError::no_route(
          0, fmt::format("every node advertising `{}` is marked unhealthy by the local proximity graph", tag)));
    }
  }
  std::sort(candidates.begin(), candidates.end());
  if (opts.org_proof_intent) {
    const auto& provider = opts.org_proof_intent->provider;
    std::erase_if(candidates, [&](uint64_t id) {
      auto entity = node->peer_entity_id(id);
      return !entity || *entity != provider;
    });
    if (candidates.empty()) {
      return base::fail(RpcError::codec(
          CodecDirection::Encode,
          fmt::format("org admission: no advertising candidate for `{}` matches the proof's bound provider", tag)));
    }
  } else {
    const uint64_t first = candidates.front();
    auto verdicts = may_execute_batch(*node->folds->capability_fold, candidates, tag, node->node_id);
    std::vector<uint64_t> kept;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (i < verdicts.size() && verdicts[i]) kept.push_back(candidates[i]);
    }
    if (kept.empty()) return base::fail(RpcError::capability_denied(first, service));
    candidates = std::move(kept);
  }
  return node->select_target(candidates, opts.target_policy);
}

rt::Task<CallResult> ZuraNode::call_service(std::shared_ptr<ZuraNode> node, std::string service, base::Bytes body,
                                            CallOptions opts) {
  auto target = node->choose_service_provider(service, opts);
  if (!target) co_return base::fail(std::move(target.error()));
  auto r = co_await call(std::move(node), *target, std::move(service), std::move(body), std::move(opts));
  co_return r;
}

}  // namespace zav::zura
