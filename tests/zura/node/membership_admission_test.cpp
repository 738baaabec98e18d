#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "base/byte_io.h"
#include "base/clock.h"
#include "send_fixture.h"
#include "zura/channel/auth_guard.h"
#include "zura/channel/channel_config_registry.h"
#include "zura/channel/subscriber_roster.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/token_cache.h"
#include "zura/identity/token_chain.h"
#include "zura/node/membership_intake.h"
#include "test_util.h"

namespace zav::zura {
namespace {

using testing::SendTest;

constexpr uint64_t kPeer = 0xB0B;

using testing::channel;

membership::Subscribe subscribe(std::string_view name, std::optional<std::string> group = std::nullopt,
                                std::optional<std::vector<uint8_t>> token = std::nullopt, uint64_t nonce = 1) {
  return membership::Subscribe{nonce, channel(name), std::move(token), std::move(group)};
}

SubscribeVerdict yes() { return {true, std::nullopt}; }
SubscribeVerdict no(AckReason r) { return {false, r}; }

// A publisher node, its dispatch context and one connected peer.
class MembershipAdmissionTest : public SendTest {
 public:
  void SetUp() override {
    node_ = build();
    ASSERT_TRUE(node_);
    ctx_ = testing::dispatch_ctx_of(*node_);
    far_ = direct_peer(*node_, kPeer, 0x5E55, 0x10);
  }
  std::shared_ptr<ChannelConfigRegistry> registry() {
    auto r = std::make_shared<ChannelConfigRegistry>();
    node_->channels->channel_configs.store(r);
    return r;
  }
  static ChannelConfig config(std::string_view name, ChannelVisibility v = ChannelVisibility::Global) {
    ChannelConfig c{ChannelId(channel(name))};
    c.visibility = v;
    return c;
  }
  EntityId pin_entity(uint64_t peer, const EntityKeypair& k) {
    node_->sessions->node_entities.insert_or_assign(peer, k.entity_id());
    return k.entity_id();
  }
  uint16_t failures(uint64_t peer) {
    auto st = node_->channels->auth_failures.get(peer);
    return st ? st->failures : 0;
  }
  SubscribeVerdict admit(const membership::Subscribe& s, uint64_t peer = kPeer) {
    return admit_subscribe(*ctx_, peer, s);
  }
  // The next Ack the far end receives: (nonce, accepted byte, reason byte).
  std::optional<std::vector<uint8_t>> next_ack() {
    auto p = recv_opened(far_);
    if (!p || p->events.size() != 1) return std::nullopt;
    EXPECT_EQ(p->header.subprotocol_id, 0x0A00);
    EXPECT_EQ(p->header.stream_id, 0x0A00u);
    EXPECT_EQ(p->header.flags, 0);
    return std::vector<uint8_t>(p->events[0].span().begin(), p->events[0].span().end());
  }
  static std::vector<uint8_t> ack_bytes(uint64_t nonce, bool accepted, uint8_t reason) {
    std::vector<uint8_t> v(11);
    v[0] = 2;
    base::store_le<uint64_t>(v.data() + 1, nonce);
    v[9] = accepted ? 1 : 0;
    v[10] = reason;
    return v;
  }
  // Events run the way the receive loop runs them: on a runtime thread.
  void deliver(std::vector<uint8_t> event, uint64_t peer = kPeer) {
    run(deliver_task(ctx_, peer, std::move(event)));
  }
  static rt::Task<void> deliver_task(std::shared_ptr<DispatchCtx> ctx, uint64_t peer, std::vector<uint8_t> event) {
    handle_membership_event(*ctx, peer, event);
    co_return;
  }

  std::shared_ptr<ZuraNode> node_;
  std::shared_ptr<DispatchCtx> ctx_;
  FarEnd far_;
};

TEST_F(MembershipAdmissionTest, AdmissionTable) {
  struct Row {
    const char* name;
    std::function<void(MembershipAdmissionTest&)> setup;
    membership::Subscribe sub;
    SubscribeVerdict want;
    uint16_t failures_after;
  };
  const auto subnet = [](uint32_t raw) { return SubnetId(raw); };
  const std::vector<Row> rows = {
      {"no configurations admit everyone", [](auto&) {}, subscribe("anything"), yes(), 0},
      {"an unknown channel", [](auto& t) { t.registry()->insert(config("known")); }, subscribe("other"),
       no(AckReason::UnknownChannel), 1},
      {"global", [](auto& t) { t.registry()->insert(config("open")); }, subscribe("open"), yes(), 0},
      {"subnet-local in subnet 0 admits an unknown peer",
       [](auto& t) { t.registry()->insert(config("loc", ChannelVisibility::SubnetLocal)); }, subscribe("loc"),
       yes(), 0},
      {"subnet-local refuses another subnet",
       [&](auto& t) {
         t.registry()->insert(config("loc", ChannelVisibility::SubnetLocal));
         t.node_->subnets->peer_subnets.insert_or_assign(kPeer, subnet(0x01000000));
       },
       subscribe("loc"), no(AckReason::Unauthorized), 1},
      {"parent-visible in 1.2 admits subnet 1",
       [&](auto& t) {
         t.registry()->insert(config("pv", ChannelVisibility::ParentVisible));
         t.node_->subnets->subnet = subnet(0x01020000);
         t.node_->subnets->peer_subnets.insert_or_assign(kPeer, subnet(0x01000000));
       },
       subscribe("pv"), yes(), 0},
      {"parent-visible in 1.2 admits subnet 0",
       [&](auto& t) {
         t.registry()->insert(config("pv", ChannelVisibility::ParentVisible));
         t.node_->subnets->subnet = subnet(0x01020000);
         t.node_->subnets->peer_subnets.insert_or_assign(kPeer, subnet(0));
       },
       subscribe("pv"), yes(), 0},
      {"parent-visible in 1.2 refuses subnet 1.3",
       [&](auto& t) {
         t.registry()->insert(config("pv", ChannelVisibility::ParentVisible));
         t.node_->subnets->subnet = subnet(0x01020000);
         t.node_->subnets->peer_subnets.insert_or_assign(kPeer, subnet(0x01030000));
       },
       subscribe("pv"), no(AckReason::Unauthorized), 1},
      {"parent-visible in 1.2 refuses an unknown peer",
       [&](auto& t) {
         t.registry()->insert(config("pv", ChannelVisibility::ParentVisible));
         t.node_->subnets->subnet = subnet(0x01020000);
       },
       subscribe("pv"), no(AckReason::Unauthorized), 1},
      {"exported without a gateway",
       [](auto& t) { t.registry()->insert(config("ex", ChannelVisibility::Exported)); }, subscribe("ex"),
       no(AckReason::Unauthorized), 1},
      {"tokens required without a token cache",
       [](auto& t) {
         auto c = config("tok");
         c.require_token = true;
         t.registry()->insert(c);
       },
       subscribe("tok"), no(AckReason::Unauthorized), 1},
      {"tokens required with no roots refuse every chain",
       [](auto& t) {
         auto c = config("tok");
         c.require_token = true;
         t.registry()->insert(c);
         t.node_->channels->token_cache.store(std::make_shared<TokenCache>());
         t.pin_entity(kPeer, EntityKeypair::generate());
       },
       subscribe("tok"), no(AckReason::Unauthorized), 1},
      {"a queue group on a closed channel",
       [](auto& t) {
         auto c = config("q");
         c.queue_group_policy = QueueGroupPolicy::Closed;
         t.registry()->insert(c);
         t.pin_entity(kPeer, EntityKeypair::generate());
       },
       subscribe("q", "workers"), no(AckReason::Unauthorized), 1},
      {"a gated queue group without a chain",
       [](auto& t) {
         auto c = config("q");
         c.queue_group_policy = QueueGroupPolicy::RequireToken;
         t.registry()->insert(c);
         t.pin_entity(kPeer, EntityKeypair::generate());
       },
       subscribe("q", "workers"), no(AckReason::Unauthorized), 1},
      {"a queue group rule for a peer of unknown identity",
       [](auto& t) {
         auto c = config("q");
         c.queue_group_policy = QueueGroupPolicy::RequireToken;
         t.registry()->insert(c);
       },
       subscribe("q", "workers"), no(AckReason::Unauthorized), 1},
      {"an open queue group",
       [](auto& t) { t.registry()->insert(config("q")); }, subscribe("q", "workers"), yes(), 0},
      {"capabilities the peer does not show",
       [](auto& t) {
         auto c = config("gpu");
         c.subscribe_caps = CapabilityFilter{};
         c.subscribe_caps->require_gpu = true;
         t.registry()->insert(c);
         t.pin_entity(kPeer, EntityKeypair::generate());
       },
       subscribe("gpu"), no(AckReason::Unauthorized), 1},
      {"an empty capability filter matches a peer of unknown identity",
       [](auto& t) {
         auto c = config("any");
         c.subscribe_caps = CapabilityFilter{};
         t.registry()->insert(c);
       },
       subscribe("any"), yes(), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    row.setup(*this);
    EXPECT_EQ(admit(row.sub), row.want);
    EXPECT_EQ(failures(kPeer), row.failures_after);
    const ChannelId id(row.sub.channel);
    EXPECT_EQ(node_->channels->roster->is_subscribed(kPeer, id), row.want.accepted);
    EXPECT_EQ(node_->channels->auth_guard->is_authorized_full(AclPrincipal::node(kPeer), row.sub.channel),
              row.want.accepted);
  }
}

TEST_F(MembershipAdmissionTest, ReplyChannelsAreBoundToTheCallersOrigin) {
  ASSERT_TRUE(registry()->install_rpc_service_defaults("svc"));
  // A caller whose origin hash starts with a zero digit, so its padded and
  // unpadded spellings differ.
  EntityKeypair caller = EntityKeypair::generate();
  for (int i = 0; i < 4096 && (caller.entity_id().origin_hash() >> 60) != 0; ++i) caller = EntityKeypair::generate();
  const uint64_t origin = caller.entity_id().origin_hash();
  ASSERT_EQ(origin >> 60, 0u);
  pin_entity(kPeer, caller);
  pin_entity(0xC0C, EntityKeypair::generate());

  struct Row {
    std::string name;
    uint64_t peer;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {fmt::format("svc.replies.{:016x}", origin), kPeer, true},
      {fmt::format("svc.replies.{:x}", origin), kPeer, true},
      {fmt::format("svc.replies.00{:016x}", origin), kPeer, false},  // padded further
      {fmt::format("svc.replies.{:x}0", origin), kPeer, false},
      {fmt::format("svc.replies.{:016x}", origin), 0xC0C, false},  // someone else's reply channel
      {fmt::format("svc.replies.{:016x}", origin), 0xD0D, false},  // identity never pinned
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(admit(subscribe(r.name), r.peer).accepted, r.accepted);
  }
}

TEST_F(MembershipAdmissionTest, AcceptedChainsAreRetainedAgainstWhatTheyWereCheckedFor) {
  EntityKeypair root = EntityKeypair::generate();
  EntityKeypair peer = EntityKeypair::generate();
  pin_entity(kPeer, peer);
  node_->channels->token_cache.store(std::make_shared<TokenCache>());
  auto reg = registry();
  auto plain = config("secure");
  plain.token_roots = {root.entity_id()};
  reg->insert(plain);
  auto gated = config("jobs");
  gated.queue_group_policy = QueueGroupPolicy::RequireToken;
  gated.token_roots = {root.entity_id()};
  reg->insert(gated);

  const auto chain_for = [&](uint64_t hash) {
    auto t = PermissionToken::try_issue_with_generation(root, 0, peer.entity_id(), kScopeSubscribe, hash, 3600, 0);
    EXPECT_TRUE(t);
    return TokenChain::single(*t).to_bytes();
  };
  const uint64_t h_secure = ChannelId(channel("secure")).hash();
  const uint64_t h_group = queue_group_hash("jobs", "workers");

  EXPECT_EQ(admit(subscribe("secure", std::nullopt, chain_for(h_secure))), yes());
  auto kept = node_->channels->retained_chains.get(std::pair<uint64_t, uint64_t>{kPeer, h_secure});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->hash, h_secure);
  EXPECT_FALSE(kept->verified);

  // A group token is checked against the group's hash and kept under the
  // channel's.
  const uint64_t h_jobs = ChannelId(channel("jobs")).hash();
  EXPECT_EQ(admit(subscribe("jobs", "workers", chain_for(h_group))), yes());
  kept = node_->channels->retained_chains.get(std::pair<uint64_t, uint64_t>{kPeer, h_jobs});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->hash, h_group);

  // A chain for another channel, or bytes that are no chain, admit nothing.
  EXPECT_EQ(admit(subscribe("secure", std::nullopt, chain_for(h_group))), no(AckReason::Unauthorized));
  EXPECT_EQ(admit(subscribe("secure", std::nullopt, std::vector<uint8_t>{1, 2, 3})), no(AckReason::Unauthorized));
}

TEST_F(MembershipAdmissionTest, ChannelLimitCountsOnlyNewChannelsAndRecordsNoFailure) {
  ctx_->max_channels_per_peer = 2;
  EXPECT_EQ(admit(subscribe("c1")), yes());
  EXPECT_EQ(admit(subscribe("c2")), yes());
  EXPECT_EQ(admit(subscribe("c3")), no(AckReason::TooManyChannels));
  EXPECT_EQ(failures(kPeer), 0u);
  EXPECT_EQ(admit(subscribe("c1")), yes());
}

TEST_F(MembershipAdmissionTest, RepeatedRefusalsThrottleThePeerUntilTheDeadline) {
  base::ManualClock clock;
  base::ClockOverride use(clock);
  registry()->insert(config("known"));
  for (int i = 0; i < 16; ++i) ASSERT_EQ(admit(subscribe("unknown")), no(AckReason::UnknownChannel)) << i;
  // Throttled: refused before any check, and no further failure counted.
  EXPECT_EQ(admit(subscribe("known")), no(AckReason::RateLimited));
  EXPECT_EQ(failures(kPeer), 16u);
  clock.advance(base::Duration::from_secs(29));
  EXPECT_EQ(admit(subscribe("known")), no(AckReason::RateLimited));
  clock.advance(base::Duration::from_secs(2));
  EXPECT_EQ(admit(subscribe("unknown")), no(AckReason::UnknownChannel));
  EXPECT_EQ(failures(kPeer), 1u);
  EXPECT_EQ(admit(subscribe("known")), yes());
  EXPECT_FALSE(node_->channels->auth_failures.contains(kPeer));
}

TEST_F(MembershipAdmissionTest, MalformedEventsGetNoAnswer) {
  const auto sub_head = [](uint8_t tag, std::string_view name, uint8_t nonce = 9) {
    std::vector<uint8_t> v = {tag, nonce, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(name.size())};
    v.insert(v.end(), name.begin(), name.end());
    return v;
  };
  const auto plus = [](std::vector<uint8_t> v, std::vector<uint8_t> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  auto long_ack = ack_bytes(9, true, 0);
  long_ack.push_back(0);
  auto ack_accepted_2 = ack_bytes(9, false, 1);
  ack_accepted_2[9] = 2;
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
      {"empty", {}},
      {"unknown tag", plus(sub_head(3, "news"), {})},
      {"short header", {0, 9, 0, 0, 0}},
      {"empty name", sub_head(0, "")},
      {"name past the end", {0, 9, 0, 0, 0, 0, 0, 0, 0, 20, 'a'}},
      {"name not utf-8", sub_head(0, "\xff\xfe")},
      {"one byte after the name", plus(sub_head(0, "news"), {0})},
      {"token longer than the rest", plus(sub_head(0, "news"), {5, 0, 1})},
      {"byte after an empty queue group", plus(sub_head(0, "news"), {0, 0, 0, 7})},
      {"queue group not utf-8", plus(sub_head(0, "news"), {0, 0, 1, 0xff})},
      {"byte after an unsubscribe", plus(sub_head(1, "news"), {0})},
      {"ack of 12 bytes", long_ack},
      {"ack reason 5", ack_bytes(9, false, 5)},
      {"ack accepted 2", ack_accepted_2},
  };
  for (const auto& [name, event] : bad) {
    SCOPED_TRACE(name);
    deliver(event);
    // The next answer on the wire belongs to the well-formed request after it.
    deliver(plus(sub_head(0, "news", 0x77), {0, 0, 0}));  // zero token, zero group: a plain subscribe
    auto ack = next_ack();
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, ack_bytes(0x77, true, 0));
  }
}

TEST_F(MembershipAdmissionTest, EveryRequestIsAnsweredOnTheWire) {
  registry()->insert(config("news"));
  deliver(membership::encode(subscribe("news", std::nullopt, std::nullopt, 0x1111)));
  EXPECT_EQ(next_ack(), ack_bytes(0x1111, true, 0));
  EXPECT_TRUE(node_->channels->roster->is_subscribed(kPeer, ChannelId(channel("news"))));

  deliver(membership::encode(subscribe("nope", std::nullopt, std::nullopt, 0x2222)));
  EXPECT_EQ(next_ack(), ack_bytes(0x2222, false, 2));  // UnknownChannel

  deliver(membership::encode(membership::Unsubscribe{0x3333, channel("news")}));
  EXPECT_EQ(next_ack(), ack_bytes(0x3333, true, 0));
  EXPECT_FALSE(node_->channels->roster->is_subscribed(kPeer, ChannelId(channel("news"))));
  EXPECT_FALSE(node_->channels->auth_guard->is_authorized_full(AclPrincipal::node(kPeer), channel("news")));

  // Unsubscribing from what was never held is still answered.
  deliver(membership::encode(membership::Unsubscribe{0x4444, channel("never")}));
  EXPECT_EQ(next_ack(), ack_bytes(0x4444, true, 0));
}

}  // namespace
}  // namespace zav::zura
