// Membership and subprotocol frames between real nodes on loopback, directly
// and through a relaying node.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "send_fixture.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/channel/subscriber_roster.h"
#include "zura/node/extension_slots.h"
#include "zura/node/replication_dispatch.h"
#include "test_util.h"

namespace zav::zura {
namespace {

using testing::NodeTest;
using testing::accept_task;
using testing::config_at;
using testing::connect_task;

using testing::channel;

rt::Task<base::Result<uint64_t, bus::AdapterError>> connect_via_task(std::shared_ptr<ZuraNode> from,
                                                                     std::shared_ptr<ZuraNode> relay,
                                                                     std::shared_ptr<ZuraNode> to) {
  co_return co_await from->connect_via(relay->socket->local_addr(), to->noise_static.public_key, to->node_id);
}
rt::Task<bus::AdapterResult> request_task(std::shared_ptr<ZuraNode> n, uint64_t pub, ChannelName ch, bool sub) {
  co_return co_await n->send_membership_request(pub, std::move(ch), sub, std::nullopt, std::nullopt);
}
rt::Task<bus::AdapterResult> response_task(std::shared_ptr<ZuraNode> n, uint64_t to, replication::SyncResponse m) {
  co_return co_await n->send_sync_response(to, std::move(m));
}

// Keeps every replication message a node is handed.
class Collect final : public ReplicationInboundRouter {
 public:
  void try_route(uint64_t sender, std::span<const uint8_t> message) override {
    std::lock_guard lk(mu);
    got.emplace_back(sender, std::vector<uint8_t>(message.begin(), message.end()));
  }
  size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
  std::mutex mu;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> got;
};

class MembershipMeshTest : public NodeTest {
 protected:
  // A direct session between two nodes that have not started.
  void link(const std::shared_ptr<ZuraNode>& a, const std::shared_ptr<ZuraNode>& b) {
    connect_pair(a, b);
  }
};

TEST_F(MembershipMeshTest, SubscribeAndUnsubscribeBetweenTwoNodes) {
  auto a = build();
  auto b = build(config_at(2));
  ASSERT_TRUE(a && b);
  link(a, b);
  start(a);
  start(b);
  auto reg = std::make_shared<ChannelConfigRegistry>();
  reg->insert(ChannelConfig{ChannelId(channel("news"))});
  b->channels->channel_configs.store(reg);

  ASSERT_TRUE(run(request_task(a, b->node_id, channel("news"), true)));
  EXPECT_TRUE(b->channels->roster->is_subscribed(a->node_id, ChannelId(channel("news"))));
  auto refused = run(request_task(a, b->node_id, channel("gossip"), true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "connection error: membership request rejected: Some(UnknownChannel)");
  ASSERT_TRUE(run(request_task(a, b->node_id, channel("news"), false)));
  EXPECT_FALSE(b->channels->roster->is_subscribed(a->node_id, ChannelId(channel("news"))));
  shutdown(a);
  shutdown(b);
}

// Both ends of a relayed session know only the relay's address; their
// frames reach each other only inside the routed header.
TEST_F(MembershipMeshTest, FramesCrossARelayBothWays) {
  auto a = build();
  auto r = build(config_at(2));
  auto b = build(config_at(3));
  ASSERT_TRUE(a && r && b);
  link(a, r);
  link(r, b);
  for (const auto& n : {a, r, b}) start(n);
  auto via = run(connect_via_task(a, r, b));
  ASSERT_TRUE(via) << via.error().to_string();

  ASSERT_TRUE(run(request_task(a, b->node_id, channel("news"), true)));
  EXPECT_TRUE(b->channels->roster->is_subscribed(a->node_id, ChannelId(channel("news"))));
  ASSERT_TRUE(run(request_task(b, a->node_id, channel("back"), true)));
  EXPECT_TRUE(a->channels->roster->is_subscribed(b->node_id, ChannelId(channel("back"))));

  // The largest frame a packet holds: one event of 8104 bytes.
  auto sink = std::make_shared<Collect>();
  b->set_replication_inbound_router(sink);
  replication::SyncResponse big;
  big.events.push_back(replication::SyncEvent{1, base::Bytes(std::vector<uint8_t>(8104 - 63 - 12, 0x5A))});
  ASSERT_EQ(replication::encode(big).size(), 8104u);
  ASSERT_TRUE(run(response_task(a, b->node_id, big)));
  ASSERT_TRUE(testing::eventually([&] { return sink->count() == 1; }));
  EXPECT_EQ(sink->got[0].first, a->node_id);
  EXPECT_EQ(sink->got[0].second, replication::encode(big));
  for (const auto& n : {a, r, b}) shutdown(n);
}

}  // namespace
}  // namespace zav::zura
