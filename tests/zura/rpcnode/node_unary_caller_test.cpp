// The node as the aggregator clients' unary caller, between loopback nodes:
// replies, deadlines (the latest instant sends none), refusals, and the
// fold-query client's cache under concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/compact_writer.h"
#include "rpc_mesh_fixture.h"
#include "zura/fold/fold_query_client.h"
#include "zura/fold/registry_client.h"
#include "zura/node/node_unary_caller.h"

namespace zav::zura::rpcnodetest {
namespace {

// Answers every fold query with one summary whose generation is the
// answer's number, so a cached answer shows as an older generation.
class FoldAnswers final : public RpcHandler {
 public:
  rt::Task<RpcHandlerResult> call(RpcContext ctx) override {
    const uint64_t n = calls.fetch_add(1) + 1;
    std::vector<uint8_t> out;
    base::compact::Writer w(out);
    w.enum_index(0);
    w.usize(1);
    w.u32(0);
    w.u16(static_cast<uint16_t>(ctx.request.body.span()[0]));
    w.u64(n);
    w.usize(0);
    RpcResponsePayload r;
    r.body = base::Bytes::copy_from(out);
    co_return r;
  }
  std::atomic<uint64_t> calls{0};
};

rt::Task<base::Result<std::vector<uint8_t>, RpcError>> via(std::shared_ptr<UnaryCaller> caller, uint64_t target,
                                                           std::string service, std::string body,
                                                           base::MonoTime deadline) {
  co_return co_await caller->call(target, std::move(service), std::vector<uint8_t>(body.begin(), body.end()),
                                  deadline);
}

class NodeUnaryCallerTest : public RpcMeshTest {};

TEST_F(NodeUnaryCallerTest, CallsAnswerAndTheLatestInstantSendsNoDeadline) {
  build_mesh();
  auto handler = std::make_shared<TestHandler>();
  serve(b_, "echo", handler);
  auto caller = std::make_shared<NodeUnaryCaller>(a_);

  auto r = run(via(caller, b_->node_id, "echo", "echo:hi", base::MonoTime::max()));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(std::string(r->begin(), r->end()), "hi");
  EXPECT_EQ(handler->last_deadline_ns(), 0u);

  const auto far = base::deadline_after(base::mono_now(), base::Duration::from_secs(30));
  r = run(via(caller, b_->node_id, "echo", "echo:x", far));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_NE(handler->last_deadline_ns(), 0u);

  const auto near = base::deadline_after(base::mono_now(), base::Duration::from_millis(50));
  r = run(via(caller, b_->node_id, "echo", "gate", near));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcErrorKind::Timeout);
  handler->gate->notify_waiters();

  r = run(via(caller, 0x3039, "echo", "echo:x", base::MonoTime::max()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcErrorKind::NoRoute);
}

TEST_F(NodeUnaryCallerTest, ConcurrentFoldQueriesShareOneCache) {
  build_mesh();
  auto answers = std::make_shared<FoldAnswers>();
  serve(b_, std::string(kFoldQueryService), answers);
  FoldQueryClient client(std::make_shared<NodeUnaryCaller>(a_));
  client.set_deadline(base::Duration::from_millis(UINT64_MAX));

  // Eight callers on the runtime at once, each asking for two kinds.
  std::vector<rt::TaskHandle<FoldQueryClient::Outcome>> pending;
  for (int i = 0; i < 8; ++i) {
    pending.push_back(rt::spawn(rt_, client.query_latest(b_->node_id, static_cast<uint16_t>(i % 2))));
  }
  for (auto& p : pending) {
    auto r = p.wait();
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << (*r).error().to_string();
    ASSERT_EQ((*r)->size(), 1u);
  }
  const uint64_t sent = answers->calls.load();
  EXPECT_GE(sent, 2u);
  EXPECT_LE(sent, 8u);
  // Now every kind is cached: no further call.
  for (uint16_t kind : {0, 1}) {
    auto r = run(client.query_latest(b_->node_id, kind));
    ASSERT_TRUE(r);
  }
  EXPECT_EQ(answers->calls.load(), sent);
}

}  // namespace
}  // namespace zav::zura::rpcnodetest
