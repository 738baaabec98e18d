#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "zura/capability/capability_set.h"
#include "zura/channel/channel_config.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/identity/entity_keypair.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/revocation_registry.h"
#include "zura/identity/token_chain.h"

namespace zav::zura {
namespace {

std::string fmt_origin(uint64_t h) { return fmt::format("{:016x}", h); }

ChannelId cid(std::string_view s) { return ChannelId(*ChannelName::create(s)); }

EntityKeypair keypair(uint8_t seed) {
  std::array<uint8_t, 32> s;
  s.fill(seed);
  return EntityKeypair::from_bytes(s);
}

// A root, a delegate and a subscriber, and the chains between them.
class ChannelConfigGate : public ::testing::Test {
 protected:
  PermissionToken issue(const EntityKeypair& by, const EntityId& to, uint32_t scope, uint64_t hash,
                        uint8_t depth = 0) {
    return *PermissionToken::try_issue_with_generation(by, 0, to, scope, hash, 3600, depth);
  }
  TokenChain chain_of(std::vector<PermissionToken> tokens) {
    std::vector<uint8_t> b{static_cast<uint8_t>(tokens.size())};
    for (const auto& t : tokens) {
      auto tb = t.to_bytes();
      b.insert(b.end(), tb.begin(), tb.end());
    }
    return *TokenChain::from_bytes(b);
  }
  ChannelConfig gated() {
    ChannelConfig c(channel_);
    c.token_roots = {root_.entity_id()};
    return c;
  }
  bool subscribe(const ChannelConfig& c, const TokenChain* chain, const CapabilitySet& caps = {}) {
    return c.can_subscribe(caps, sub_.entity_id(), channel_.hash(), chain, revocations_, 30);
  }

  const ChannelId channel_ = cid("chat.room");
  const EntityKeypair root_ = keypair(1), mid_ = keypair(2), sub_ = keypair(3), stranger_ = keypair(4);
  RevocationRegistry revocations_;
};

TEST_F(ChannelConfigGate, Defaults) {
  ChannelConfig c(channel_);
  EXPECT_EQ(c.visibility, ChannelVisibility::Global);
  EXPECT_EQ(c.queue_group_policy, QueueGroupPolicy::Open);
  EXPECT_FALSE(c.token_enforced());
  EXPECT_FALSE(c.max_rate_pps);
  EXPECT_TRUE(subscribe(c, nullptr));
  EXPECT_EQ(channel_visibility_text(ChannelVisibility::ParentVisible), "parent-visible");
  EXPECT_EQ(parse_channel_visibility("subnet-local"), ChannelVisibility::SubnetLocal);
  EXPECT_EQ(parse_channel_visibility("exported"), ChannelVisibility::Exported);
  EXPECT_FALSE(parse_channel_visibility("Global"));
}

TEST_F(ChannelConfigGate, SubscribeChains) {
  const auto direct = chain_of({issue(root_, sub_.entity_id(), kScopeSubscribe, channel_.hash())});
  const auto parent = issue(root_, mid_.entity_id(), kScopeSubscribe | kScopeDelegate, channel_.hash(), 1);
  const auto two = chain_of(
      {parent, *PermissionToken::delegate_with_generation(parent, mid_, 0, sub_.entity_id(), kScopeSubscribe)});
  const auto foreign_root = chain_of({issue(stranger_, sub_.entity_id(), kScopeSubscribe, channel_.hash())});
  const auto other_subject = chain_of({issue(root_, mid_.entity_id(), kScopeSubscribe, channel_.hash())});
  const auto publish_only = chain_of({issue(root_, sub_.entity_id(), kScopePublish, channel_.hash())});
  const auto other_channel = chain_of({issue(root_, sub_.entity_id(), kScopeSubscribe, cid("x").hash())});

  const ChannelConfig c = gated();
  EXPECT_TRUE(subscribe(c, &direct));
  EXPECT_TRUE(subscribe(c, &two));
  EXPECT_FALSE(subscribe(c, nullptr));  // roots set, require_token false: still enforced
  EXPECT_FALSE(subscribe(c, &foreign_root));
  EXPECT_FALSE(subscribe(c, &other_subject));
  EXPECT_FALSE(subscribe(c, &publish_only));
  EXPECT_FALSE(subscribe(c, &other_channel));
  revocations_.revoke(root_.entity_id());
  EXPECT_FALSE(subscribe(c, &direct));

  // Closed by construction: tokens required, no roots.
  ChannelConfig closed(channel_);
  closed.require_token = true;
  RevocationRegistry fresh;
  EXPECT_FALSE(closed.can_subscribe({}, sub_.entity_id(), channel_.hash(), &direct, fresh, 30));
  EXPECT_TRUE(c.can_subscribe({}, sub_.entity_id(), channel_.hash(), &direct, fresh, 30));
}

TEST_F(ChannelConfigGate, CapabilityFilterComesFirst) {
  ChannelConfig c = gated();
  c.subscribe_caps = CapabilityFilter{};
  c.subscribe_caps->require_tags = {"gpu"};
  const auto direct = chain_of({issue(root_, sub_.entity_id(), kScopeSubscribe, channel_.hash())});
  EXPECT_FALSE(subscribe(c, &direct));
  EXPECT_TRUE(subscribe(c, &direct, CapabilitySet{}.add_tag("gpu")));
  ChannelConfig open(channel_);
  open.subscribe_caps = c.subscribe_caps;
  EXPECT_FALSE(subscribe(open, nullptr));
  EXPECT_TRUE(subscribe(open, nullptr, CapabilitySet{}.add_tag("gpu")));
}

TEST_F(ChannelConfigGate, QueueGroups) {
  ChannelConfig c = gated();
  auto join = [&](const ChannelConfig& cfg, const TokenChain* chain) {
    return cfg.can_join_queue_group(sub_.entity_id(), "chat.room", "workers", chain, revocations_, 30);
  };
  const auto for_channel = chain_of({issue(root_, sub_.entity_id(), kScopeSubscribe, channel_.hash())});
  const auto for_group = chain_of(
      {issue(root_, sub_.entity_id(), kScopeSubscribe, queue_group_hash("chat.room", "workers"))});
  EXPECT_TRUE(join(c, nullptr));  // Open
  c.queue_group_policy = QueueGroupPolicy::Closed;
  EXPECT_FALSE(join(c, &for_group));
  c.queue_group_policy = QueueGroupPolicy::RequireToken;
  EXPECT_FALSE(join(c, nullptr));
  EXPECT_FALSE(join(c, &for_channel));
  EXPECT_TRUE(join(c, &for_group));
  c.token_roots.clear();
  EXPECT_FALSE(join(c, &for_group));
}

TEST_F(ChannelConfigGate, Publish) {
  const EntityKeypair& me = sub_;
  auto publish = [&](const ChannelConfig& c, const PermissionToken* t, const CapabilitySet& caps = {}) {
    return c.can_publish(caps, me.entity_id(), channel_.hash(), t, revocations_, 30);
  };
  const auto good = issue(root_, me.entity_id(), kScopePublish, channel_.hash());
  const auto subscribe_only = issue(root_, me.entity_id(), kScopeSubscribe, channel_.hash());
  const auto foreign = issue(stranger_, me.entity_id(), kScopePublish, channel_.hash());
  ChannelConfig c = gated();
  EXPECT_TRUE(publish(c, &good));
  EXPECT_FALSE(publish(c, nullptr));
  EXPECT_FALSE(publish(c, &subscribe_only));
  EXPECT_FALSE(publish(c, &foreign));
  c.publish_caps = CapabilityFilter{};
  c.publish_caps->require_tags = {"gpu"};
  EXPECT_FALSE(publish(c, &good));
  EXPECT_TRUE(publish(c, &good, CapabilitySet{}.add_tag("gpu")));
  ChannelConfig closed(channel_);
  closed.require_token = true;
  EXPECT_FALSE(publish(closed, &good));
  EXPECT_TRUE(publish(ChannelConfig(channel_), nullptr));
}

TEST_F(ChannelConfigGate, OriginSuffix) {
  ChannelConfig reply(cid("calc.replies.prefix"));
  EXPECT_TRUE(reply.origin_suffix_allows("anything", std::nullopt, nullptr));  // rule off
  reply.require_origin_suffix = true;
  const EntityId caller = sub_.entity_id();
  const std::string hex = fmt_origin(caller.origin_hash());
  const std::string mine = "calc.replies." + hex;
  EXPECT_TRUE(reply.origin_suffix_allows(mine, "calc.replies.", &caller));
  const EntityId other = stranger_.entity_id();
  EXPECT_FALSE(reply.origin_suffix_allows(mine, "calc.replies.", &other));
  EXPECT_FALSE(reply.origin_suffix_allows(mine, "calc.replies.", nullptr));
  EXPECT_FALSE(reply.origin_suffix_allows(mine, std::nullopt, &caller));  // an exact match
  std::string upper = mine;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper.substr(13) != hex) {
    EXPECT_FALSE(reply.origin_suffix_allows("calc.replies." + upper.substr(13), "calc.replies.", &caller));
  }
  EXPECT_FALSE(reply.origin_suffix_allows("calc.replies." + hex.substr(1), "calc.replies.", &caller));
  EXPECT_FALSE(reply.origin_suffix_allows(mine + "0", "calc.replies.", &caller));
}

TEST(ChannelConfigRegistry, ExactAndPrefixResolution) {
  ChannelConfigRegistry r;
  EXPECT_FALSE(r.resolve_by_name("calc.requests"));
  EXPECT_FALSE(r.longest_matching_prefix("calc.replies.00000000000000ab"));
  ASSERT_TRUE(r.install_rpc_service_defaults("calc"));

  auto req = r.resolve_by_name("calc.requests");
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->second);
  EXPECT_FALSE(req->first.require_origin_suffix);
  EXPECT_FALSE(req->first.token_enforced());

  auto reply = r.resolve_by_name("calc.replies.00000000000000ab");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->second, "calc.replies.");
  EXPECT_TRUE(reply->first.require_origin_suffix);
  EXPECT_EQ(reply->first.name.name().as_str(), "calc.replies.prefix");
  EXPECT_FALSE(r.resolve_by_name("calc.replies"));
  EXPECT_FALSE(r.resolve_by_name("calc.requestsx"));

  // Longest prefix: a service whose name extends another's.
  ASSERT_TRUE(r.install_rpc_service_defaults("calc.replies.x"));
  EXPECT_EQ(r.longest_matching_prefix("calc.replies.x.replies.0000000000000001"), "calc.replies.x.replies.");
  EXPECT_EQ(r.longest_matching_prefix("calc.replies.0000000000000001"), "calc.replies.");

  // An exact entry beats any prefix.
  ChannelConfig exact(cid("calc.replies.00000000000000ab"));
  exact.priority = 9;
  r.insert(exact);
  auto e = r.resolve_by_name("calc.replies.00000000000000ab");
  EXPECT_FALSE(e->second);
  EXPECT_EQ(e->first.priority, 9);
  uint8_t seen = 0;
  EXPECT_TRUE(r.get_by_name("calc.replies.00000000000000ab", [&](const ChannelConfig& c) { seen = c.priority; }));
  EXPECT_EQ(seen, 9);
  bool prefixed = false;
  EXPECT_TRUE(r.get_by_name("calc.replies.00000000000000ac",
                            [&](const ChannelConfig& c) { prefixed = c.require_origin_suffix; }));
  EXPECT_TRUE(prefixed);
  EXPECT_FALSE(r.get_by_name("nope", [](const ChannelConfig&) {}));
}

TEST(ChannelConfigRegistry, DefaultsNeverOverwrite) {
  ChannelConfigRegistry r;
  ChannelConfig user(cid("calc.requests"));
  user.require_token = true;
  r.insert(user);
  ASSERT_TRUE(r.install_rpc_service_defaults("calc"));
  EXPECT_TRUE(r.resolve_by_name("calc.requests")->first.require_token);  // the earlier entry stays
  ASSERT_TRUE(r.install_rpc_service_defaults("calc"));                  // again: still fine
  EXPECT_TRUE(r.resolve_by_name("calc.requests")->first.require_token);
  ChannelConfig later(cid("calc.requests"));
  later.priority = 3;
  r.insert(later);  // an insert afterwards replaces
  EXPECT_EQ(r.resolve_by_name("calc.requests")->first.priority, 3);
  EXPECT_FALSE(r.resolve_by_name("calc.requests")->first.require_token);
}

TEST(ChannelConfigRegistry, ServiceNameLimits) {
  ChannelConfigRegistry r;
  EXPECT_TRUE(r.install_rpc_service_defaults(std::string(230, 'a')));
  const std::string long_name(231, 'b');
  auto e = r.install_rpc_service_defaults(long_name);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "invalid service name: " + long_name);
  EXPECT_FALSE(r.resolve_by_name(long_name + ".requests"));
  EXPECT_EQ(r.install_rpc_service_defaults("Calc").error().to_string(), "invalid service name: Calc");
  EXPECT_FALSE(r.longest_matching_prefix("Calc.replies.0000000000000000"));
}

TEST(ChannelConfigRegistry, ConcurrentReadersAndWriters) {
  ChannelConfigRegistry r;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        ChannelConfig c(cid("svc" + std::to_string(t) + ".requests"));
        c.priority = static_cast<uint8_t>(i);
        r.insert(c);
        (void)r.install_rpc_service_defaults("svc" + std::to_string(t * 1000 + i % 10));
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      (void)r.resolve_by_name("svc3.replies.0000000000000001");
      (void)r.get_by_name("svc0.requests", [](const ChannelConfig& c) { (void)c.priority; });
    }
  });
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  EXPECT_EQ(r.resolve_by_name("svc1.requests")->first.priority, 199);
  EXPECT_EQ(r.resolve_by_name("svc1005.replies.0000000000000001")->second, "svc1005.replies.");
}

}  // namespace
}  // namespace zav::zura
