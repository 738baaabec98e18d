// The interest table, the relay, the leader's candidate choice and the
// origin emitter, on instants the test steps.
#include <gtest/gtest.h>

#include <algorithm>

#include "sensing_fixture.h"
#include "support/seed.h"
#include "zura/capability/proximity.h"
#include "zura/sensing/interest_table.h"
#include "zura/sensing/leader.h"
#include "zura/sensing/origin_emitter.h"
#include "zura/sensing/relay.h"

namespace zav::zura::sensing {
namespace {

using namespace testing;
using A = UpstreamAction;


ProviderInterestKey key(uint8_t interest, uint64_t provider = 9, std::string cap = "cap") {
  return {std::move(cap), filled(interest), provider};
}
const AudienceScopeCommitment kScope = filled(0x11);
const DownstreamId kP1 = DownstreamId::peer(1);
const DownstreamId kP2 = DownstreamId::peer(2);

TEST(InterestTable, AggregatesToTheTightestLiveInterval) {
  InterestTable t(512);
  EXPECT_EQ(t.register_row(key(1), kP1, secs(2), secs(10), kScope, kT0), A::register_upstream(secs(2)));
  EXPECT_EQ(t.register_row(key(1), kP2, secs(5), secs(10), kScope, kT0), A::unchanged());
  EXPECT_EQ(t.aggregate(key(1), kT0), secs(2));
  EXPECT_EQ(t.register_row(key(1), kP1, secs(3), secs(10), kScope, kT0), A::register_upstream(secs(3)));
  // Deregistering both rows: the last one withdraws upstream and drops the entry.
  EXPECT_TRUE(t.deregister(filled(1), std::nullopt, kP2, kT0).empty());  // aggregate stays 3 s
  auto gone = t.deregister(filled(1), 9, kP1, kT0);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].second, A::deregister_upstream());
  EXPECT_EQ(t.size(), 0u);
  EXPECT_FALSE(t.aggregate(key(1), kT0));
  EXPECT_EQ(t.rows_of(kP1), 0u);
}

TEST(InterestTable, LeasesExpireAtTheirDeadline) {
  InterestTable t(512);
  ASSERT_TRUE(t.register_row(key(1), kP1, secs(1), secs(10), kScope, kT0));
  const MonoTime deadline = at(secs(10));
  EXPECT_EQ(t.downstreams(key(1), at(secs(9))).size(), 1u);
  // Expired but not yet visited by expire: nothing live, the row is still there.
  EXPECT_FALSE(t.aggregate(key(1), deadline));
  EXPECT_TRUE(t.downstreams(key(1), deadline).empty());
  EXPECT_EQ(t.peek_action_for(key(1), deadline), A::deregister_upstream());
  EXPECT_NE(t.downstream_entry(key(1), kP1), nullptr);
  EXPECT_EQ(t.rows_of(kP1), 1u);
  auto expired = t.expire(deadline);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].second, A::deregister_upstream());
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.rows_of(kP1), 0u);
}

TEST(InterestTable, QuotaCountsRowsPerDownstream) {
  InterestTable t(2);
  ASSERT_TRUE(t.register_row(key(1), kP1, secs(1), secs(10), kScope, kT0));
  ASSERT_TRUE(t.register_row(key(2), kP1, secs(1), secs(10), kScope, kT0));
  auto third = t.register_row(key(3), kP1, secs(1), secs(10), kScope, kT0);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, TableRegisterError::Kind::DownstreamQuotaExceeded);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_TRUE(t.register_row(key(2), kP1, secs(4), secs(10), kScope, kT0));  // refresh
  EXPECT_TRUE(t.register_row(key(3), kP2, secs(1), secs(10), kScope, kT0));  // another downstream
  t.deregister(filled(1), std::nullopt, kP1, kT0);
  EXPECT_TRUE(t.register_row(key(3), kP1, secs(1), secs(10), kScope, kT0));
  EXPECT_FALSE(InterestTable(0).register_row(key(1), kP1, secs(1), secs(1), kScope, kT0));
}

TEST(InterestTable, RefusalFloorsAndTheirInvalidation) {
  InterestTable t(512);
  ASSERT_TRUE(t.register_row(key(1), kP1, ms(500), secs(10), kScope, kT0));
  ASSERT_TRUE(t.register_row(key(1), kP2, secs(2), secs(10), kScope, kT0));
  auto [removed, action] = t.on_refusal(key(1), secs(1), kT0);
  EXPECT_EQ(removed, std::vector<DownstreamId>{kP1});
  EXPECT_EQ(action, A::register_upstream(secs(2)));
  EXPECT_EQ(t.rows_of(kP1), 0u);
  auto refused = t.register_row(key(1), kP1, ms(900), secs(10), kScope, kT0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (TableRegisterError{TableRegisterError::Kind::IntervalBelowFloor, secs(1)}));
  EXPECT_TRUE(t.register_row(key(1), kP1, secs(1), secs(10), kScope, kT0));
  // A refusal for an absent key creates nothing.
  auto none = t.on_refusal(key(7), secs(1), kT0);
  EXPECT_TRUE(none.first.empty());
  EXPECT_EQ(none.second, A::unchanged());
  EXPECT_EQ(t.entry(key(7)), nullptr);
  // Only provider 9's floors are forgotten.
  ASSERT_TRUE(t.register_row(key(2, 8), kP2, secs(5), secs(10), kScope, kT0));
  t.on_refusal(key(2, 8), secs(4), kT0);
  t.invalidate_provider_floors(9);
  EXPECT_TRUE(t.register_row(key(1), kP2, ms(10), secs(10), kScope, kT0));
  EXPECT_FALSE(t.register_row(key(2, 8), kP1, secs(1), secs(10), kScope, kT0));
}

TEST(InterestTable, BranchesPeersAndLocalConsumers) {
  InterestTable t(512);
  const auto a = DownstreamId::local_consumer_a();
  const auto b = DownstreamId::local_consumer_b();
  ASSERT_TRUE(t.register_row(key(1), a, secs(4), secs(1), kScope, kT0));
  ASSERT_TRUE(t.register_row(key(1), b, secs(6), secs(10), kScope, kT0));
  ASSERT_TRUE(t.register_row(key(1), DownstreamId::local_leader(), secs(1), secs(10), kScope, kT0));
  ASSERT_TRUE(t.register_row(key(1), kP1, ms(500), secs(10), kScope, kT0));
  EXPECT_EQ(t.local_consumer_interval(key(1), kT0), secs(4));
  EXPECT_EQ(t.local_consumer_interval(key(1), at(secs(2))), secs(6));  // a's row expired
  ASSERT_TRUE(t.register_row(key(2), kP1, secs(1), secs(10), kScope, kT0));
  auto lost = t.remove_downstream(1, kT0);
  EXPECT_EQ(lost.size(), 2u);
  EXPECT_EQ(t.rows_of(kP1), 0u);
  EXPECT_EQ(t.entry(key(2)), nullptr);
  auto branch = t.remove_branch(key(1));
  EXPECT_EQ(branch.size(), 3u);  // expired row included
  EXPECT_EQ(t.rows_of(a), 0u);
  EXPECT_TRUE(t.remove_branch(key(1)).empty());
}

// Random operations against the table's invariants: no entry without a
// row, the per-downstream counts equal to the rows held, the quota never
// passed.
TEST(InterestTable, RandomOperationsKeepTheInvariants) {
  std::mt19937_64 rng(zav::testing::test_seed());
  constexpr uint64_t kQuota = 3;
  InterestTable t(kQuota);
  const auto pick = [&](uint64_t n) { return rng() % n; };
  for (int step = 0; step < 4000; ++step) {
    const MonoTime now = at(ms(static_cast<uint64_t>(step) * 10));
    const ProviderInterestKey k = key(static_cast<uint8_t>(pick(4)), 8 + pick(2));
    const DownstreamId d = pick(5) == 0 ? DownstreamId::local_consumer_a() : DownstreamId::peer(1 + pick(3));
    switch (pick(7)) {
      case 0:
      case 1:
      case 2: (void)t.register_row(k, d, ms(100 * (1 + pick(20))), ms(50 * pick(40)), kScope, now); break;
      case 3: (void)t.deregister(k.interest, pick(2) ? std::optional<uint64_t>(k.provider) : std::nullopt, d, now); break;
      case 4: (void)t.expire(now); break;
      case 5: (void)t.on_refusal(k, ms(100 * (1 + pick(20))), now); break;
      case 6: pick(2) ? (void)t.remove_downstream(d.node, now) : (void)t.remove_branch(k); break;
    }
    absl::flat_hash_map<DownstreamId, uint64_t> held;
    for (const auto& k2 : t.keys()) {
      const InterestEntry* e = t.entry(k2);
      ASSERT_FALSE(e->downstreams.empty()) << "step " << step;
      for (const auto& [d2, row] : e->downstreams) ++held[d2];
    }
    for (const auto& [d2, n] : held) {
      ASSERT_EQ(t.rows_of(d2), n) << "step " << step;
      ASSERT_LE(n, kQuota);
    }
    for (uint64_t p = 1; p <= 3; ++p) {
      if (!held.contains(DownstreamId::peer(p))) {
        ASSERT_EQ(t.rows_of(DownstreamId::peer(p)), 0u);
      }
    }
  }
}

// A view of provider 9's beat for key(1).
AttestationView view(uint64_t sequence, uint8_t status = 1, uint64_t incarnation = 1) {
  AttestationView v;
  v.capability = "cap";
  v.interest = filled(1);
  v.origin = 9;
  v.interval = secs(1);
  v.incarnation = incarnation;
  v.sequence = sequence;
  v.transcript = filled(static_cast<uint8_t>(sequence + 16 * status));
  v.status = status;
  return v;
}

TEST(SensingRelay, ForwardsAtEachDownstreamsIntervalAndStatusChangesAtOnce) {
  SensingRelay relay(512, 3);
  auto first = relay.register_downstream(key(1), kP1, secs(2), secs(60), kScope, kT0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);  // nothing cached yet
  ASSERT_TRUE(relay.register_downstream(key(1), kP2, secs(5), secs(60), kScope, kT0));
  EXPECT_EQ(relay.on_attestation(kT0, view(1), true).size(), 2u);
  auto d = relay.on_attestation(at(secs(1)), view(2), true);
  EXPECT_TRUE(d.empty());
  EXPECT_TRUE(relay.slot(key(1), kP1)->suppressed);
  // A change of status goes out at once to everyone.
  d = relay.on_attestation(at(ms(1500)), view(3, 2), true);
  EXPECT_EQ(d.size(), 2u);
  d = relay.on_attestation(at(secs(2)), view(4, 2), true);
  EXPECT_TRUE(d.empty());  // next allowed for kP1 is 3.5 s
  d = relay.on_attestation(at(ms(3500)), view(5, 2), true);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].downstream, kP1);
  EXPECT_TRUE(d[0].live);
  EXPECT_FALSE(relay.slot(key(1), kP1)->suppressed);
  // A sequence the gate has seen changes nothing.
  EXPECT_TRUE(relay.on_attestation(at(secs(10)), view(5, 2), true).empty());
  EXPECT_EQ(relay.key_state(key(1))->cached->sequence, 5u);
  // No branch, no gate.
  EXPECT_TRUE(relay.on_attestation(kT0, [] { auto v = view(1); v.origin = 77; return v; }(), true).empty());
}

TEST(SensingRelay, LateJoinersGetTheCachedBeatOnce) {
  SensingRelay relay(512, 3);
  ASSERT_TRUE(relay.register_downstream(key(1), kP1, secs(1), secs(60), kScope, kT0));
  (void)relay.on_attestation(kT0, view(1), true);
  auto joined = relay.register_downstream(key(1), kP2, secs(4), secs(60), kScope, at(secs(1)));
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ((*joined)->downstream, kP2);
  EXPECT_FALSE((*joined)->live);
  EXPECT_EQ((*joined)->attestation.sequence, 1u);
  EXPECT_EQ(relay.slot(key(1), kP2)->next_allowed, at(secs(5)));
  auto refresh = relay.register_downstream(key(1), kP2, secs(4), secs(60), kScope, at(secs(2)));
  ASSERT_TRUE(refresh);
  EXPECT_FALSE(*refresh);
  // Refusals create neither branch nor slot.
  SensingRelay tiny(0, 3);
  EXPECT_FALSE(tiny.register_downstream(key(1), kP1, secs(1), secs(60), kScope, kT0));
  EXPECT_EQ(tiny.key_state(key(1)), nullptr);
  EXPECT_EQ(tiny.slot_count(), 0u);
}

TEST(SensingRelay, SlotsBranchesAndDisruption) {
  SensingRelay relay(512, 3);
  ASSERT_TRUE(relay.register_downstream(key(1), kP1, secs(1), secs(5), kScope, kT0));
  ASSERT_TRUE(relay.register_downstream(key(2), kP1, secs(1), secs(60), kScope, kT0));
  ASSERT_TRUE(relay.register_downstream(ProviderInterestKey{"b", filled(3), 4}, kP1, secs(1), secs(60), kScope, kT0));
  auto providers = relay.branch_providers();
  std::sort(providers.begin(), providers.end());
  EXPECT_EQ(providers, (std::vector<uint64_t>{4, 9, 9}));
  // kP1's row under key(1) expired: not considered, its slot collected.
  (void)relay.on_attestation(kT0, view(1), true);
  EXPECT_TRUE(relay.on_attestation(at(secs(5)), view(2, 2), true).empty());
  relay.gc_dead_slots(at(secs(5)));
  EXPECT_EQ(relay.slot(key(1), kP1), nullptr);
  EXPECT_NE(relay.slot(key(2), kP1), nullptr);
  // Disruption keeps its first cause.
  relay.disrupt_provider(9, 1);
  relay.disrupt_provider(9, 2);
  EXPECT_EQ(relay.key_state(key(1))->cell.state(), CellState::Restarting);
  EXPECT_EQ(relay.key_state(key(1))->cell.cause(), 1);
  EXPECT_EQ(relay.key_state(key(1))->cell.last_outcome(), 2);
  EXPECT_EQ(relay.table.entry(key(2))->status, 2);
  EXPECT_EQ(relay.key_state(ProviderInterestKey{"b", filled(3), 4})->cell.state(), CellState::Pending);
  relay.reclaim_branch(key(2));
  EXPECT_EQ(relay.key_state(key(2)), nullptr);
  EXPECT_EQ(relay.slot(key(2), kP1), nullptr);
  EXPECT_NE(relay.table.entry(key(2)), nullptr);  // the table is the leader's to clear
}

CandidateProvider candidate(uint64_t node, Duration estimate, bool declares = true, bool reachable = true) {
  CandidateProvider c;
  c.node = node;
  c.route_estimate = estimate;
  c.declares = declares;
  c.reachable = reachable;
  return c;
}

const std::array<uint8_t, 32> kRoot = filled(0x77);

TEST(SensingLeader, CandidateChoiceBySelectorModeAndDistance) {
  const LeaderLimits limits{1, 5, 4, 10};
  const auto choose = [&](const ProviderSelector& s, ResultMode m, const std::vector<CandidateProvider>& c) {
    return resolve_candidates(s, m, c, kScope, kRoot, limits);
  };
  for (auto mode : {ResultMode::default_mode(), ResultMode::all(), ResultMode::strict_count(9)}) {
    auto r = choose(SelectNode{7}, mode, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (CandidateChoice{{7}, {}}));
  }
  std::vector<CandidateProvider> twelve;
  for (uint64_t n = 1; n <= 12; ++n) twelve.push_back(candidate(n, ms(100 - n)));
  EXPECT_EQ(choose(SelectAny{}, ResultMode::of_count(0), twelve)->primary.size(), 1u);
  EXPECT_EQ(choose(SelectAny{}, ResultMode::of_count(10), twelve)->primary.size(), 4u);
  EXPECT_EQ(choose(SelectAny{}, ResultMode::strict_count(4), twelve)->primary.size(), 4u);
  auto strict = choose(SelectAny{}, ResultMode::strict_count(5), twelve);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, LeaderRegisterError::Kind::CountAboveMax);
  EXPECT_EQ(strict.error().a, 5u);
  EXPECT_EQ(strict.error().b, 4u);
  auto all = choose(SelectAny{}, ResultMode::all(), twelve);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind, LeaderRegisterError::Kind::TooManyCandidates);
  EXPECT_EQ(all.error().a, 12u);
  twelve.resize(10);
  auto ten = choose(SelectAny{}, ResultMode::all(), twelve);
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->primary.front(), 10u);  // nearest first
  EXPECT_TRUE(ten->alternates.empty());
  // Stable order among equal estimates; alternates follow.
  auto r = choose(SelectAny{}, ResultMode::default_mode(),
                  {candidate(3, ms(200)), candidate(1, ms(50)), candidate(2, ms(50)), candidate(4, ms(1), false),
                   candidate(5, ms(1), true, false)});
  EXPECT_EQ(*r, (CandidateChoice{{1}, {2, 3}}));
  // Nodes and identifier selectors.
  EXPECT_EQ(choose(SelectNodes{{3}}, ResultMode::default_mode(), {candidate(3, ms(1)), candidate(1, ms(0))})->primary,
            std::vector<uint64_t>{3});
  EXPECT_TRUE(choose(SelectNodes{}, ResultMode::default_mode(), {candidate(3, ms(1))})->primary.empty());
  auto with_id = candidate(6, ms(1));
  with_id.capability_ids.push_back(filled(0x22));
  EXPECT_EQ(choose(SelectIdentifier{filled(0x22)}, ResultMode::default_mode(), {candidate(5, ms(0)), with_id})->primary,
            std::vector<uint64_t>{6});
}

TEST(SensingLeader, TagSelectorsNeedAssertionsByTheFleetRoot) {
  const LeaderLimits limits{4, 0, 4, 10};
  auto asserted = candidate(1, ms(1));
  asserted.tag_assertions.push_back({"k", "v", kRoot});
  auto foreign = candidate(2, ms(1));
  foreign.tag_assertions.push_back({"k", "v", filled(0x01)});
  const auto bare = candidate(3, ms(1));
  const std::vector<CandidateProvider> all{asserted, foreign, bare};
  EXPECT_EQ(resolve_candidates(SelectTags{}, ResultMode::default_mode(), all, kScope, kRoot, limits)->primary.size(), 3u);
  EXPECT_EQ(resolve_candidates(SelectTags{{{"k", "v"}}}, ResultMode::default_mode(), all, kScope, kRoot, limits)->primary,
            std::vector<uint64_t>{1});
  EXPECT_TRUE(resolve_candidates(SelectTags{{{"k", "v"}, {"x", "y"}}}, ResultMode::default_mode(), all, kScope, kRoot,
                                 limits)
                  ->primary.empty());
}

ProximityNodeId graph_id(uint64_t n) {
  ProximityNodeId id{};
  for (int i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

TEST(SensingLeader, RouteEstimates) {
  ProximityGraph g(graph_id(1), ProximityConfig{});
  EXPECT_EQ(proximity_route_estimate(g, 1), Duration::zero());
  g.insert_or_update_edge(graph_id(1), graph_id(2), 0);
  EXPECT_EQ(proximity_route_estimate(g, 2), ms(50));
  g.insert_or_update_edge(graph_id(1), graph_id(3), 30'000);
  g.insert_or_update_edge(graph_id(3), graph_id(1), 20'000);
  EXPECT_EQ(proximity_route_estimate(g, 3), ms(20));
  g.insert_or_update_edge(graph_id(4), graph_id(1), 40'000);
  EXPECT_EQ(proximity_route_estimate(g, 4), ms(40));
  g.insert_or_update_edge(graph_id(2), graph_id(5), 1);
  g.insert_or_update_edge(graph_id(5), graph_id(6), 1);
  EXPECT_EQ(proximity_route_estimate(g, 5), ms(100));  // path 1-2-5
  EXPECT_EQ(proximity_route_estimate(g, 6), ms(150));
  EXPECT_EQ(proximity_route_estimate(g, 99), secs(1));
}

struct LeaderFixture {
  SensingLeader leader{LeaderLimits{1, 2, 4, 10}, secs(30), 512, 3, kRoot};
  SensingFrameCounters counters;
  std::vector<CandidateProvider> candidates{candidate(9, ms(10)), candidate(8, ms(20))};

  InterestSpec spec() const {
    InterestSpec s = simple_spec("cap");
    s.selector = SelectAny{};
    return s;
  }
};

TEST(SensingLeader, RegistersConsumersWithTheChosenProviders) {
  LeaderFixture f;
  auto r = f.leader.register_capability_interest(f.spec(), 100, secs(1), secs(10), f.candidates, kT0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->created);
  EXPECT_EQ(r->providers, std::vector<uint64_t>{9});
  EXPECT_EQ(r->accepted, std::vector<uint64_t>{9});
  const ProviderInterestKey pkey{"cap", f.spec().interest_digest(), 9};
  EXPECT_NE(f.leader.relay.table.downstream_entry(pkey, DownstreamId::peer(100)), nullptr);
  EXPECT_EQ(f.leader.interest(r->key)->alternates, std::vector<uint64_t>{8});
  // A cached beat is delivered to the second consumer at once.
  auto v = view(1);
  v.interest = pkey.interest;
  (void)f.leader.relay.on_attestation(kT0, v, true);
  auto second = f.leader.register_capability_interest(f.spec(), 101, secs(1), secs(10), {}, kT0);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->providers, std::vector<uint64_t>{9});
  ASSERT_EQ(second->deliveries.size(), 1u);
  EXPECT_EQ(second->deliveries[0].downstream, DownstreamId::peer(101));
  EXPECT_FALSE(second->deliveries[0].live);
}

TEST(SensingLeader, NoProviderAcceptedLeavesNoInterest) {
  SensingLeader leader{LeaderLimits{1, 0, 4, 10}, secs(30), 1, 3, kRoot};
  InterestSpec a = simple_spec("cap");
  InterestSpec b = simple_spec("cap2");
  std::vector<CandidateProvider> c{candidate(9, ms(1))};
  ASSERT_TRUE(leader.register_capability_interest(a, 100, secs(1), secs(10), c, kT0));
  // Consumer 100 is at its quota of one row: its second interest is refused and gone.
  auto refused = leader.register_capability_interest(b, 100, secs(1), secs(10), c, kT0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LeaderRegisterError::Kind::NoProviderAccepted);
  EXPECT_EQ(leader.interest({"cap2", b.interest_digest()}), nullptr);
  // ... but an interest another consumer still holds stays.
  auto again = leader.register_capability_interest(a, 100, secs(1), secs(10), c, kT0);
  ASSERT_TRUE(again);  // a refresh
  ASSERT_TRUE(leader.register_capability_interest(b, 200, secs(1), secs(10), c, kT0));
  EXPECT_FALSE(leader.register_capability_interest(b, 100, secs(1), secs(10), c, kT0));
  EXPECT_NE(leader.interest({"cap2", b.interest_digest()}), nullptr);
  // No candidates at all.
  EXPECT_EQ(leader.register_capability_interest(simple_spec("none"), 1, secs(1), secs(1), {}, kT0).error().kind,
            LeaderRegisterError::Kind::NoProviderAccepted);
  EXPECT_EQ(leader.interest_count(), 2u);
}

TEST(SensingLeader, FrameRegistrationChecksInOrder) {
  using K = LeaderRegisterError::Kind;
  LeaderFixture f;
  auto frame = SensingInterestFrame::provider_registration(f.spec(), 0, secs(1), secs(3600));
  frame.kind = InterestFrameKind::LeaderRegister;
  frame.consumer = 100;
  struct Case {
    const char* name;
    std::function<void(SensingInterestFrame&, uint64_t&, AudienceScopeCommitment&, AudienceScopeCommitment&)> edit;
    K kind;
    uint64_t leader_rejects, mismatches, spec_rejects;
  } cases[] = {
      {"provider form", [](auto& fr, auto&, auto&, auto&) { fr.kind = InterestFrameKind::ProviderRegister; },
       K::NotLeaderRegistration, 0, 0, 0},
      {"consumer mismatch", [](auto&, uint64_t& s, auto&, auto&) { s = 101; }, K::ConsumerMismatch, 1, 1, 0},
      {"bad constraints", [](auto& fr, auto&, auto&, auto&) { fr.constraints = {0, 0, 0}; }, K::InvalidConstraints, 0,
       0, 1},
      {"interest digest", [](auto& fr, auto&, auto&, auto&) { fr.interest_digest[0] ^= 1; }, K::InterestDigestMismatch,
       0, 1, 0},
      {"frame scope", [](auto&, auto&, auto& expected, auto& node) { expected = node = filled(1); }, K::ScopeMismatch, 1,
       1, 0},
      {"node scope", [](auto&, auto&, auto&, auto& node) { node = filled(1); }, K::ScopeMismatch, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SensingFrameCounters counters;
    auto fr = frame;
    uint64_t sender = 100;
    AudienceScopeCommitment expected = kScope, node = kScope;
    c.edit(fr, sender, expected, node);
    auto r = f.leader.register_from_frame(fr, sender, expected, node, counters, f.candidates, kT0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(counters.leader_rejects.load(), c.leader_rejects) << c.name;
    EXPECT_EQ(counters.mismatches.load(), c.mismatches) << c.name;
    EXPECT_EQ(counters.spec_rejects.load(), c.spec_rejects) << c.name;
  }
  EXPECT_EQ(f.leader.interest_count(), 0u);
  // The lease is clamped to the leader's maximum.
  auto ok = f.leader.register_from_frame(frame, 100, kScope, kScope, f.counters, f.candidates, kT0);
  ASSERT_TRUE(ok);
  const ProviderInterestKey pkey{"cap", f.spec().interest_digest(), 9};
  EXPECT_EQ(f.leader.relay.table.downstream_entry(pkey, DownstreamId::peer(100))->lease, secs(30));
}

TEST(SensingLeader, DeclarerOrderingIsByTheFirstValue) {
  std::vector<DeclarerRecord> r{{3, 0, {}}, {1, 5, {"a"}}, {2, 0, {}}, {1, 6, {"b"}}};
  sort_declarers(r);
  EXPECT_EQ(r[0].first, 1u);
  EXPECT_EQ(r[1].first, 1u);
  EXPECT_EQ(r[2].first, 2u);
  EXPECT_EQ(r[3].first, 3u);
}

TEST(OriginEmitter, RegistrationIntervalsAndRefusals) {
  OriginEmitter e(7, 1, ms(50));
  EXPECT_EQ(OriginEmitter(7, 1, Duration::zero()).min_interval(), ms(50));
  const InterestSpec s = simple_spec("cap");
  const Digest256 d = s.interest_digest();
  EXPECT_EQ(e.register_interest(s, ms(40), kT0), (EmitterRegistration{EmitterRegistration::Kind::BelowFloor, ms(50)}));
  EXPECT_EQ(e.stamp(), 0u);
  struct Case {
    Duration requested, emit;
  } cases[] = {{ms(50), ms(50)}, {secs(1), ms(500)}, {secs(3), ms(1500)}, {ms(60), ms(50)}};
  for (const auto& c : cases) {
    EXPECT_EQ(e.register_interest(s, c.requested, kT0).kind, EmitterRegistration::Kind::Registered);
    EXPECT_EQ(e.slot(d)->registration->emit_interval, c.emit);
  }
  EXPECT_EQ(e.live_registrations(), 1u);
  // A refresh with an unchanged interval touches only the stamps.
  const MonoTime due = e.slot(d)->registration->next_due;
  e.register_interest(s, ms(60), at(secs(5)));
  EXPECT_EQ(e.slot(d)->registration->next_due, due);
  EXPECT_EQ(e.slot(d)->registration->refreshed, e.stamp());
  // After an emission, a new interval moves next_due to the last emission + emit.
  e.register_interest(s, secs(1), kT0);
  auto beats = e.take_due(at(secs(10)), 0);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].beat.sequence, 0u);
  EXPECT_EQ(beats[0].predicate->capability, "cap");
  e.register_interest(s, secs(2), at(ms(10400)));
  EXPECT_EQ(e.slot(d)->registration->next_due, at(secs(11)));
}

TEST(OriginEmitter, FullRefusalBeatsAndRetirement) {
  OriginEmitter e(7, 3, ms(50));
  for (int i = 0; i < 1024; ++i)
    ASSERT_EQ(e.register_interest(simple_spec("c" + std::to_string(i)), secs(1), kT0).kind,
              EmitterRegistration::Kind::Registered);
  const uint64_t stamp = e.stamp();
  EXPECT_EQ(e.register_interest(simple_spec("new"), secs(1), kT0).kind, EmitterRegistration::Kind::Full);
  EXPECT_EQ(e.stamp(), stamp);
  EXPECT_EQ(e.register_interest(simple_spec("c0"), secs(1), kT0).kind, EmitterRegistration::Kind::Registered);
  e.retire_if_stale(simple_spec("c1").interest_digest(), e.stamp());
  EXPECT_EQ(e.register_interest(simple_spec("new"), secs(1), kT0).kind, EmitterRegistration::Kind::Registered);
  // Retirement decided on an old stamp does not undo a newer registration.
  const uint64_t old = e.stamp();
  e.register_interest(simple_spec("c2"), secs(2), kT0);
  e.retire_if_stale(simple_spec("c2").interest_digest(), old);
  EXPECT_TRUE(e.slot(simple_spec("c2").interest_digest())->registration);

  // Refusal beats take the slot's sequences; retirement keeps them.
  const InterestSpec r = simple_spec("refused");
  auto b0 = e.refusal_beat(r, secs(1), 4);
  auto b1 = e.refusal_beat(r, secs(1), 4);
  EXPECT_EQ(b0.sequence, 0u);
  EXPECT_EQ(b1.sequence, 1u);
  EXPECT_EQ(b0.status, kRefusalStatus);
  EXPECT_EQ(b0.reason, StatusReason::of(kRefusalReason));
  EXPECT_FALSE(b0.aux_duration);
  EXPECT_EQ(b0.interval, secs(1));
  EXPECT_EQ(b0.origin, 7u);
  EXPECT_EQ(b0.incarnation, 3u);
  EXPECT_EQ(b0.generation, 4u);
  EXPECT_EQ(b0.scope, r.scope);
  e.retire_if_stale(simple_spec("c3").interest_digest(), e.stamp());
  ASSERT_EQ(e.register_interest(r, secs(1), kT0).kind, EmitterRegistration::Kind::Registered);
  e.retire_if_stale(r.interest_digest(), e.stamp());
  EXPECT_EQ(e.refusal_beat(r, secs(1), 4).sequence, 2u);
}

TEST(OriginEmitter, TrimsRetiredSlotsOldestFirst) {
  OriginEmitter e(7, 1, ms(50));
  // 8193 slots: 100 live, the rest made by refusal beats (never live).
  for (int i = 0; i < 100; ++i) e.register_interest(simple_spec("live" + std::to_string(i)), secs(1), kT0);
  for (int i = 0; i < 8092; ++i) e.refusal_beat(simple_spec("r" + std::to_string(i)), secs(1), 0);
  EXPECT_EQ(e.slot_count(), 8192u);
  e.refusal_beat(simple_spec("r-last"), secs(1), 0);
  EXPECT_EQ(e.slot_count(), 6144u);
  EXPECT_EQ(e.slot(simple_spec("r0").interest_digest()), nullptr);
  EXPECT_NE(e.slot(simple_spec("r-last").interest_digest()), nullptr);
  EXPECT_EQ(e.live_registrations(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_NE(e.slot(simple_spec("live" + std::to_string(i)).interest_digest()), nullptr);
}

// A trimmed slot must not restart its sequence under the same incarnation:
// every gate downstream would drop the beats as replays.
TEST(OriginEmitter, SequencesContinueAfterTheirSlotWasTrimmed) {
  OriginEmitter e(7, 1, ms(50));
  const InterestSpec s = simple_spec("first");
  for (int i = 0; i < 5; ++i) e.refusal_beat(s, secs(1), 0);  // sequences 0..4
  for (int i = 0; i < 8192; ++i) e.refusal_beat(simple_spec("f" + std::to_string(i)), secs(1), 0);
  ASSERT_EQ(e.slot(s.interest_digest()), nullptr);  // trimmed
  IncarnationSeqGate gate;
  ASSERT_EQ(gate.admit(7, s.interest_digest(), 1, 4, filled(1)), GateVerdict::Admitted);
  ASSERT_EQ(e.register_interest(s, secs(1), kT0).kind, EmitterRegistration::Kind::Registered);
  auto beats = e.take_due(kT0, 0);
  auto it = std::find_if(beats.begin(), beats.end(), [&](const DueStream& b) { return b.beat.interest == s.interest_digest(); });
  ASSERT_NE(it, beats.end());
  EXPECT_GE(it->beat.sequence, 5u);
  EXPECT_EQ(gate.admit(7, s.interest_digest(), 1, it->beat.sequence, filled(2)), GateVerdict::Admitted);
}

// Peer-supplied intervals and leases of 2^64 - 1 seconds leave every table
// working instead of overflowing the clock.
TEST(SensingSaturation, HugeIntervalsAndLeases) {
  const Duration huge = Duration::from_secs(UINT64_MAX);
  InterestTable t(512);
  ASSERT_TRUE(t.register_row(key(1), kP1, huge, huge, kScope, kT0));
  EXPECT_EQ(t.downstream_entry(key(1), kP1)->deadline, MonoTime::max());
  EXPECT_TRUE(t.expire(at(secs(1'000'000))).empty());
  EXPECT_EQ(t.aggregate(key(1), at(secs(1'000'000))), huge);

  SensingRelay relay(512, UINT32_MAX);
  ASSERT_TRUE(relay.register_downstream(key(1), kP1, huge, huge, kScope, kT0));
  auto v = view(1);
  v.interval = huge;
  EXPECT_EQ(relay.on_attestation(kT0, v, true).size(), 1u);
  EXPECT_EQ(relay.slot(key(1), kP1)->next_allowed, MonoTime::max());
  EXPECT_EQ(relay.on_attestation(at(secs(1)), view(2, 2), true).size(), 1u);  // status change still goes
  relay.gc_dead_slots(at(secs(1)));
  EXPECT_NE(relay.slot(key(1), kP1), nullptr);

  OriginEmitter e(7, 1, ms(50));
  ASSERT_EQ(e.register_interest(simple_spec("cap"), huge, kT0).kind, EmitterRegistration::Kind::Registered);
  EXPECT_EQ(e.take_due(kT0, 0).size(), 1u);
  EXPECT_TRUE(e.take_due(at(secs(1'000'000)), 0).empty());
  e.register_interest(simple_spec("cap"), ms(100), at(secs(1)));
  EXPECT_EQ(e.slot(simple_spec("cap").interest_digest())->registration->next_due, at(secs(1)));
}

}  // namespace
}  // namespace zav::zura::sensing
