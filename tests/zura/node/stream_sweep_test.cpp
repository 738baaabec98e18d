// The token sweep: subscriptions to token-protected channels whose
// retained chain is missing or has gone bad are revoked; everything else
// is left alone.
#include <gtest/gtest.h>

#include "node_fixture.h"
#include "zura/channel/auth_guard.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/subscriber_roster.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/token_cache.h"
#include "zura/identity/token_chain.h"
#include "zura/node/channels.h"
#include "zura/node/sessions.h"
#include "zura/node/stream_control.h"
#include "zura/node/subnets.h"
#include "test_util.h"

namespace zav::zura {
namespace {

using testing::eventually;
using testing::loopback_config;
using testing::NodeTest;

constexpr uint64_t kPeer = 0x77;

using testing::channel;

class TokenSweepTest : public NodeTest {
 protected:
  void SetUp() override {
    node_ = build();
    ASSERT_TRUE(node_);
    node_->channels->token_cache.store(std::make_shared<TokenCache>());
    registry_ = std::make_shared<ChannelConfigRegistry>();
    node_->set_channel_configs(registry_);
    node_->sessions->node_entities.insert_or_assign(kPeer, peer_.entity_id());
  }
  void add_channel(std::string_view name, bool require_token, bool with_root) {
    ChannelConfig c{ChannelId(channel(name))};
    c.require_token = require_token;
    if (with_root) c.token_roots = {root_.entity_id()};
    registry_->insert(c);
  }
  // Subscribes kPeer, with a chain good for `ttl` seconds when given.
  void subscribe(std::string_view name, std::optional<uint64_t> ttl) {
    const ChannelId id(channel(name));
    node_->channels->roster->add_with_mode(id, kPeer, std::nullopt);
    node_->channels->auth_guard->allow_channel(kPeer, id.name());
    if (!ttl) return;
    auto t = PermissionToken::try_issue_with_generation(root_, 0, peer_.entity_id(), kScopeSubscribe, id.hash(),
                                                        *ttl, 0);
    ASSERT_TRUE(t);
    node_->channels->retained_chains.insert_or_assign(
        std::pair{kPeer, id.hash()},
        RetainedChain{std::make_shared<const TokenChain>(TokenChain::single(*t)), true, id.hash()});
  }
  bool subscribed(std::string_view name) {
    const ChannelId id(channel(name));
    const bool roster = node_->channels->roster->is_subscribed(kPeer, id);
    const bool guard = node_->channels->auth_guard->is_authorized(kPeer, id);
    const bool chain = node_->channels->retained_chains.contains(std::pair{kPeer, id.hash()});
    EXPECT_EQ(roster, guard) << name;
    return roster && (guard || !chain);
  }
  void pass() { token_sweep_pass(*node_->channels, *node_->sessions); }

  std::shared_ptr<ZuraNode> node_;
  std::shared_ptr<ChannelConfigRegistry> registry_;
  EntityKeypair root_ = EntityKeypair::generate();
  EntityKeypair peer_ = EntityKeypair::generate();
};

TEST_F(TokenSweepTest, RevokesMissingAndExpiredChainsOnly) {
  base::ManualClock clock(std::chrono::seconds(1'700'000'000));
  base::ClockOverride use(clock);
  add_channel("open", false, false);
  add_channel("secure", false, true);
  add_channel("short", true, true);
  add_channel("bare", true, true);
  add_channel("rootless", true, false);
  subscribe("open", std::nullopt);
  subscribe("secure", 3600);
  subscribe("short", 60);
  subscribe("bare", std::nullopt);  // subscribed before the channel wanted tokens
  subscribe("rootless", 3600);

  pass();
  EXPECT_TRUE(subscribed("open")) << "not token-protected";
  EXPECT_TRUE(subscribed("secure"));
  EXPECT_TRUE(subscribed("short"));
  EXPECT_FALSE(subscribed("bare")) << "no retained chain";
  EXPECT_FALSE(subscribed("rootless")) << "no root admits any chain";
  EXPECT_FALSE(node_->channels->retained_chains.contains(std::pair{kPeer, ChannelId(channel("rootless")).hash()}));

  clock.advance(base::Duration::from_secs(120));
  pass();
  EXPECT_FALSE(subscribed("short")) << "expired";
  EXPECT_FALSE(node_->channels->retained_chains.contains(std::pair{kPeer, ChannelId(channel("short")).hash()}));
  EXPECT_TRUE(subscribed("secure"));
}

TEST_F(TokenSweepTest, LeavesUnknownEntitiesAndNodesWithoutRulesAlone) {
  add_channel("bare", true, true);
  subscribe("bare", std::nullopt);

  node_->sessions->node_entities.remove(kPeer);
  pass();
  EXPECT_TRUE(subscribed("bare")) << "the subscriber's entity is unknown";

  node_->sessions->node_entities.insert_or_assign(kPeer, peer_.entity_id());
  node_->channels->token_cache.store(nullptr);
  pass();
  EXPECT_TRUE(subscribed("bare")) << "no token cache";

  node_->channels->token_cache.store(std::make_shared<TokenCache>());
  node_->channels->channel_configs.store(nullptr);
  pass();
  EXPECT_TRUE(subscribed("bare")) << "no registry";
}

TEST_F(TokenSweepTest, TheLoopSweepsOnItsPeriod) {
  add_channel("bare", true, true);
  subscribe("bare", std::nullopt);
  auto cfg = loopback_config();
  cfg.token_sweep_interval = base::Duration::from_millis(20);
  auto n = build(cfg);
  ASSERT_TRUE(n);
  n->channels->token_cache.store(std::make_shared<TokenCache>());
  n->set_channel_configs(registry_);
  n->sessions->node_entities.insert_or_assign(kPeer, peer_.entity_id());
  const ChannelId id(channel("bare"));
  n->channels->roster->add_with_mode(id, kPeer, std::nullopt);
  start(n);
  EXPECT_TRUE(eventually([&] { return !n->channels->roster->is_subscribed(kPeer, id); }));
  shutdown(n);
}

TEST_F(TokenSweepTest, SwitchedOffSweepStillEndsOnShutdown) {
  auto cfg = loopback_config();
  cfg.token_sweep_interval = base::Duration::never();
  auto n = build(cfg);
  ASSERT_TRUE(n);
  start(n);
  shutdown(n);
}

TEST_F(TokenSweepTest, InstallingRulesAgainGivesAFreshGateway) {
  auto first_gateway = node_->subnets->subnet_gateway.load();
  auto second = std::make_shared<ChannelConfigRegistry>();
  node_->set_channel_configs(second);
  EXPECT_EQ(node_->channels->channel_configs.load(), second);
  auto gateway = node_->subnets->subnet_gateway.load();
  ASSERT_TRUE(gateway);
  EXPECT_NE(gateway, first_gateway);
}

}  // namespace
}  // namespace zav::zura
