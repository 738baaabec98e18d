#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "fixtures.h"
#include "zura/subnet/channel_visibility.h"
#include "zura/subnet/gateway_authority.h"
#include "zura/subnet/subnet_admission.h"
#include "zura/subnet/subnet_floor_registry.h"
#include "zura/subnet/subnet_provision.h"

namespace zav::zura {
namespace {

namespace fx = fixtures;
using O = TransitionOutcome;
using AK = SubnetAuthErrorKind;

constexpr uint32_t kTopo = 7;
constexpr uint64_t kAuthEpoch = 3;
constexpr uint64_t kNow = 1000;

SubnetKey authority() {
  SubnetKey k;
  k.fill(0xA1);
  return k;
}

VerifiedSubnetContext session(uint32_t subnet) {
  VerifiedSubnetContext c;
  c.authority = authority();
  c.auth_epoch = kAuthEpoch;
  c.expiry = 2000;
  c.subnet = SubnetId(subnet);
  c.topology_epoch = kTopo;
  c.flags = VerifiedSubnetContext::kFlagRelayable;
  return c;
}

VerifiedGatewayContextSet gateway(std::vector<std::pair<uint32_t, SubnetRights>> scopes) {
  std::vector<VerifiedGatewayContext> cs;
  for (auto [scope, rights] : scopes) {
    VerifiedGatewayContext c;
    c.authority = authority();
    c.scope = SubnetId(scope);
    c.rights = rights;
    c.expiry = 2000;
    c.topology_epoch = kTopo;
    c.auth_epoch = kAuthEpoch;
    cs.push_back(c);
  }
  return *VerifiedGatewayContextSet::from_contexts(cs);
}

SubnetBoundarySet boundaries(std::vector<uint32_t> ids) {
  std::vector<SubnetId> v;
  for (uint32_t i : ids) v.push_back(SubnetId(i));
  return SubnetBoundarySet(v, authority(), kTopo);
}

constexpr SubnetRights R = kSubnetRightRelay, X = kSubnetRightCrossBoundary;

TEST(TransitionDecision, Table) {
  struct Case {
    const char* what;
    uint32_t in, out;
    std::vector<uint32_t> bounds;
    std::vector<std::pair<uint32_t, SubnetRights>> scopes;
    O outcome;
  };
  const uint32_t s123 = 0x01020300, s124 = 0x01020400, s12 = 0x01020000, s1 = 0x01000000,
                 s2 = 0x02000000;
  for (const Case& c : std::vector<Case>{
           {"boundary granted exactly", s123, s124, {s123}, {{s123, X}}, O::Allowed},
           {"boundary granted, others irrelevant", s123, s124, {s123}, {{s123, X | R}, {s1, 1}}, O::Allowed},
           {"ancestor entry does not grant a boundary", s123, s124, {s123}, {{s12, X | R}}, O::BoundaryNotGranted},
           {"boundary without cross right", s123, s124, {s123}, {{s123, R}}, O::BoundaryNotGranted},
           {"relay at the common ancestor", s123, s124, {}, {{s12, R}}, O::Allowed},
           {"relay above", s123, s124, {}, {{s1, R}}, O::Allowed},
           {"relay at global", s123, s124, {}, {{0, R}}, O::Allowed},
           {"relay below the ancestor does not help", s123, s124, {}, {{s123, R}}, O::NoRelayScope},
           {"cross right is not relay", s123, s124, {}, {{s12, X}}, O::NoRelayScope},
           {"same subnet, relay there", s12, s12, {}, {{s12, R}}, O::Allowed},
           {"same subnet, relay below", s12, s12, {}, {{s123, R}}, O::NoRelayScope},
           {"same subnet is no crossing", s12, s12, {s12}, {{s1, R}}, O::Allowed},
           {"two tops, both boundaries granted", s1, s2, {s1, s2}, {{s1, X}, {s2, X}}, O::Allowed},
           {"two tops, one boundary missing", s1, s2, {s1, s2}, {{s1, X}, {0, R}}, O::BoundaryNotGranted},
           {"two tops, no boundaries, global relay", s1, s2, {}, {{0, R}}, O::Allowed},
           {"two tops, no boundaries, no global", s1, s2, {}, {{s1, R}, {s2, R}}, O::NoRelayScope},
           {"outbound boundary", s12, s123, {s123}, {{s12, R}}, O::BoundaryNotGranted},
           {"empty index, boundary", s123, s124, {s123}, {}, O::BoundaryNotGranted},
           {"empty index, nothing crossed", s123, s124, {}, {}, O::NoRelayScope},
       }) {
    // An empty set names no authority (all zero); everything else follows it.
    const auto g = gateway(c.scopes);
    auto in = session(c.in), out = session(c.out);
    in.authority = out.authority = g.authority();
    std::vector<SubnetId> b;
    for (uint32_t x : c.bounds) b.push_back(SubnetId(x));
    EXPECT_EQ(g.authorize_transition_counted(in, out, SubnetBoundarySet(b, g.authority(), kTopo),
                                             kTopo, kAuthEpoch, kNow),
              c.outcome)
        << c.what;
  }
}

TEST(TransitionDecision, StaleAndUnflagged) {
  const auto g = gateway({{0x01020000, R}});
  const auto b = boundaries({});
  const auto ok = session(0x01020300);
  auto decide = [&](const VerifiedSubnetContext& in, const VerifiedSubnetContext& out,
                    uint64_t auth_epoch = kAuthEpoch, uint64_t now = kNow,
                    uint32_t topo = kTopo) {
    return g.authorize_transition_counted(in, out, b, topo, auth_epoch, now);
  };
  EXPECT_EQ(decide(ok, ok), O::Allowed);
  auto mutate = [&](auto f) {
    auto c = ok;
    f(c);
    return c;
  };
  const auto other_auth = mutate([](auto& c) { c.authority[0] ^= 1; });
  const auto old_epoch = mutate([](auto& c) { c.auth_epoch = 2; });
  const auto other_topo = mutate([](auto& c) { c.topology_epoch = 8; });
  const auto expiring = mutate([](auto& c) { c.expiry = kNow; });
  const auto unflagged = mutate([](auto& c) { c.flags = 0x02; });
  for (const auto* bad : {&other_auth, &old_epoch, &other_topo, &expiring}) {
    EXPECT_EQ(decide(*bad, ok), O::StaleContext);
    EXPECT_EQ(decide(ok, *bad), O::StaleContext);
  }
  EXPECT_EQ(decide(mutate([](auto& c) { c.expiry = kNow + 1; }), ok), O::Allowed);
  EXPECT_EQ(decide(unflagged, ok), O::UnflaggedContext);
  EXPECT_EQ(decide(ok, unflagged), O::UnflaggedContext);
  // The inbound context is judged whole before the outbound one.
  EXPECT_EQ(decide(unflagged, other_auth), O::UnflaggedContext);
  // A floor raise moved the epoch from 3 to 4: every context is stale.
  EXPECT_EQ(decide(ok, ok, 4), O::StaleContext);
  // The boundary set must match the authority and the node's epoch.
  EXPECT_EQ(decide(ok, ok, kAuthEpoch, kNow, 8), O::StaleContext);
  SubnetKey other;
  other.fill(0xB0);
  EXPECT_EQ(g.authorize_transition_counted(ok, ok, SubnetBoundarySet({}, other, kTopo), kTopo,
                                           kAuthEpoch, kNow),
            O::StaleContext);
  // The gateway set's own expiry counts when it has entries.
  EXPECT_EQ(decide(mutate([](auto& c) { c.expiry = 5000; }), mutate([](auto& c) { c.expiry = 5000; }),
                   kAuthEpoch, 2000),
            O::StaleContext);
}

TEST(SubnetBoundarySet, SortsAndDeduplicates) {
  auto b = boundaries({0x02000000, 0x01020000, 0x02000000, 0});
  EXPECT_EQ(b.boundaries(), (std::vector<SubnetId>{SubnetId(0), SubnetId(0x01020000), SubnetId(0x02000000)}));
  EXPECT_TRUE(b.contains(SubnetId(0x01020000)));
  EXPECT_FALSE(b.contains(SubnetId(0x01000000)));
}

// A node holding authority A (fixture keys) at topology epoch 7, clock at kT0.
class Install : public ::testing::Test {
 protected:
  Install() : clock_(std::chrono::seconds(fx::kT0)), override_(clock_) {}

  base::Result<void, SubnetAuthError> install(std::vector<std::vector<uint8_t>> creds,
                                              uint32_t attachment = 0x01020300) {
    return gateway_.install_gateway_credentials(
        creds, GatewayInstallFacts{authorities_, fx::key(fx::kNodeKeyHex), fx::kEpoch,
                                   SubnetId(attachment), floors_});
  }

  base::ManualClock clock_;
  base::ClockOverride override_;
  std::vector<SubnetAuthorityConfig> authorities_{
      {{fx::key(fx::kRoot1Hex), fx::key(fx::kRoot2Hex)}, fx::key(fx::kAuthorityAHex), 2'592'000}};
  SubnetFloorRegistry floors_;
  SubnetGatewayAuthority gateway_;
};

TEST_F(Install, AllOrNothing) {
  const auto direct = fx::bytes(fx::kDirectHex), delegated = fx::bytes(fx::kDelegatedHex);
  ASSERT_TRUE(install({direct, delegated}));
  auto state = gateway_.load();
  ASSERT_TRUE(state->gateway_contexts);
  EXPECT_EQ(state->gateway_contexts->contexts().size(), 2u);
  EXPECT_EQ(state->gateway_contexts->index().find(SubnetId(0x01020000)), 0x06);
  EXPECT_EQ(state->gateway_contexts->index().find(SubnetId(0x01020300)), 0x03);

  auto malformed = direct;
  malformed.pop_back();
  EXPECT_EQ(install({direct, malformed}).error().kind, AK::InvalidFormat);
  EXPECT_EQ(install({direct}, 0x02000000).error().kind, AK::ScopeNotAncestor);
  auto foreign = direct;
  foreign[2] ^= 1;  // the grant's authority
  EXPECT_EQ(install({foreign}).error().kind, AK::UnknownAuthority);
  EXPECT_EQ(gateway_.load(), state);  // nothing changed

  clock_.set_wall(std::chrono::seconds(fx::kT0 + 86400 + 60));
  EXPECT_EQ(install({direct}).error().kind, AK::Expired);
  clock_.set_wall(std::chrono::seconds(fx::kT0));

  ASSERT_TRUE(install({direct}));  // wholesale: the delegated one is gone
  EXPECT_EQ(gateway_.load()->gateway_contexts->contexts().size(), 1u);
}

TEST_F(Install, EmptyListAndBoundariesKeepTheOtherHalf) {
  gateway_.declare_boundaries(fx::key(fx::kAuthorityAHex), fx::kEpoch,
                              {SubnetId(0x01020300), SubnetId(0x01020300)});
  ASSERT_TRUE(install({fx::bytes(fx::kDirectHex)}));
  auto s = gateway_.load();
  ASSERT_TRUE(s->boundaries && s->gateway_contexts);
  EXPECT_EQ(s->boundaries->boundaries().size(), 1u);
  gateway_.declare_boundaries(fx::key(fx::kAuthorityAHex), fx::kEpoch, {});
  EXPECT_EQ(gateway_.load()->gateway_contexts, s->gateway_contexts);
  ASSERT_TRUE(install({}));
  EXPECT_FALSE(gateway_.load()->gateway_contexts);
  EXPECT_TRUE(gateway_.load()->boundaries);
  EXPECT_EQ(s->boundaries->boundaries().size(), 1u);  // an old reader keeps its state
}

TEST_F(Install, RelayHopDecisionThroughTheNodeState) {
  auto in = session(0x01020300), out = session(0x01020400);
  for (auto* c : {&in, &out}) {
    c->authority = fx::key(fx::kAuthorityAHex);
    c->auth_epoch = 0;
    c->topology_epoch = fx::kEpoch;
    c->expiry = fx::kT0 + 100;
  }
  // No gateway set, no boundary set: denied.
  EXPECT_EQ(gateway_.authorize_transition(in, out, fx::kEpoch, floors_, fx::kT0), O::StaleContext);
  ASSERT_TRUE(install({fx::bytes(fx::kDirectHex)}, 0x01020000));  // 1.2 with RELAY and CROSS
  EXPECT_EQ(gateway_.authorize_transition(in, out, fx::kEpoch, floors_, fx::kT0), O::StaleContext);
  gateway_.declare_boundaries(fx::key(fx::kAuthorityAHex), fx::kEpoch, {});
  EXPECT_EQ(gateway_.authorize_transition(in, out, fx::kEpoch, floors_, fx::kT0), O::Allowed);
  // A floor raise moves the auth epoch on: the installed set and the contexts go stale.
  (void)floors_.bump_auth_epoch(fx::key(fx::kAuthorityAHex));
  EXPECT_EQ(gateway_.authorize_transition(in, out, fx::kEpoch, floors_, fx::kT0), O::StaleContext);
}

TEST(SubnetGatewayAuthority, ConcurrentWritersBothTakeEffect) {
  SubnetGatewayAuthority g;
  const auto set = std::make_shared<const VerifiedGatewayContextSet>(gateway({{0x01000000, R}}));
  for (int round = 0; round < 50; ++round) {
    g.publish_gateway_member_paced(nullptr, [](int) {});
    g.declare_subnet_boundaries(nullptr);
    std::atomic<int> attempts{0};
    auto pace = [&](int n) {
      attempts += n;
      std::this_thread::yield();
    };
    std::thread a([&] { g.publish_gateway_member_paced(set, pace); });
    std::thread b([&] {
      g.declare_subnet_boundaries_paced(std::make_shared<const SubnetBoundarySet>(boundaries({1})), pace);
    });
    std::thread reader([&] {
      for (int i = 0; i < 100; ++i) (void)g.load()->boundaries;
    });
    a.join();
    b.join();
    reader.join();
    auto s = g.load();
    ASSERT_EQ(s->gateway_contexts, set) << round;
    ASSERT_TRUE(s->boundaries) << round;
    EXPECT_GE(attempts.load(), 2);
  }
}

TEST(SubnetGatewayAuthority, PaceRunsOncePerAttempt) {
  SubnetGatewayAuthority g;
  int calls = 0;
  bool interfered = false;
  // The first attempt is overtaken by another writer, so it is rebuilt.
  g.publish_authority_member(
      [&](const SubnetGatewayAuthorityState& c) {
        return SubnetGatewayAuthorityState{c.gateway_contexts, c.boundaries};
      },
      [&](int n) {
        calls += n;
        if (!interfered) {
          interfered = true;
          g.declare_subnet_boundaries(std::make_shared<const SubnetBoundarySet>(boundaries({5})));
        }
      });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(g.load()->boundaries);  // the rebuilt state kept the other writer's half
}

TEST(SubnetAdmission, StoresAndGatewayExports) {
  SubnetChallengeStore challenges;
  challenges.forget_peer(9);
  EXPECT_EQ(challenges.size(), 0u);
  challenges.put(1, {1, 2, 3});
  challenges.forget_peer(2);
  EXPECT_EQ(challenges.size(), 1u);
  challenges.forget_peer(1);
  EXPECT_FALSE(challenges.get(1));

  SubnetContextStore contexts;
  auto c = session(0x01000000);
  c.session_binding = 77;
  contexts.insert(5, c);
  EXPECT_EQ(contexts.get_for_session(5, 77), c);
  EXPECT_FALSE(contexts.get_for_session(5, 78));
  EXPECT_FALSE(contexts.get_for_session(6, 77));

  SubnetGateway gw(SubnetId(0x01000000), nullptr);
  for (uint64_t h : {0ull, 1ull, ~0ull}) EXPECT_FALSE(gw.export_targets(h));
  gw.set_export_targets(42, {SubnetId(0x02030000)});
  EXPECT_EQ(gw.export_targets(42), (std::vector<SubnetId>{SubnetId(0x02030000)}));
}

TEST(ChannelVisibility, Rules) {
  using V = ChannelVisibility;
  const SubnetId own(0x01020000);
  auto vis = [&](V v, std::optional<uint32_t> peer, SubnetGateway* gw = nullptr, SubnetId self = SubnetId(0x01020000)) {
    return channel_visible_to(v, self, peer ? std::optional(SubnetId(*peer)) : std::nullopt, gw, 42);
  };
  EXPECT_TRUE(vis(V::SubnetLocal, 0x01020000));
  EXPECT_FALSE(vis(V::SubnetLocal, 0x01020300));
  EXPECT_FALSE(vis(V::SubnetLocal, std::nullopt));
  EXPECT_TRUE(vis(V::SubnetLocal, std::nullopt, nullptr, SubnetId(0)));
  EXPECT_TRUE(vis(V::ParentVisible, 0x01000000));   // an ancestor of this node's subnet
  EXPECT_TRUE(vis(V::ParentVisible, 0x01020000));
  EXPECT_TRUE(vis(V::ParentVisible, 0));
  EXPECT_FALSE(vis(V::ParentVisible, 0x01020300));  // a descendant
  EXPECT_FALSE(vis(V::ParentVisible, 0x02000000));
  EXPECT_FALSE(vis(V::ParentVisible, std::nullopt));
  EXPECT_TRUE(vis(V::ParentVisible, std::nullopt, nullptr, SubnetId(0)));
  EXPECT_TRUE(vis(V::Global, std::nullopt));

  SubnetGateway gw(own, nullptr);
  EXPECT_FALSE(vis(V::Exported, 0x02030000));
  EXPECT_FALSE(vis(V::Exported, 0x02030000, &gw));
  gw.set_export_targets(42, {SubnetId(0x02000000)});
  EXPECT_TRUE(vis(V::Exported, 0x02030000, &gw));
  EXPECT_FALSE(vis(V::Exported, 0x03000000, &gw));
  EXPECT_FALSE(vis(V::Exported, std::nullopt, &gw));
  gw.set_export_targets(42, {SubnetId(0x02000000), SubnetId(0)});
  EXPECT_TRUE(vis(V::Exported, 0x03000000, &gw));
  EXPECT_EQ(gw.visibility_allowed(), 2u);
  EXPECT_EQ(gw.visibility_denied(), 3u);
}

}  // namespace
}  // namespace zav::zura
