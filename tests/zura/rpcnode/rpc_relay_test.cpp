// A unary call to a provider reached only through a relay, answered by
// each of the three ways a response finds its caller: the destination the
// authenticated request left, the origin map, and the reply channel's
// subscribers.
#include <gtest/gtest.h>

#include "rpc_mesh_fixture.h"

namespace zav::zura::rpcnodetest {
namespace {

class RelayTest : public RpcMeshTest {
 protected:
  void SetUp() override {
    build_mesh(false, true);
    auto relayed = run(connect_via_task(a_, r_, b_));
    ASSERT_TRUE(relayed) << relayed.error().to_string();
    ASSERT_TRUE(eventually([&] { return b_->sessions->peers.contains(a_->node_id); }));
    bind_all_entities();
  }
  static rt::Task<base::Result<uint64_t, bus::AdapterError>> connect_via_task(std::shared_ptr<ZuraNode> from,
                                                                             std::shared_ptr<ZuraNode> relay,
                                                                             std::shared_ptr<ZuraNode> to) {
    auto r = co_await from->connect_via(relay->socket->local_addr(), to->noise_static.public_key, to->node_id);
    co_return r;
  }
};

TEST_F(RelayTest, ARelayedCallIsAnsweredByEachRouteBack) {
  auto handler = std::make_shared<TestHandler>();
  serve(b_, "echo", handler);
  ASSERT_TRUE(call(a_, b_->node_id, "echo", "echo:subscribe")) << "subscribes while B knows A";
  const EntityId a_entity = a_->keypair->entity_id();
  struct Row {
    const char* what;
    bool forget_entity;  // no destination is cached for A's requests
    bool forget_origin;  // and the origin map does not name A either
  };
  const std::vector<Row> rows = {
      {"cached destination", false, false},
      {"origin map", true, false},
      {"reply-channel subscribers", true, true},
  };
  for (const auto& row : rows) {
    if (row.forget_entity) (void)b_->sessions->node_entities.remove(a_->node_id);
    if (row.forget_origin) (void)b_->sessions->origin_to_node.remove(a_entity.origin_hash());
    auto r = call(a_, b_->node_id, "echo", std::string("echo:") + row.what);
    ASSERT_TRUE(r) << row.what << ": " << r.error().to_string();
    EXPECT_EQ(text_of(r->body), row.what);
  }
  EXPECT_EQ(a_->rpc->rpc_pending->size(), 0u);
  EXPECT_EQ(r_->rpc->rpc_inbound.size(), 0u) << "the relay serves nothing and subscribes nothing";
}

// A restricted (protected) service answers only the authenticated sender:
// its refusal still reaches a relayed caller.
TEST_F(RelayTest, AProtectedServiceAnswersARelayedCallerDirectly) {
  serve(b_, "vault", std::make_shared<TestHandler>(), AdmissionForm::protected_form(AdmissionMode::SameOrg, nullptr));
  auto r = call(a_, b_->node_id, "vault", "echo:x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 9);
}

}  // namespace
}  // namespace zav::zura::rpcnodetest
