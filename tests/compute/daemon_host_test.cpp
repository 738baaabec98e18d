// Event application, forking and restore of a daemon host. Chain hashes and
// Bloom bits are goldens from python3-xxhash; the keypair's public key and
// origin from an independent Ed25519 and keyed BLAKE2s.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compute/daemon_host.h"
#include "test_daemon.h"
#include "zura/identity/fork.h"

namespace zav::compute {
namespace {

using testing::RecordingDaemon;
using testing::event_from;
using testing::seeded_keypair;

// Seed 07 x 32.
constexpr uint64_t kSeed7Origin = 0x9e3732a8604fc76b;
constexpr uint64_t kBloomOf99 = 0x800040002000000;
constexpr uint64_t kGenesisParent = 0xd468793fa0a8c6a6;  // XXH3 of {origin, 0, 0, 0}
constexpr uint64_t kParentAfterA = 0xed9878eb4f115357;
constexpr uint64_t kParentAfterB = 0x0cefe8044e8e2406;

DaemonHost host_with(std::vector<std::string> outputs, uint8_t seed = 7) {
  return DaemonHost::create(std::make_unique<RecordingDaemon>("recorder", std::move(outputs)), seeded_keypair(seed));
}

TEST(DaemonHost, OutputsChainFromGenesisWithGoldenParentsAndBloom) {
  auto host = host_with({"out-a", "out-b", "out-c"});
  ASSERT_EQ(host.origin_hash(), kSeed7Origin);
  EXPECT_EQ(host.head_link(), (CausalLink{kSeed7Origin, 0, 0, 0}));
  auto out = host.apply(event_from(0x99, 4, "in"));
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].link, (CausalLink{kSeed7Origin, kBloomOf99, 1, kGenesisParent}));
  EXPECT_EQ((*out)[1].link, (CausalLink{kSeed7Origin, kBloomOf99, 2, kParentAfterA}));
  EXPECT_EQ((*out)[2].link, (CausalLink{kSeed7Origin, kBloomOf99, 3, kParentAfterB}));
  EXPECT_EQ((*out)[2].payload.as_string_view(), "out-c");
  EXPECT_EQ(host.head_link(), (*out)[2].link);
  EXPECT_EQ(host.head_payload().as_string_view(), "out-c");
  EXPECT_EQ(host.events_processed(), 1u);
  EXPECT_EQ(host.outputs_emitted(), 3u);
  EXPECT_EQ(host.horizon().at(0x99), 4u);
  EXPECT_EQ(host.horizon_version(), 1u);
}

TEST(DaemonHost, HorizonMovesOnlyForward) {
  auto host = host_with({});
  struct Step {
    uint64_t origin, seq, version_after;
  };
  for (auto [origin, seq, version] : {Step{5, 3, 1}, Step{5, 3, 1}, Step{5, 2, 1}, Step{5, 4, 2}, Step{6, 0, 2}}) {
    ASSERT_TRUE(host.apply(event_from(origin, seq, "x")));
    EXPECT_EQ(host.horizon_version(), version) << origin << "/" << seq;
  }
  EXPECT_EQ(host.horizon().at(6), 0u);  // seen, though no sequence above 0
  EXPECT_EQ(host.events_processed(), 5u);
}

TEST(DaemonHost, FailedProcessLeavesTheChain) {
  auto host = host_with({"o"});
  ASSERT_TRUE(host.apply(event_from(1, 1, "x")));
  const auto head = host.head_link();
  auto r = host.apply(event_from(1, 2, "fail"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "daemon process failed: told to fail");
  EXPECT_EQ(host.head_link(), head);
  EXPECT_EQ(host.process_failures(), 1u);
  EXPECT_EQ(host.horizon_version(), 2u);  // the horizon step stays
}

TEST(DaemonHost, ForkStartMustBeTheKeypairsChain) {
  auto forked = zura::fork_entity(0x1234, 9);
  auto ok = DaemonHost::from_fork(std::make_unique<RecordingDaemon>(), forked.keypair, forked.chain);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->head_link(), forked.chain.head);
  EXPECT_EQ(ok->origin_hash(), forked.keypair.origin_hash());

  auto other = seeded_keypair(7);
  auto bad = DaemonHost::from_fork(std::make_unique<RecordingDaemon>(), other, forked.chain);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), fmt::format("restore failed: fork chain origin {:#x} does not match keypair "
                                                 "origin {:#x}",
                                                 forked.keypair.origin_hash(), kSeed7Origin));
}

TEST(DaemonHost, SnapshotRestoresStateChainAndLedger) {
  auto host = host_with({"o"});
  ASSERT_TRUE(host.apply(event_from(3, 1, "first")));
  ASSERT_TRUE(host.apply(event_from(3, 2, "second")));
  host.bindings()->insert({4, zura::ChannelName::create("feed").value(), std::nullopt});
  auto snap = host.build_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->through_seq, 2u);
  EXPECT_EQ(snap->state.as_string_view(), "first,second");
  EXPECT_EQ(snap->horizon.at(3), 2u);

  // Through the bytes, as a migration carries it.
  auto decoded = StateSnapshot::from_bytes(snap->try_to_bytes().value());
  ASSERT_TRUE(decoded);
  auto daemon = std::make_unique<RecordingDaemon>();
  auto* raw = daemon.get();
  auto restored = DaemonHost::from_snapshot(std::move(daemon), seeded_keypair(7), *decoded);
  ASSERT_TRUE(restored);
  EXPECT_EQ(raw->record(), "first,second");
  EXPECT_EQ(restored->head_link(), host.head_link());
  EXPECT_EQ(restored->bindings_snapshot(), host.bindings_snapshot());
  // Without a head payload the state stands in for it.
  EXPECT_EQ(restored->head_payload().as_string_view(), "first,second");
}

TEST(DaemonHost, RestoreRefusals) {
  auto host = host_with({});
  auto snap = *host.build_snapshot();
  {
    auto daemon = std::make_unique<RecordingDaemon>();
    auto restores = daemon->restores;
    auto r = DaemonHost::from_snapshot(std::move(daemon), seeded_keypair(8), snap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "restore failed: snapshot entity " + snap.entity_id.debug_string() +
                                         " does not match keypair entity " +
                                         seeded_keypair(8).entity_id().debug_string());
    EXPECT_EQ(*restores, 0);  // refused before the daemon saw it
  }
  for (std::vector<uint8_t> ledger : {std::vector<uint8_t>{1}, std::vector<uint8_t>{0, 0, 0},
                                      std::vector<uint8_t>{0, 0, 0, 0, 9}}) {
    snap.bindings_bytes = ledger;
    auto daemon = std::make_unique<RecordingDaemon>();
    auto restores = daemon->restores;
    auto r = DaemonHost::from_snapshot(std::move(daemon), seeded_keypair(7), snap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "restore failed: snapshot bindings_bytes failed to decode \u2014 tampered or corrupt snapshot");
    EXPECT_EQ(*restores, 1);  // the ledger is read after the daemon's restore
  }
  snap.bindings_bytes.clear();
  snap.state = base::Bytes::copy_from("refuse");
  auto r = DaemonHost::from_snapshot(std::make_unique<RecordingDaemon>(), seeded_keypair(7), snap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DaemonError::restore_failed("refused"));
}

TEST(DaemonError, TextsAndDebugForms) {
  EXPECT_EQ(DaemonError::not_found(42).to_string(), "daemon not found: 0x2a");
  EXPECT_EQ(DaemonError::stale(42).to_string(),
            "daemon 0x2a was swapped or unregistered concurrently; mutation did not land");
  EXPECT_EQ(DaemonError::migrating(42).to_string(), "daemon 0x2a is migrating; event not applied");
  EXPECT_EQ(DaemonError::snapshot_failed("x").to_string(), "snapshot failed: x");
  EXPECT_EQ(DaemonError::not_found(42).debug_string(), "NotFound(42)");
  EXPECT_EQ(DaemonError::process_failed("a\"b").debug_string(), "ProcessFailed(\"a\\\"b\")");
}

}  // namespace
}  // namespace zav::compute
