// The incarnation gate and observation cells, on instants the test steps.
#include <gtest/gtest.h>

#include "sensing_fixture.h"
#include "zura/sensing/incarnation_gate.h"
#include "zura/sensing/observation_cell.h"

namespace zav::zura::sensing {
namespace {

using namespace testing;
using V = GateVerdict;


TEST(IncarnationGate, OrdersByIncarnationAndSequence) {
  struct Step {
    uint64_t incarnation, sequence;
    uint8_t transcript;
    V verdict;
  } steps[] = {
      {1, 5, 0xA, V::Admitted},          {1, 5, 0xA, V::Replayed},
      {1, 6, 0xB, V::Admitted},          {1, 5, 0xC, V::Replayed},
      {0, 9, 0xD, V::StaleIncarnation},  {1, 6, 0xE, V::Equivocation},
      {1, 7, 0xF, V::Fenced},            {0, 1, 0xF, V::Fenced},
      {2, 0, 0x1, V::Admitted},          {1, 99, 0x2, V::Fenced},
      {2, 0, 0x1, V::Replayed},          {3, 0, 0x3, V::Admitted},
  };
  IncarnationSeqGate gate;
  const auto interest = filled(1);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    EXPECT_EQ(gate.admit(42, interest, s.incarnation, s.sequence, filled(s.transcript)), s.verdict) << "step " << i;
  }
  EXPECT_EQ(gate.admissions(), std::size(steps));
  // The stored position survived the equivocation and moved with the later admissions.
  EXPECT_EQ(gate.entry(42, interest)->incarnation, 3u);
  EXPECT_EQ(gate.entry(42, interest)->fence, 1u);
  // Another interest of the same origin is its own entry.
  EXPECT_EQ(gate.admit(42, filled(2), 1, 6, filled(0xE)), V::Admitted);
}

TEST(IncarnationGate, StaleCallsStillTouch) {
  IncarnationSeqGate gate;
  ASSERT_EQ(gate.admit(1, filled(1), 5, 0, filled(0)), V::Admitted);
  const uint64_t before = gate.entry(1, filled(1))->touched;
  ASSERT_EQ(gate.admit(2, filled(1), 5, 0, filled(0)), V::Admitted);
  EXPECT_EQ(gate.admit(1, filled(1), 4, 0, filled(0)), V::StaleIncarnation);
  EXPECT_GT(gate.entry(1, filled(1))->touched, before);
}

TEST(IncarnationGate, EvictsUnfencedLeastRecentlyTouchedFirst) {
  IncarnationSeqGate gate;
  const auto interest = filled(7);
  // Origin 0 is the oldest entry and fenced; origins 1.. follow.
  ASSERT_EQ(gate.admit(0, interest, 1, 1, filled(1)), V::Admitted);
  ASSERT_EQ(gate.admit(0, interest, 1, 1, filled(2)), V::Equivocation);
  for (uint64_t o = 1; o < 8192; ++o) ASSERT_EQ(gate.admit(o, interest, 1, 1, filled(1)), V::Admitted);
  // Touch origin 1 again so that it is recent.
  EXPECT_EQ(gate.admit(1, interest, 1, 1, filled(1)), V::Replayed);
  EXPECT_EQ(gate.size(), 8192u);
  EXPECT_EQ(gate.admit(8192, interest, 1, 1, filled(1)), V::Admitted);  // the 8193rd
  EXPECT_EQ(gate.size(), 6144u);
  EXPECT_NE(gate.entry(0, interest), nullptr);  // fenced survives
  EXPECT_NE(gate.entry(1, interest), nullptr);  // recently touched
  for (uint64_t o = 2; o <= 2050; ++o) EXPECT_EQ(gate.entry(o, interest), nullptr) << o;
  EXPECT_NE(gate.entry(2051, interest), nullptr);
  EXPECT_NE(gate.entry(8192, interest), nullptr);
  // An evicted origin starts afresh.
  EXPECT_EQ(gate.admit(2, interest, 1, 1, filled(1)), V::Admitted);
}

ObservedBeat beat(Duration interval, bool live, uint64_t incarnation = 1, uint64_t generation = 0, uint8_t status = 1) {
  return ObservedBeat{interval, std::nullopt, incarnation, generation, 0, status, live};
}

TEST(ObservationCell, LivenessWithMissFactorThree) {
  ObservationCell cell(kT0, secs(1), 3);
  EXPECT_EQ(cell.deadline(), at(secs(3)));
  EXPECT_EQ(cell.state(), CellState::Pending);
  EXPECT_EQ(cell.observed_status(), 2);
  // A live beat whose own interval is 2 s: 6 s after the beat.
  auto o = cell.on_admitted_beat(at(secs(1)), beat(secs(2), true));
  EXPECT_EQ(o.outcome, 1);
  EXPECT_EQ(cell.deadline(), at(secs(7)));
  EXPECT_EQ(cell.observed_status(), 1);
  // Same incarnation and generation, not live: nothing moves.
  o = cell.on_admitted_beat(at(secs(2)), beat(secs(2), false));
  EXPECT_EQ(o.outcome, 1);
  EXPECT_EQ(cell.deadline(), at(secs(7)));
  // A new incarnation while live: restarting, deadline kept.
  o = cell.on_admitted_beat(at(secs(3)), beat(secs(2), false, 2));
  EXPECT_EQ(o.outcome, 2);
  EXPECT_EQ(cell.state(), CellState::Restarting);
  EXPECT_EQ(cell.cause(), kCauseIncarnation);
  EXPECT_EQ(cell.deadline(), at(secs(7)));
  EXPECT_EQ(cell.observed_status(), 2);
  // A new generation: pending again, deadline restarted from now.
  o = cell.on_admitted_beat(at(secs(4)), beat(secs(2), false, 2, 1));
  EXPECT_EQ(o.outcome, 0);
  EXPECT_EQ(cell.state(), CellState::Pending);
  EXPECT_EQ(cell.cause(), kCauseGeneration);
  EXPECT_EQ(cell.deadline(), at(secs(7)));  // 4 s + 1 s × 3
  EXPECT_EQ(cell.observed_status(), 1);     // pending with last status 1
  EXPECT_EQ(cell.last_outcome(), 0);
  // The first beat, not live, changes nothing but the record.
  ObservationCell fresh(kT0, secs(1), 3);
  o = fresh.on_admitted_beat(at(secs(1)), beat(secs(1), false, 9, 9));
  EXPECT_EQ(o.outcome, 0);
  EXPECT_EQ(fresh.deadline(), at(secs(3)));
  EXPECT_EQ(fresh.last_incarnation(), 9u);
}

TEST(ObservationCell, IntervalUpdatesMoveTheDeadlineByTheBudget) {
  ObservationCell pending(kT0, secs(1), 3);
  pending.update_interval(secs(4));
  EXPECT_EQ(pending.deadline(), at(secs(12)));
  pending.update_interval(secs(1));
  EXPECT_EQ(pending.deadline(), at(secs(3)));

  ObservationCell live(kT0, secs(1), 3);
  live.on_admitted_beat(kT0, beat(secs(5), true));
  const MonoTime d = live.deadline();
  EXPECT_EQ(d, at(secs(15)));
  live.update_interval(secs(4));  // budget stays 5 s × 3
  EXPECT_EQ(live.deadline(), d);
  live.update_interval(secs(6));
  EXPECT_EQ(live.deadline(), at(secs(18)));

  ObservationCell restarting(kT0, secs(1), 3);
  restarting.on_admitted_beat(kT0, beat(secs(1), true));
  restarting.on_admitted_beat(kT0, beat(secs(1), false, 2));
  const MonoTime r = restarting.deadline();
  restarting.update_interval(secs(10));
  EXPECT_EQ(restarting.deadline(), r);
  EXPECT_EQ(restarting.interval(), secs(10));
}

TEST(ObservationCell, HugeIntervalsSaturate) {
  ObservationCell cell(kT0, Duration::never(), 3);
  EXPECT_EQ(cell.deadline(), MonoTime::max());
  cell.on_admitted_beat(kT0, beat(Duration::from_secs(UINT64_MAX), true));
  EXPECT_EQ(cell.deadline(), MonoTime::max());
  cell.update_interval(ms(1));  // the last beat's interval keeps the budget
  EXPECT_EQ(cell.deadline(), MonoTime::max());
  ObservationCell pending(kT0, Duration::from_secs(UINT64_MAX), 3);
  pending.update_interval(ms(1));
  EXPECT_EQ(pending.deadline(), at(ms(3)));  // not before the cell existed
  EXPECT_EQ(pending.state(), CellState::Pending);
}

}  // namespace
}  // namespace zav::zura::sensing

#include <atomic>
#include <barrier>
#include <thread>

#include "zura/sensing/observations.h"
#include "zura/sensing/upstream_damper.h"

namespace zav::zura::sensing {
namespace {

TEST(UpstreamDamper, AdmitsOncePerWindow) {
  UpstreamDamper damper;
  const auto d = filled(3);
  EXPECT_TRUE(damper.admits(1, d, ms(100), at(ms(0))));
  EXPECT_FALSE(damper.admits(1, d, ms(100), at(ms(50))));
  EXPECT_TRUE(damper.admits(2, d, ms(100), at(ms(50))));  // another upstream
  EXPECT_TRUE(damper.admits(1, d, ms(100), at(ms(120))));
  EXPECT_FALSE(damper.admits(1, d, ms(100), at(ms(200))));
  EXPECT_FALSE(damper.admits(1, d, ms(100), at(ms(10))));  // a clock that reads earlier
  EXPECT_TRUE(damper.admits(1, d, ms(100), at(ms(220))));
}

TEST(UpstreamDamper, PrunesOnlyPastItsSoftBound) {
  UpstreamDamper damper;
  for (uint64_t i = 0; i < 2048; ++i) ASSERT_TRUE(damper.admits(i, filled(1), ms(10), at(ms(0))));
  for (uint64_t i = 0; i < 2047; ++i) ASSERT_TRUE(damper.admits(i, filled(2), ms(10), at(ms(150))));
  ASSERT_TRUE(damper.admits(5000, filled(2), ms(10), at(ms(150))));
  EXPECT_EQ(damper.size(), 4096u);  // at the bound: nothing pruned
  ASSERT_TRUE(damper.admits(5001, filled(2), ms(10), at(ms(160))));
  EXPECT_EQ(damper.size(), 2049u);  // the 2048 written 160 ms before went
}

// Used without an outer lock: of a burst from many threads at one instant
// exactly one is admitted per pair, while other threads fill the map past
// its bound and prune it.
TEST(UpstreamDamper, ConcurrentCallersAdmitOncePerPair) {
  UpstreamDamper damper;
  std::atomic<int> admitted{0};
  std::barrier both_phases(4);
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // At one instant: nothing is old enough to prune yet.
      for (uint64_t i = 0; i < 1500; ++i) {
        if (damper.admits(7, filled(7), ms(100), at(ms(0)))) admitted.fetch_add(1);
        (void)damper.admits(1000 + t * 1500 + i, filled(1), ms(100), at(ms(0)));
      }
      both_phases.arrive_and_wait();
      // Later: every call past the bound prunes while the others insert.
      for (uint64_t i = 0; i < 1500; ++i) (void)damper.admits(100'000 + t * 1500 + i, filled(2), ms(100), at(ms(200)));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_LE(damper.size(), 6000u);
}

ReadinessAttestation attestation(uint8_t status, uint64_t generation = 0, std::optional<Duration> aux = std::nullopt) {
  ReadinessAttestation a;
  a.body.status = status;
  a.body.generation = generation;
  a.body.aux_duration = aux;
  a.body.incarnation = 1;
  a.body.interval = secs(1);
  return a;
}

TEST(SensingObservations, ConsumerCellsReportVisibleChanges) {
  SensingObservations obs;
  const ProviderInterestKey k{"cap", filled(1), 9};
  EXPECT_TRUE(obs.feed_consumer_cell(k, attestation(1), true, secs(1), 3, kT0));
  EXPECT_EQ(obs.consumer_cell(k)->observed_status(), 1);
  EXPECT_FALSE(obs.feed_consumer_cell(k, attestation(1), true, secs(1), 3, at(secs(1))));
  EXPECT_TRUE(obs.feed_consumer_cell(k, attestation(1, 0, secs(5)), true, secs(1), 3, at(secs(2))));
  EXPECT_TRUE(obs.feed_consumer_cell(k, attestation(1, 1, secs(5)), true, secs(1), 3, at(secs(3))));
  EXPECT_TRUE(obs.feed_consumer_cell(k, attestation(0, 1, secs(5)), true, secs(1), 3, at(secs(4))));
}

TEST(SensingObservations, ReconcileFollowsTheLocalConsumer) {
  std::mutex table_mu, obs_mu;
  InterestTable table(512);
  SensingObservations obs;
  int woken = 0;
  const std::function<void()> wake = [&] { ++woken; };
  const ProviderInterestKey k{"cap", filled(1), 9};
  // Neither consumer nor cell: nothing changes, nobody is woken.
  EXPECT_FALSE(reconcile_local_consumer_cell(table_mu, table, obs_mu, obs, wake, k, kT0));
  EXPECT_EQ(woken, 0);
  ASSERT_TRUE(table.register_row(k, DownstreamId::local_consumer_a(), secs(2), secs(10), filled(0), kT0));
  obs.feed_consumer_cell(k, attestation(1), true, secs(2), 3, kT0);
  EXPECT_FALSE(reconcile_local_consumer_cell(table_mu, table, obs_mu, obs, wake, k, kT0));
  EXPECT_EQ(obs.consumer_cell(k)->interval(), secs(2));
  // The consumer's lease ran out: the cell goes and watchers hear of it.
  EXPECT_TRUE(reconcile_local_consumer_cell(table_mu, table, obs_mu, obs, wake, k, at(secs(10))));
  EXPECT_EQ(obs.consumer_cell(k), nullptr);
  EXPECT_EQ(woken, 1);
}

}  // namespace
}  // namespace zav::zura::sensing
