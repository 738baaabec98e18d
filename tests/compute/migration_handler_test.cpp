// Whole migrations between handlers, with a producer delivering between
// every two messages, and the refusals of a fourth node's messages.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "compute/daemon_host.h"
#include "migration_mesh.h"

namespace zav::compute {
namespace {

using testing::ComputeNode;
using testing::RecordingDaemon;
using testing::Router;
using testing::allow;
using testing::seeded_keypair;

constexpr uint64_t kO = 0x10, kS = 0x20, kT = 0x30, kStranger = 0x40;

// Delivers one event per call to wherever the daemon lives, the source
// first; remembers what landed where and every output event.
struct Producer {
  ComputeNode* source;
  ComputeNode* target;
  uint64_t origin;
  uint64_t next = 1;
  std::vector<std::string> applied;
  std::vector<std::string> refused;
  std::vector<CausalEvent> outputs;
  size_t first_on_target = SIZE_MAX;  // index into outputs

  void deliver_one() {
    const std::string payload = fmt::format("e{}", next);
    auto ev = CausalEvent{CausalLink{0xAB, 0, next++, 0}, base::Bytes::copy_from(payload), 0};
    auto r = source->registry->deliver(origin, ev);
    if (!r && (r.error().kind == DaemonErrorKind::Migrating || r.error().kind == DaemonErrorKind::NotFound)) {
      r = target->registry->deliver(origin, ev);  // the producer retries on the target
      if (r && first_on_target == SIZE_MAX) first_on_target = outputs.size();
    }
    if (r) {
      applied.push_back(payload);
      outputs.insert(outputs.end(), r->begin(), r->end());
    } else {
      refused.push_back(payload);
    }
  }
};

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

struct Topology {
  const char* name;
  uint64_t orchestrator;  // kO, kS or kT
};

class Migration : public ::testing::TestWithParam<Topology> {};

TEST_P(Migration, EveryEventLandsOnceOrIsRefusedAndTheChainLinksUp) {
  const uint64_t o = GetParam().orchestrator;
  ComputeNode orch(kO, allow({}));
  ComputeNode src(kS, allow({o}));
  ComputeNode dst(kT, allow({o}));
  Router router;
  for (auto* n : {&orch, &src, &dst}) router.add(*n);
  ComputeNode& driver = o == kO ? orch : o == kS ? src : dst;

  const auto keypair = seeded_keypair(7);
  const uint64_t origin = keypair.origin_hash();
  ASSERT_TRUE(src.registry->register_daemon(
      DaemonHost::create(std::make_unique<RecordingDaemon>("r", std::vector<std::string>{"out"}), keypair)));
  dst.provision(keypair);

  Producer producer{&src, &dst, origin, 1, {}, {}, {}};
  for (int i = 0; i < 5; ++i) producer.deliver_one();
  router.between = [&] { producer.deliver_one(); };

  auto first = driver.orchestrator->start_migration(origin, kS, kT);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(driver.orchestrator->status(origin), o == kS ? MigrationPhase::Transfer : MigrationPhase::Snapshot);
  router.send_to(o, o == kS ? kT : kS, *first);
  producer.deliver_one();
  router.run();
  for (int i = 0; i < 5; ++i) producer.deliver_one();

  for (const auto& e : router.errors) ADD_FAILURE() << e.to_string();
  EXPECT_FALSE(driver.orchestrator->status(origin));
  EXPECT_FALSE(src.registry->contains(origin));
  EXPECT_FALSE(src.source->has_state(origin));
  EXPECT_FALSE(dst.target->state(origin));
  EXPECT_TRUE(dst.target->completed(origin));
  EXPECT_FALSE(dst.factories->get(origin));  // the pre-provisioned keypair is gone with its entry
  EXPECT_EQ(dst.handler->reassembly_bytes(), 0u);

  // The target's state holds every applied event once, in order; refused
  // events are nowhere.
  auto snap = dst.registry->snapshot(origin);
  ASSERT_TRUE(snap && *snap);
  EXPECT_EQ((*snap)->state.as_string_view(), joined(producer.applied));
  EXPECT_EQ(producer.refused.size() + producer.applied.size(), producer.next - 1);
  EXPECT_FALSE(producer.refused.empty());  // some arrived while the daemon was in flight
  for (const auto& r : producer.refused) EXPECT_EQ((*snap)->state.as_string_view().find(r + ","), std::string::npos);
  // The chain continues across the move: each output's parent covers the
  // previous link and payload.
  ASSERT_EQ(producer.outputs.size(), producer.applied.size());
  // The restored host takes the snapshot's state as its head payload.
  ASSERT_LT(producer.first_on_target, producer.outputs.size());
  const std::vector<std::string> moved(producer.applied.begin(), producer.applied.begin() + producer.first_on_target);
  const std::string state_at_snapshot = joined(moved);
  CausalLink prev{origin, 0, 0, 0};
  base::Bytes prev_payload;
  for (size_t i = 0; i < producer.outputs.size(); ++i) {
    const auto& e = producer.outputs[i];
    if (i == producer.first_on_target) prev_payload = base::Bytes::copy_from(state_at_snapshot);
    EXPECT_EQ(e.link.sequence, prev.sequence + 1);
    EXPECT_EQ(e.link.parent_hash, causal_parent_hash(prev, prev_payload.span())) << i;
    prev = e.link;
    prev_payload = e.payload;
  }
  EXPECT_EQ((*snap)->head_link, prev);
}

INSTANTIATE_TEST_SUITE_P(Topologies, Migration,
                         ::testing::Values(Topology{"ThreeNodes", kO}, Topology{"OrchestratorIsSource", kS},
                                           Topology{"OrchestratorIsTarget", kT}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MigrationFailure, DroppedChunkThenAbortLeavesNoStateAnywhere) {
  ComputeNode orch(kO, allow({}));
  ComputeNode src(kS, allow({kO}));
  ComputeNode dst(kT, allow({kO}));
  Router router;
  for (auto* n : {&orch, &src, &dst}) router.add(*n);
  const auto keypair = seeded_keypair(7);
  const uint64_t origin = keypair.origin_hash();
  ASSERT_TRUE(src.registry->register_daemon(DaemonHost::create(std::make_unique<RecordingDaemon>(), keypair)));
  ASSERT_TRUE(src.registry->deliver(origin, CausalEvent{{1, 0, 1, 0}, base::Bytes(std::vector<uint8_t>(15000, 'x')), 0}));
  dst.provision(keypair);
  router.drop = [](const Router::Envelope& e) {
    auto m = wire::decode(e.bytes.span());
    auto* ready = std::get_if<msg::SnapshotReady>(&*m);
    return e.to == kT && ready && ready->chunk_index == 1;
  };
  router.send_to(kO, kS, orch.orchestrator->start_migration(origin, kS, kT).value());
  router.run();
  EXPECT_TRUE(dst.handler->has_reassembler(origin));
  EXPECT_GT(dst.handler->reassembly_bytes(), 0u);
  EXPECT_TRUE(src.registry->is_migrating(origin));

  auto failed = orch.orchestrator->abort_migration_with_reason(origin, MigrationFailureReason{MigrationFailureReason::NotReadyTimeout{5}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::get<msg::MigrationFailed>(*failed).reason.to_string(), "source gave up after 5 NotReady retries");
  router.send_to(kO, kT, {*failed});
  router.send_to(kO, kS, {*failed});
  router.run();
  for (const auto& e : router.errors) ADD_FAILURE() << e.to_string();
  EXPECT_FALSE(dst.handler->has_reassembler(origin));
  EXPECT_EQ(dst.handler->reassembly_bytes(), 0u);
  EXPECT_FALSE(dst.target->state(origin));
  EXPECT_FALSE(dst.registry->contains(origin));
  EXPECT_FALSE(src.source->has_state(origin));
  EXPECT_TRUE(src.registry->deliver(origin, testing::event_from(1, 2, "after")));  // back at work on the source
  EXPECT_FALSE(orch.orchestrator->status(origin));
}

// A migration halted after the target's replay: every role holds state.
struct Halted {
  ComputeNode orch, src, dst;
  Router router;
  uint64_t origin = seeded_keypair(7).origin_hash();
  explicit Halted(OrchestratorPolicy policy)
      : orch(kO, policy), src(kS, policy), dst(kT, policy) {
    for (auto* n : {&orch, &src, &dst}) router.add(*n);
    const auto keypair = seeded_keypair(7);
    (void)src.registry->register_daemon(DaemonHost::create(std::make_unique<RecordingDaemon>(), keypair));
    dst.provision(keypair, kO);
    router.drop = [](const Router::Envelope& e) { return e.to == kS && e.bytes[0] == 4; };  // CutoverNotify
    router.send_to(kO, kS, orch.orchestrator->start_migration(origin, kS, kT).value());
    router.run();
  }
};

struct Observed {
  std::optional<MigrationPhase> phase;
  bool source_state, target_state, on_source, on_target;
  uint64_t target_last;
  size_t reassembly;
  friend bool operator==(const Observed&, const Observed&) = default;
};

Observed observe(Halted& h) {
  auto st = h.dst.target->state(h.origin);
  uint64_t last = 0;
  if (st) {
    std::lock_guard lk(st->mu);
    last = st->s.last_seq;
  }
  return {h.orch.orchestrator->status(h.origin), h.src.source->has_state(h.origin), st != nullptr,
          h.src.registry->contains(h.origin), h.dst.registry->contains(h.origin), last,
          h.dst.handler->reassembly_bytes() + h.src.handler->reassembly_bytes()};
}

TEST(MigrationSpoofing, AFourthNodeChangesNothing) {
  const std::vector<std::pair<const char*, OrchestratorPolicy>> policies = {
      {"LocalOnly", OrchestratorPolicy{}},
      {"AllowList", allow({kO})},
      {"Any", OrchestratorPolicy{OrchestratorPolicy::Kind::Any, nullptr}},
  };
  const uint64_t unknown = seeded_keypair(9).origin_hash();
  for (const auto& [name, policy] : policies) {
    SCOPED_TRACE(name);
    // The orchestrator was admitted when the migration started; the policy
    // under test rules from here on.
    Halted h(allow({kO}));
    h.src.install(policy);
    h.dst.install(policy);
    const bool any = policy.kind == OrchestratorPolicy::Kind::Any;
    ASSERT_EQ(h.orch.orchestrator->status(h.origin), MigrationPhase::Cutover);
    const Observed before = observe(h);
    h.dst.provision(seeded_keypair(9));  // a factory for a daemon nobody migrates

    std::vector<uint8_t> snap_chunk = [] {
      StateSnapshot s;
      s.entity_id = seeded_keypair(9).entity_id();
      s.head_link = {s.entity_id.origin_hash(), 0, 0, 0};
      return s.try_to_bytes().value();
    }();
    struct Spoof {
      const char* what;
      ComputeNode* to;
      MigrationMessage m;
    };
    const std::vector<Spoof> spoofs = {
        {"SnapshotReady, origin with a target state", &h.dst, msg::SnapshotReady{h.origin, base::Bytes::copy_from("xx"), 0, 0, 2}},
        {"SnapshotReady, factory without a principal", &h.dst, msg::SnapshotReady{unknown, base::Bytes::copy_from(snap_chunk), 0, 0, 1}},
        {"SnapshotReady, first of many chunks", &h.dst, msg::SnapshotReady{unknown, base::Bytes::copy_from("yy"), 0, 0, 3}},
        {"SnapshotReady, no factory", &h.dst, msg::SnapshotReady{0x77, base::Bytes::copy_from("zz"), 0, 0, 3}},
        {"BufferedEvents", &h.dst, msg::BufferedEvents{h.origin, {testing::event_from(1, 1, "forged")}}},
        {"CutoverNotify with a source state", &h.src, msg::CutoverNotify{h.origin, kStranger}},
        {"CutoverNotify without one", &h.dst, msg::CutoverNotify{h.origin, kStranger}},
        {"ActivateTarget", &h.dst, msg::ActivateTarget{h.origin}},
        {"TakeSnapshot", &h.src, msg::TakeSnapshot{h.origin, kStranger}},
        {"RestoreComplete", &h.orch, msg::RestoreComplete{h.origin, 0}},
        {"ActivateAck", &h.orch, msg::ActivateAck{h.origin, 0}},
        {"MigrationFailed", &h.dst, msg::MigrationFailed{h.origin, MigrationFailureReason{MigrationFailureReason::NotReady{}}}},
    };
    for (const auto& s : spoofs) {
      SCOPED_TRACE(s.what);
      // Under Any every node may hand this node a daemon it has a factory
      // for, and may ask for a snapshot: what that policy is for.
      const std::string what = s.what;
      if (any && (what.rfind("SnapshotReady, f", 0) == 0 || what == "TakeSnapshot")) continue;
      auto r = s.to->handler->handle(wire::encode(s.m).value(), kStranger);
      if (r) {
        // Only a refusal may come back, and only to the stranger.
        for (const auto& out : *r) {
          EXPECT_EQ(out.dest_node, kStranger);
          auto m = wire::decode(out.payload.span());
          EXPECT_TRUE(m && std::holds_alternative<msg::MigrationFailed>(*m));
        }
      }
      EXPECT_EQ(observe(h), before);
      EXPECT_FALSE(h.dst.registry->contains(unknown));
      EXPECT_FALSE(h.dst.handler->has_reassembler(unknown));
      EXPECT_FALSE(h.dst.handler->has_reassembler(0x77));
    }
    // The real principals finish the migration afterwards.
    h.router.drop = nullptr;
    h.router.errors.clear();
    h.router.send_to(kO, kS, {msg::CutoverNotify{h.origin, kT}});
    h.router.run();
    for (const auto& e : h.router.errors) ADD_FAILURE() << e.to_string();
    EXPECT_FALSE(h.orch.orchestrator->status(h.origin));
    EXPECT_TRUE(h.dst.registry->contains(h.origin));
  }
}

TEST(MigrationPolicy, SnapshotRequestsAndIdentitySealing) {
  const OrchestratorPolicy local{};
  const auto listed = allow({kO, kT});
  const OrchestratorPolicy any{OrchestratorPolicy::Kind::Any, allow({kT}).allow};
  const OrchestratorPolicy any_unlisted{OrchestratorPolicy::Kind::Any, nullptr};
  EXPECT_TRUE(local.admits(kS, kS));
  EXPECT_FALSE(local.admits(kO, kS));
  EXPECT_TRUE(listed.admits(kO, kS));
  EXPECT_FALSE(listed.admits(kStranger, kS));
  EXPECT_TRUE(any.admits(kStranger, kS));
  // A remote orchestrator gets the identity sealed only to a listed target.
  EXPECT_TRUE(any.may_seal_to(kT, kStranger, kS));
  EXPECT_FALSE(any.may_seal_to(kStranger, kStranger, kS));
  EXPECT_FALSE(any_unlisted.may_seal_to(kT, kO, kS));
  EXPECT_TRUE(local.may_seal_to(kStranger, kS, kS));

  ComputeNode src(kS, local);
  ASSERT_TRUE(src.registry->register_daemon(DaemonHost::create(std::make_unique<RecordingDaemon>(), seeded_keypair(7))));
  const uint64_t origin = seeded_keypair(7).origin_hash();
  auto r = src.handler->handle(wire::encode(msg::TakeSnapshot{origin, kT}).value(), kO);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].dest_node, kO);
  auto refusal = std::get<msg::MigrationFailed>(*wire::decode((*r)[0].payload.span()));
  EXPECT_EQ(refusal.reason.to_string(),
            "state failed: migration refused: node 0x10 is not an authorized orchestrator for this node");
  EXPECT_FALSE(src.source->has_state(origin));
  // The same request from the node itself is served.
  auto own = src.handler->handle(wire::encode(msg::TakeSnapshot{origin, kT}).value(), kS);
  ASSERT_TRUE(own);
  EXPECT_TRUE(src.source->has_state(origin));
}

}  // namespace
}  // namespace zav::compute
