// The served-service registry, the RPC inbound table, the self-index and
// the route cache of one node.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zura/node/node_fixture.h"
#include "zura/node/announcements.h"
#include "zura/node/rpc_node.h"
#include "zura/node/sessions.h"
#include "zura/node/zura_node.h"

namespace zav::zura {
namespace {

TEST(LocalServiceRegistryTest, ScopeChangesMoveTheEpochOnlyWhenAServiceLeavesAnAnnouncedScope) {
  LocalServiceRegistry reg;
  struct Step {
    const char* what;
    std::function<void()> op;
    uint64_t epoch;
    uint64_t changes;
  };
  const std::vector<Step> steps = {
      {"new public entry", [&] { reg.insert("svc", 1, LocalServiceScope::Public); }, 0, 1},
      {"same scope, new id", [&] { reg.insert("svc", 2, LocalServiceScope::Public); }, 0, 1},
      {"public to owner-scoped", [&] { reg.insert("svc", 3, LocalServiceScope::OwnerScoped); }, 1, 2},
      {"owner-scoped to granted", [&] { reg.insert("svc", 4, LocalServiceScope::Granted); }, 2, 3},
      {"back to public", [&] { reg.insert("svc", 5, LocalServiceScope::Public); }, 2, 4},
      {"stale id removes nothing", [&] { reg.remove_if("svc", 4); }, 2, 4},
      {"owner's id removes", [&] { reg.remove_if("svc", 5); }, 3, 5},
      {"absent name removes nothing", [&] { reg.remove_if("svc", 5); }, 3, 5},
  };
  for (const auto& s : steps) {
    s.op();
    EXPECT_EQ(reg.retraction_epoch(), s.epoch) << s.what;
    EXPECT_EQ(reg.change_count(), s.changes) << s.what;
  }
  EXPECT_EQ(reg.size(), 0u);
}

TEST(LocalServiceRegistryTest, SnapshotsAndPrivacyFollowTheScope) {
  LocalServiceRegistry reg;
  reg.insert("pub", 1, LocalServiceScope::Public);
  reg.insert("own", 2, LocalServiceScope::OwnerScoped);
  reg.insert("grant", 3, LocalServiceScope::Granted);
  EXPECT_EQ(reg.public_snapshot(), std::vector<std::string>{"pub"});
  EXPECT_EQ(reg.owner_scoped_snapshot(), std::vector<std::string>{"own"});
  EXPECT_EQ(reg.granted_snapshot(), std::vector<std::string>{"grant"});
  EXPECT_FALSE(reg.is_private("pub"));
  EXPECT_TRUE(reg.is_private("own"));
  EXPECT_TRUE(reg.is_private("grant"));
  EXPECT_FALSE(reg.is_private("unknown"));
}

class RpcNodeTablesTest : public testing::NodeTest {};

std::shared_ptr<const RpcInboundHandler> counting(std::shared_ptr<std::atomic<int>> n) {
  return std::make_shared<const RpcInboundHandler>([n](const RpcInboundEvent&) { n->fetch_add(1); });
}

TEST_F(RpcNodeTablesTest, InboundRegistrationsAreUniquePerFullHashAndShareTheirShortKey) {
  auto node = build();
  ASSERT_TRUE(node);
  auto calls = std::make_shared<std::atomic<int>>(0);
  const uint64_t a = 0x1111'2222'3333'0007, b = 0x4444'5555'6666'0007;  // same low 16 bits

  auto ida = node->register_rpc_inbound(a, counting(calls));
  ASSERT_TRUE(ida);
  EXPECT_FALSE(node->register_rpc_inbound(a, counting(calls))) << "second callback for one channel";
  auto idb = node->register_rpc_inbound(b, counting(calls));
  ASSERT_TRUE(idb);
  EXPECT_GT(*idb, *ida);
  EXPECT_EQ(node->rpc->rpc_inbound.get(0x0007)->size(), 2u);

  EXPECT_FALSE(node->unregister_rpc_inbound(a, *idb)) << "right hash, wrong id";
  EXPECT_TRUE(node->unregister_rpc_inbound(a, *ida));
  auto left = node->rpc->rpc_inbound.get(0x0007);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].channel_hash, b);
  EXPECT_TRUE(node->unregister_rpc_inbound(b, *idb));
  EXPECT_FALSE(node->rpc->rpc_inbound.contains(0x0007)) << "the last registration takes the key";
}

TEST_F(RpcNodeTablesTest, SelfIndexListsEveryServedServiceWhateverItsScope) {
  auto node = build();
  ASSERT_TRUE(node);
  const uint64_t trigger = node->announcements->change_signal->get();
  node->rpc->local_services->insert("echo", 1, LocalServiceScope::Public);
  node->rpc->local_services->insert("secret", 2, LocalServiceScope::OwnerScoped);
  EXPECT_EQ(node->announcements->change_signal->get(), trigger + 2) << "each change steps the node's signal";
  node->index_self_with_local_services();
  EXPECT_EQ(node->find_service_nodes("echo"), std::vector<uint64_t>{node->node_id});
  EXPECT_EQ(node->find_service_nodes("secret"), std::vector<uint64_t>{node->node_id});
  EXPECT_TRUE(node->find_service_nodes("other").empty());
}

TEST_F(RpcNodeTablesTest, RoutesAreCachedPerServiceAndRefuseNamesThatFormNoChannel) {
  auto node = build();
  ASSERT_TRUE(node);
  auto r1 = node->rpc_route_or_no_route(7, "echo");
  auto r2 = node->rpc_route_or_no_route(9, "echo");
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->get(), r2->get());
  EXPECT_EQ((*r1)->request_channel.as_str(), "echo.requests");
  EXPECT_EQ((*r1)->reply_channel.as_str(), fmt::format("echo.replies.{:016x}", node->identity_origin_hash()));
  EXPECT_EQ((*r1)->request_stream_id, (*r1)->request_hash | (uint64_t{1} << 48));

  struct Bad {
    std::string service;
    std::string reason_prefix;
  };
  const std::vector<Bad> bad = {
      {"Echo", "invalid service name: "},
      {std::string(240, 'a'), "invalid reply channel name: "},
  };
  for (const auto& b : bad) {
    auto r = node->rpc_route_or_no_route(0x2a, b.service);
    ASSERT_FALSE(r) << b.service;
    EXPECT_EQ(r.error().kind, RpcErrorKind::NoRoute);
    EXPECT_EQ(r.error().target, 0x2au);
    EXPECT_EQ(r.error().message.rfind(b.reason_prefix, 0), 0u) << r.error().message;
  }
  EXPECT_TRUE(node->rpc_route_or_no_route(0, std::string(230, 'a')));
  EXPECT_EQ(node->rpc->rpc_routes.size(), 2u) << "refused names cache nothing";

  for (int i = 0; i < 300; ++i) ASSERT_TRUE(node->rpc_route_or_no_route(0, fmt::format("s{}", i)));
  EXPECT_EQ(node->rpc->rpc_routes.size(), 256u);
  auto past_cap = node->rpc_route_or_no_route(0, "s299");
  ASSERT_TRUE(past_cap);
  EXPECT_EQ((*past_cap)->request_channel.as_str(), "s299.requests");
}

TEST_F(RpcNodeTablesTest, TargetPoliciesPickAsDocumented) {
  auto node = build();
  ASSERT_TRUE(node);
  const std::vector<uint64_t> c = {10, 20, 30};
  std::vector<uint64_t> rr;
  for (int i = 0; i < 4; ++i) rr.push_back(node->select_target(c, TargetPolicy::round_robin()));
  EXPECT_EQ(rr, (std::vector<uint64_t>{10, 20, 30, 10}));
  const uint64_t h = node->select_target(c, TargetPolicy::consistent_hash(77));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(node->select_target(c, TargetPolicy::consistent_hash(77)), h);
  EXPECT_EQ(node->select_target(c, TargetPolicy::lowest_latency()), 10u) << "nothing known: the first";
  EXPECT_EQ(node->select_target({}, TargetPolicy::random()), 0u);
}

TEST(PublicOwnedProviderTest, RowsSortByTheirFirstIdentityAsUnsignedBytesOncePerKey) {
  auto row = [](uint8_t first, uint8_t last, uint8_t other) {
    PublicOwnedProvider p;
    p.key[0] = first;
    p.key[31] = last;
    p.other[0] = other;
    return p;
  };
  std::vector<PublicOwnedProvider> rows = {row(0x80, 0, 1), row(0x01, 9, 2), row(0x01, 2, 3), row(0x80, 0, 4)};
  sort_public_owned_providers(rows);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].key[31], 2);
  EXPECT_EQ(rows[1].key[31], 9);
  EXPECT_EQ(rows[2].key[0], 0x80) << "0x80 sorts above 0x01: bytes are unsigned";
}

TEST_F(RpcNodeTablesTest, DirectCallerNeedsABoundEntityWithTheClaimedOrigin) {
  auto node = build();
  ASSERT_TRUE(node);
  auto other = EntityKeypair::generate();
  node->sessions->node_entities.insert_or_assign(5, other.entity_id());
  EXPECT_EQ(node->resolve_direct_caller(0, 1).error(), DirectCallerError::UnknownPeer);
  EXPECT_EQ(node->resolve_direct_caller(6, other.entity_id().origin_hash()).error(), DirectCallerError::UnknownPeer);
  EXPECT_EQ(node->resolve_direct_caller(5, 1).error(), DirectCallerError::OriginMismatch);
  auto ok = node->resolve_direct_caller(5, other.entity_id().origin_hash());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, other.entity_id());
}

}  // namespace
}  // namespace zav::zura
