// Loopback nodes for the node's RPC road: caller A on 127.0.0.1, provider
// B on 127.0.0.2, relay R on 127.0.0.3, and a unary handler whose request
// body says what to do. Every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rt/time.h"
#include "zura/node/node_fixture.h"
#include "zura/node/sessions.h"
#include "zura/node/rpc_node.h"
#include "zura/node/zura_node.h"
#include "zura/rpc/client_pending.h"
#include "zura/rpc/rpc_metrics.h"
#include "zura/transport/cancel_registry.h"

namespace zav::zura::rpcnodetest {

using testing::eventually;

inline base::Bytes bytes_of(std::string_view s) { return base::Bytes(std::string(s)); }
inline std::string text_of(const base::Bytes& b) { return std::string(b.as_string_view()); }

// Body "echo:<x>" answers <x>; "wait" parks until the call is cancelled
// and then answers "woke"; "fail" fails with "boom"; "app" answers
// application status 0x1234 with the bytes ff fe fd.
class TestHandler final : public RpcHandler {
 public:
  rt::Task<RpcHandlerResult> call(RpcContext ctx) override {
    invocations.fetch_add(1);
    const std::string body = text_of(ctx.request.body);
    {
      std::lock_guard lk(mu_);
      last_headers_ = ctx.request.headers;
      last_deadline_ns_ = ctx.request.deadline_ns;
      last_flags_ = ctx.request.flags;
    }
    last_call_id.store(ctx.call_id);
    if (body == "wait") {
      waiting.fetch_add(1);
      co_await ctx.cancellation.cancelled();
      observed_cancel.fetch_add(1);
      RpcResponsePayload r;
      r.body = bytes_of("woke");
      co_return r;
    }
    if (body == "fail") co_return base::fail(RpcHandlerError::internal("boom"));
    if (body == "app") {
      co_return base::fail(RpcHandlerError::application(0x1234, base::Bytes(std::vector<uint8_t>{0xff, 0xfe, 0xfd})));
    }
    RpcResponsePayload r;
    r.body = body.starts_with("echo:") ? bytes_of(body.substr(5)) : ctx.request.body;
    r.headers.push_back(RpcHeader::text("x-served", "1"));
    co_return r;
  }

  RpcHeaders last_headers() {
    std::lock_guard lk(mu_);
    return last_headers_;
  }
  uint64_t last_deadline_ns() {
    std::lock_guard lk(mu_);
    return last_deadline_ns_;
  }
  uint16_t last_flags() {
    std::lock_guard lk(mu_);
    return last_flags_;
  }

  std::atomic<int> invocations{0};
  std::atomic<int> waiting{0};
  std::atomic<int> observed_cancel{0};
  std::atomic<uint64_t> last_call_id{0};

 private:
  std::mutex mu_;
  RpcHeaders last_headers_;
  uint64_t last_deadline_ns_ = 0;
  uint16_t last_flags_ = 0;
};

// Every event the node's observer sees.
class RecordingObserver final : public RpcObserver {
 public:
  void on_call(RpcCallEvent e) override {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<RpcCallEvent> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<RpcCallEvent> events_;
};

inline rt::Task<base::Result<RpcReply, RpcError>> call_task(std::shared_ptr<ZuraNode> node, uint64_t target,
                                                            std::string service, base::Bytes body, CallOptions opts) {
  auto r = co_await ZuraNode::call(std::move(node), target, std::move(service), std::move(body), std::move(opts));
  co_return r;
}
inline rt::Task<base::Result<RpcReply, RpcError>> call_service_task(std::shared_ptr<ZuraNode> node,
                                                                    std::string service, base::Bytes body,
                                                                    CallOptions opts) {
  auto r = co_await ZuraNode::call_service(std::move(node), std::move(service), std::move(body), std::move(opts));
  co_return r;
}
inline rt::Task<base::Result<ServeHandle, ServeError>> serve_task(std::shared_ptr<ZuraNode> node, std::string service,
                                                                  std::shared_ptr<RpcHandler> handler,
                                                                  AdmissionForm form) {
  co_return ZuraNode::serve_rpc_unary_impl(node, std::move(service), std::move(handler), std::move(form));
}

class RpcMeshTest : public testing::NodeTest {
 protected:
  static ZuraNodeConfig config_on(uint8_t last) {
    auto c = testing::config_at(last);
    c.handshake_timeout = base::Duration::from_secs(2);
    return c;
  }

  // A and B with a direct session; R built and linked only when `relay`.
  // Each node knows the others' entities unless `bind` is false.
  void build_mesh(bool direct = true, bool relay = false, bool bind = true) {
    a_ = build(config_on(1));
    b_ = build(config_on(2));
    ASSERT_TRUE(a_ && b_);
    if (relay) {
      r_ = build(config_on(3));
      ASSERT_TRUE(r_);
      connect_pair(a_, r_);
      connect_pair(b_, r_);
    }
    if (direct) connect_pair(a_, b_);
    for (auto& n : nodes()) start(n);
    if (bind) bind_all_entities();
  }
  // What a signed announcement received from `peer` leaves on `at`: the
  // peer's entity bound to its node id and origin. (Announcements are not
  // exchanged on connect yet.)
  static void bind_entity(const std::shared_ptr<ZuraNode>& at, const std::shared_ptr<ZuraNode>& peer) {
    const EntityId e = peer->keypair->entity_id();
    at->sessions->node_entities.insert_or_assign(peer->node_id, e);
    at->sessions->origin_to_node.insert_or_assign(e.origin_hash(), peer->node_id);
  }
  void bind_all_entities() {
    for (auto& x : nodes()) {
      for (auto& y : nodes()) {
        if (x != y) bind_entity(x, y);
      }
    }
  }
  void TearDown() override {
    handles_.clear();
    for (auto& n : nodes()) shutdown(n);
  }
  std::vector<std::shared_ptr<ZuraNode>> nodes() const {
    std::vector<std::shared_ptr<ZuraNode>> out;
    for (auto& n : {a_, b_, r_}) {
      if (n) out.push_back(n);
    }
    return out;
  }

  // Serves `service` on `node` with `handler`; the handle lives until the
  // test ends (or `handles_` is cleared).
  void serve(const std::shared_ptr<ZuraNode>& node, const std::string& service,
             std::shared_ptr<RpcHandler> handler, AdmissionForm form = AdmissionForm::public_form()) {
    auto h = run(serve_task(node, service, std::move(handler), std::move(form)));
    ASSERT_TRUE(h) << h.error().to_string();
    handles_.push_back(std::make_unique<ServeHandle>(std::move(*h)));
  }
  base::Result<RpcReply, RpcError> call(const std::shared_ptr<ZuraNode>& from, uint64_t target,
                                        const std::string& service, std::string_view body, CallOptions opts = {}) {
    return run(call_task(from, target, service, bytes_of(body), std::move(opts)));
  }

  static std::shared_ptr<ServiceMetricsAtomic> metrics(const std::shared_ptr<ZuraNode>& n, const std::string& s) {
    return n->rpc->rpc_metrics->for_service(s);
  }

  std::shared_ptr<ZuraNode> a_, b_, r_;
  std::vector<std::unique_ptr<ServeHandle>> handles_;
};

}  // namespace zav::zura::rpcnodetest
