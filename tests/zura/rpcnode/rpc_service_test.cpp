// Service-addressed unary calls: the caller names only the service and
// the node picks among the providers its capability index knows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "rpc_mesh_fixture.h"
#include "zura/capability/announcement.h"
#include "zura/capability/capability_set.h"
#include "zura/capability/proximity.h"
#include "zura/fold/capability_bridge.h"
#include "zura/node/announcements.h"
#include "zura/node/folds.h"
#include "zura/node/routing.h"

namespace zav::zura::rpcnodetest {
namespace {

class ServiceCallTest : public RpcMeshTest {
 protected:
  void SetUp() override {
    build_mesh(true, true);
    serve(b_, "echo", on_b_);
    serve(r_, "echo", on_r_);
    for (auto& p : {b_, r_}) heard(p, {});
  }

  // What A's index holds once it heard `from` announce "zrpc:echo".
  void heard(const std::shared_ptr<ZuraNode>& from, std::vector<uint64_t> allowed) {
    CapabilityAnnouncement ann;
    ann.node_id = from->node_id;
    ann.entity_id = from->keypair->entity_id();
    ann.version = from->announcements->announce_version->fetch_add(1) + 1;
    ann.timestamp_ns = base::current_timestamp();
    ann.ttl_secs = 300;
    ann.capabilities = CapabilitySet{}.add_tag("zrpc:echo");
    ann.allowed_nodes = std::move(allowed);
    ASSERT_TRUE(ann.sign(*from->keypair));
    ASSERT_TRUE(project_announcement(*a_->folds->capability_fold, ann, true, nullptr));
  }
  // A's proximity graph marks `node` with `health`, from a pingwave sent
  // `age_us` ago.
  void mark(const std::shared_ptr<ZuraNode>& node, uint8_t health, uint64_t age_us = 0) {
    Pingwave pw;
    ProximityNodeId id{};
    const auto& e = node->keypair->entity_id().bytes();
    std::copy(e.begin(), e.end(), id.begin());
    pw.origin = id;
    pw.sequence = ++pingwave_seq_;
    pw.hop_budget = 3;
    pw.timestamp_us = base::wall_now_us() - age_us;
    pw.health = health;
    (void)a_->routing->proximity->admit_pingwave_from(pw, id, node->socket->local_addr());
  }
  base::Result<RpcReply, RpcError> call_service(std::string service, CallOptions opts = {}) {
    return run(call_service_task(a_, std::move(service), bytes_of("echo:x"), std::move(opts)));
  }
  uint64_t low() const { return std::min(b_->node_id, r_->node_id); }

  std::shared_ptr<TestHandler> on_b_ = std::make_shared<TestHandler>();
  std::shared_ptr<TestHandler> on_r_ = std::make_shared<TestHandler>();
  uint64_t pingwave_seq_ = 0;
};

TEST_F(ServiceCallTest, RoundRobinWalksTheProvidersInIdOrder) {
  auto low_handler = low() == b_->node_id ? on_b_ : on_r_;
  ASSERT_TRUE(call_service("echo"));
  EXPECT_EQ(low_handler->invocations.load(), 1) << "the first pick is the smallest id";
  ASSERT_TRUE(call_service("echo"));
  EXPECT_EQ(on_b_->invocations.load(), 1);
  EXPECT_EQ(on_r_->invocations.load(), 1);
}

TEST_F(ServiceCallTest, RefusalsNameWhatWasMissing) {
  auto none = call_service("nobody");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "no route to target 0x0: no nodes advertise `zrpc:nobody` (have any servers for this service called "
            "serve_rpc + announce_capabilities?)");

  heard(b_, {0x77});
  heard(r_, {0x77});
  auto denied = call_service("echo");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(),
            fmt::format("capability denied: target {:#x} does not authorize zrpc:echo", low()));
  EXPECT_EQ(on_b_->invocations.load() + on_r_->invocations.load(), 0);
}

TEST_F(ServiceCallTest, UnhealthyProvidersAreSkippedUnlessTheCallerSaysOtherwise) {
  mark(b_, 2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call_service("echo"));
  EXPECT_EQ(on_b_->invocations.load(), 0);
  EXPECT_EQ(on_r_->invocations.load(), 3);

  CallOptions any;
  any.skip_unhealthy = false;
  any.target_policy = TargetPolicy::consistent_hash(0);
  for (int i = 0; i < 4 && on_b_->invocations.load() == 0; ++i) {
    any.target_policy = TargetPolicy::consistent_hash(static_cast<uint64_t>(i));
    ASSERT_TRUE(call_service("echo", any));
  }
  EXPECT_GT(on_b_->invocations.load(), 0) << "an unhealthy provider can still be chosen";

  mark(r_, 3);
  auto all = call_service("echo");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().to_string(),
            "no route to target 0x0: every node advertising `zrpc:echo` is marked unhealthy by the local proximity "
            "graph");
}

TEST_F(ServiceCallTest, LowestLatencyPrefersTheProviderWhosePingwaveWasFreshest) {
  mark(b_, 0, 50'000);
  mark(r_, 0, 1'000);
  CallOptions opts;
  opts.target_policy = TargetPolicy::lowest_latency();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(call_service("echo", opts));
  EXPECT_EQ(on_r_->invocations.load(), 2);
  EXPECT_EQ(on_b_->invocations.load(), 0);
}

}  // namespace
}  // namespace zav::zura::rpcnodetest
