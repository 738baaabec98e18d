// Who receives a publication: subnet visibility, the guard, and the
// subscriber's retained token chain, with revocation when the chain no
// longer holds. Subscribers without peer entries make every admitted
// recipient show up as one failed send of a Collect report, so a report
// names exactly the recipients the filter kept.

#include <gtest/gtest.h>

#include <algorithm>

#include "publish_fixture.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/revocation_registry.h"
#include "zura/identity/token_cache.h"
#include "zura/identity/token_chain.h"

namespace zav::zura::testing {

std::shared_ptr<SubnetGateway> make_publish_gateway(SubnetId own, std::shared_ptr<const ChannelConfigRegistry> reg,
                                                    uint64_t channel_hash, std::optional<std::vector<SubnetId>> targets);
uint64_t gateway_allowed(const SubnetGateway& gw);
uint64_t gateway_denied(const SubnetGateway& gw);

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;  // subnet unknown

struct VisibilityRow {
  const char* what;
  ChannelVisibility visibility;
  uint32_t local;
  uint32_t peer;  // kNone: unknown
  std::vector<uint32_t> targets;
  bool gateway;
  bool admitted;
};

class FilterTest : public PublishTest {
 protected:
  std::vector<uint64_t> kept(std::string_view name) {
    auto r = publish(config(OnFailure::Collect, name));
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<uint64_t> out;
    if (!r) return out;
    for (auto& [n, e] : r->errors) out.push_back(n);
    EXPECT_EQ(r->attempted, out.size());
    return out;
  }
};

TEST_F(FilterTest, VisibilityAdmitsBySubnetAsTheTableSays) {
  const std::vector<VisibilityRow> rows = {
      {"global, any subnet", ChannelVisibility::Global, 0x01020000, 0x09000000, {}, false, true},
      {"subnet-local, root node, unknown peer", ChannelVisibility::SubnetLocal, 0, kNone, {}, false, true},
      {"subnet-local, root node, peer in 1.2", ChannelVisibility::SubnetLocal, 0, 0x01020000, {}, false, false},
      {"subnet-local, same subnet", ChannelVisibility::SubnetLocal, 0x01020000, 0x01020000, {}, false, true},
      {"subnet-local, unknown peer off root", ChannelVisibility::SubnetLocal, 0x01020000, kNone, {}, false, false},
      {"parent-visible 1.2.3, peer 1.2", ChannelVisibility::ParentVisible, 0x01020300, 0x01020000, {}, false, true},
      {"parent-visible 1.2.3, peer 1.2.3", ChannelVisibility::ParentVisible, 0x01020300, 0x01020300, {}, false, true},
      {"parent-visible 1.2.3, peer 1.2.3.4", ChannelVisibility::ParentVisible, 0x01020300, 0x01020304, {}, false,
       false},
      {"parent-visible 1.2.3, peer 2", ChannelVisibility::ParentVisible, 0x01020300, 0x02000000, {}, false, false},
      {"parent-visible 1.2.3, peer 0", ChannelVisibility::ParentVisible, 0x01020300, 0, {}, false, true},
      {"parent-visible 1.2.3, unknown peer", ChannelVisibility::ParentVisible, 0x01020300, kNone, {}, false, false},
      {"parent-visible, root node, unknown peer", ChannelVisibility::ParentVisible, 0, kNone, {}, false, true},
      {"exported to 1.5, peer 1.5.7", ChannelVisibility::Exported, 0x01000000, 0x01050700, {0x01050000}, true, true},
      {"exported to 1.5, peer 1.6", ChannelVisibility::Exported, 0x01000000, 0x01060000, {0x01050000}, true, false},
      {"exported to 1.5, unknown peer", ChannelVisibility::Exported, 0x01000000, kNone, {0x01050000}, true, false},
      {"exported to 0, peer 3.4", ChannelVisibility::Exported, 0x01000000, 0x03040000, {0}, true, true},
      {"exported, no targets, own subnet", ChannelVisibility::Exported, 0x01000000, 0x01000000, {}, true, false},
      {"exported, no gateway, own subnet", ChannelVisibility::Exported, 0x01000000, 0x01000000, {}, false, false},
  };
  auto reg = registry();
  uint64_t peer = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = "vis" + std::to_string(peer);
    ChannelConfig cfg{chan(name)};
    cfg.visibility = row.visibility;
    reg->insert(cfg);
    node_->subnets->subnet = SubnetId(row.local);
    if (row.peer != kNone) node_->subnets->peer_subnets.insert_or_assign(peer, SubnetId(row.peer));
    std::shared_ptr<SubnetGateway> gw;
    if (row.gateway) {
      std::optional<std::vector<SubnetId>> t;
      if (!row.targets.empty()) {
        t.emplace();
        for (uint32_t x : row.targets) t->emplace_back(x);
      }
      gw = make_publish_gateway(SubnetId(row.local), reg, chan(name).hash(), std::move(t));
    }
    node_->subnets->subnet_gateway.store(gw);
    subscribe(peer, name);
    EXPECT_EQ(kept(name), row.admitted ? std::vector<uint64_t>{peer} : std::vector<uint64_t>{});
    // Visibility never unsubscribes.
    EXPECT_TRUE(node_->channels->roster->is_subscribed(peer, chan(name)));
    ++peer;
  }
}

TEST_F(FilterTest, AGatewayCountsEveryVisibilityDecisionGlobalOnesIncluded) {
  auto reg = registry();
  auto gw = make_publish_gateway(SubnetId(0x01020300), reg, 0, std::nullopt);
  node_->subnets->subnet = SubnetId(0x01020300);
  node_->subnets->subnet_gateway.store(gw);
  subscribe(1);
  subscribe(2);
  EXPECT_EQ(kept("news").size(), 2u);
  EXPECT_EQ(gateway_allowed(*gw), 2u);
  EXPECT_EQ(gateway_denied(*gw), 0u);

  ChannelConfig pv{chan("pv")};
  pv.visibility = ChannelVisibility::ParentVisible;
  reg->insert(pv);
  node_->subnets->peer_subnets.insert_or_assign(3, SubnetId(0x02000000));
  subscribe(3, "pv");
  EXPECT_TRUE(kept("pv").empty());
  EXPECT_EQ(gateway_denied(*gw), 1u);
}

TEST_F(FilterTest, AGuardRefusalDropsTheRecipientButKeepsItSubscribed) {
  subscribe(1);
  subscribe(2);
  node_->channels->auth_guard->revoke_channel(1, channel_named("news"));
  EXPECT_EQ(kept("news"), std::vector<uint64_t>{2});
  EXPECT_TRUE(node_->channels->roster->is_subscribed(1, chan()));
  node_->channels->auth_guard->allow_channel(1, channel_named("news"));
  EXPECT_EQ(kept("news").size(), 2u);
}

class TokenFilterTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    cache_ = std::make_shared<TokenCache>();
    node_->channels->token_cache.store(cache_);
    auto reg = registry();
    ChannelConfig cfg{chan("secure")};
    cfg.token_roots = {root_.entity_id()};
    reg->insert(cfg);
    // The publisher's own right: a token straight from the root.
    auto own = PermissionToken::try_issue_with_generation(root_, 0, node_->keypair->entity_id(), kScopePublish,
                                                          hash(), 3600, 0);
    ASSERT_TRUE(own);
    ASSERT_TRUE(cache_->insert(*own));
  }
  uint64_t hash() const { return chan("secure").hash(); }
  std::shared_ptr<const TokenChain> chain_for(const EntityKeypair& who) const {
    auto t = PermissionToken::try_issue_with_generation(root_, 0, who.entity_id(), kScopeSubscribe, hash(), 3600, 0);
    EXPECT_TRUE(t);
    return std::make_shared<const TokenChain>(TokenChain::single(*t));
  }
  // A subscriber as the membership handling leaves one that presented
  // `chain`.
  void subscribe_with(uint64_t peer, const EntityKeypair& who, std::shared_ptr<const TokenChain> chain) {
    node_->sessions->node_entities.insert_or_assign(peer, who.entity_id());
    if (chain) node_->channels->retained_chains.insert_or_assign({peer, hash()}, RetainedChain{chain, false, hash()});
    subscribe(peer, "secure");
  }
  void expect_revoked(uint64_t peer) {
    EXPECT_FALSE(node_->channels->roster->is_subscribed(peer, chan("secure")));
    EXPECT_FALSE(node_->channels->auth_guard->is_authorized(peer, chan("secure")));
    EXPECT_FALSE(node_->channels->retained_chains.contains(std::pair<uint64_t, uint64_t>{peer, hash()}));
  }

  EntityKeypair root_ = EntityKeypair::generate();
  std::shared_ptr<TokenCache> cache_;
};

TEST_F(TokenFilterTest, AValidChainIsVerifiedOnceAndARevokedIssuerStillFailsLater) {
  auto sub = EntityKeypair::generate();
  subscribe_with(1, sub, chain_for(sub));
  EXPECT_EQ(kept("secure"), std::vector<uint64_t>{1});
  auto r = node_->channels->retained_chains.get(std::pair<uint64_t, uint64_t>{1, hash()});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->verified);
  EXPECT_EQ(kept("secure"), std::vector<uint64_t>{1});

  // The floor is checked on every publication, signatures or not. The
  // publisher's own token falls with it, so it gets a fresh one first.
  cache_->revocations()->revoke_below(root_.entity_id(), 1);
  auto own = PermissionToken::try_issue_with_generation(root_, 1, node_->keypair->entity_id(), kScopePublish, hash(),
                                                        3600, 0);
  ASSERT_TRUE(own);
  ASSERT_TRUE(cache_->insert(*own));
  EXPECT_TRUE(kept("secure").empty());
  expect_revoked(1);
}

TEST_F(TokenFilterTest, EachMissingOrBadPieceRevokesTheSubscriber) {
  auto good = EntityKeypair::generate();
  auto other = EntityKeypair::generate();
  // No retained chain.
  subscribe_with(1, good, nullptr);
  // A chain granted to someone else.
  subscribe_with(2, good, chain_for(other));
  // An unknown entity.
  node_->channels->retained_chains.insert_or_assign({3, hash()}, RetainedChain{chain_for(good), false, hash()});
  subscribe(3, "secure");
  // A signature that does not verify.
  {
    auto bytes = chain_for(good)->to_bytes();
    bytes.back() ^= 0x01;
    auto bad = TokenChain::from_bytes(bytes);
    ASSERT_TRUE(bad);
    subscribe_with(4, good, std::make_shared<const TokenChain>(*bad));
  }
  // And one that holds.
  subscribe_with(5, good, chain_for(good));

  EXPECT_EQ(kept("secure"), std::vector<uint64_t>{5});
  for (uint64_t peer : {1, 2, 3, 4}) {
    SCOPED_TRACE(peer);
    expect_revoked(peer);
  }
  EXPECT_TRUE(node_->channels->roster->is_subscribed(5, chan("secure")));
}

TEST_F(TokenFilterTest, WithoutATokenCacheThePublisherIsDenied) {
  auto sub = EntityKeypair::generate();
  subscribe_with(1, sub, chain_for(sub));
  node_->channels->token_cache.store(nullptr);
  auto r = publish(config(OnFailure::Collect, "secure"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "connection error: channel: publish denied by channel ACL");
  EXPECT_TRUE(node_->channels->roster->is_subscribed(1, chan("secure")));
}

}  // namespace
}  // namespace zav::zura::testing
