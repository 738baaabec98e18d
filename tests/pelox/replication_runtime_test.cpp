#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "pelox/manager.h"
#include "pelox/replication_runtime.h"
#include "pelox_test_util.h"

namespace zav::pelox {
namespace {

using namespace replication;

class RecordingDispatcher final : public ReplicationDispatcher {
 public:
  using R = rt::Task<base::Result<void, bus::AdapterError>>;
  R send_heartbeat(uint64_t, ReplicationHeartbeat) override { co_return base::Result<void, bus::AdapterError>{}; }
  R send_sync_request(uint64_t target, SyncRequest m) override {
    std::lock_guard lk(mu);
    requests.emplace_back(target, m);
    co_return base::Result<void, bus::AdapterError>{};
  }
  R send_sync_response(uint64_t, SyncResponse) override { co_return base::Result<void, bus::AdapterError>{}; }
  R send_sync_nack(uint64_t, SyncNack) override { co_return base::Result<void, bus::AdapterError>{}; }
  std::optional<SyncRequest> last_request() {
    std::lock_guard lk(mu);
    if (requests.empty()) return std::nullopt;
    return requests.back().second;
  }
  std::mutex mu;
  std::vector<std::pair<uint64_t, SyncRequest>> requests;
};

// Polls `pred`, sending a leader heartbeat every few milliseconds so the
// runtime keeps believing in it; bounded.
template <class Pred>
bool while_beating(ReplicationRuntimeHandle& h, const ChannelId& id, Pred pred) {
  for (int i = 0; i < 2000; ++i) {
    (void)h.try_dispatch(Inbound{2, ReplicationHeartbeat{id, 100, 0, 0}});
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A persistent replica cannot skip ahead over a gap: it counts the skip,
// keeps its log, and backs off instead of fetching the same batch forever.
TEST(ReplicationRuntime, PersistentReplicaBacksOffOnAGap) {
  auto rt = testing::make_runtime();
  testing::TempDir dir;
  PeloxOptions o;
  o.persistent_dir = dir.path();
  auto pelox = Pelox::create(std::move(o));
  PeloxFile file = testing::must_open(rt, pelox, "log", testing::persistent());
  const auto id = ChannelId::from_name("log");
  RuntimeInputs in(file);
  in.peers = {1, 2};
  in.wall_clock_ms = [] { return uint64_t{0}; };
  in.local_next_seq = [file] { return file.next_seq(); };
  in.channel_id = id;
  in.own_id = 1;
  in.heartbeat_ms = 100;
  in.channel_name = "log";
  auto counters = std::make_shared<ChannelCounters>();
  auto out = std::make_shared<RecordingDispatcher>();
  ReplicationConfig cfg;
  cfg.heartbeat_ms = 100;
  auto h = spawn_replication_runtime(rt, std::move(in), cfg, nullptr, counters, out);

  std::optional<SyncRequest> req;
  ASSERT_TRUE(while_beating(*h, id, [&] { return (req = out->last_request()).has_value(); }));
  EXPECT_EQ(req->since_seq, 0u);
  EXPECT_EQ(req->max_bytes, 262144u);
  auto p = base::Bytes::copy_from(std::string_view("x"));
  (void)h->try_dispatch(Inbound{2, SyncResponse{{SyncEvent{50, p}}, id, 50, 50, req->request_id}});
  ASSERT_TRUE(while_beating(*h, id, [&] {
    std::lock_guard lk(h->state()->backoff_mu);
    const auto* e = h->state()->backoff.entry(2);
    return e && e->consecutive_empty == 1;
  }));
  EXPECT_EQ(counters->get(ReplicationCounter::SkipAhead), 1u);
  EXPECT_EQ(file.next_seq(), 0u);
  EXPECT_EQ(h->coordinator()->role(), ReplicationRole::Replica);
  h.reset();
}

// A runtime over a memory file, pinned to itself and one other node.
struct PinnedRuntime {
  PinnedRuntime(uint64_t own, uint64_t other, uint64_t records) {
    file = testing::must_open(rt, pelox, "log", testing::memory());
    for (uint64_t i = 0; i < records; ++i) EXPECT_TRUE(file->append(testing::bytes_of("r")));
    RuntimeInputs in(*file);
    in.peers = {own, other};
    in.wall_clock_ms = [] { return uint64_t{0}; };
    PeloxFile f = *file;
    in.local_next_seq = [f] { return f.next_seq(); };
    in.channel_id = id;
    in.own_id = own;
    in.heartbeat_ms = 100;
    in.channel_name = "log";
    ReplicationConfig cfg;
    cfg.heartbeat_ms = 100;
    handle = spawn_replication_runtime(rt, std::move(in), cfg, nullptr, counters, out);
  }
  ~PinnedRuntime() { handle.reset(); }
  bool role_becomes(ReplicationRole r) {
    for (int i = 0; i < 2000; ++i) {
      if (handle->coordinator()->role() == r) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::shared_ptr<rt::Runtime> rt = testing::make_runtime();
  std::shared_ptr<Pelox> pelox = Pelox::create();
  std::optional<PeloxFile> file;
  ChannelId id = ChannelId::from_name("log");
  std::shared_ptr<ChannelCounters> counters = std::make_shared<ChannelCounters>();
  std::shared_ptr<RecordingDispatcher> out = std::make_shared<RecordingDispatcher>();
  std::shared_ptr<ReplicationRuntimeHandle> handle;
};

// Two leaders that hear each other: the longer log keeps leading, and on
// equal logs the smaller node id.
TEST(ReplicationRuntime, LeaderStepsDownOnlyToAStrongerLeader) {
  struct Case {
    uint64_t own_tail, other, other_tail;
    ReplicationRole after;
  };
  const Case cases[] = {
      {0, 3, 0, ReplicationRole::Replica},  // equal logs, smaller id beats us
      {0, 9, 0, ReplicationRole::Leader},   // equal logs, our id is smaller
      {2, 3, 1, ReplicationRole::Leader},   // our log is longer
      {0, 9, 1, ReplicationRole::Replica},  // theirs is longer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("own tail " + std::to_string(c.own_tail) + ", other " + std::to_string(c.other) + " at " +
                 std::to_string(c.other_tail));
    PinnedRuntime p(5, c.other, c.own_tail);
    // Alone, it elects itself.
    ASSERT_TRUE(p.role_becomes(ReplicationRole::Leader));
    (void)p.handle->try_dispatch(Inbound{c.other, ReplicationHeartbeat{p.id, c.other_tail, 0, 0}});
    if (c.after == ReplicationRole::Replica) {
      EXPECT_TRUE(p.role_becomes(ReplicationRole::Replica));
      std::lock_guard lk(p.handle->state()->tracker_mu);
      EXPECT_EQ(p.handle->state()->tracker.leader_belief(), std::optional<uint64_t>(c.other));
    } else {
      // A reply queued behind the heartbeat proves it was handled.
      (void)p.handle->try_dispatch(Inbound{c.other, SyncRequest{p.id, 0, 100, 1, 0}});
      for (int i = 0; i < 2000 && p.counters->get(ReplicationCounter::SyncBytes) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(p.handle->coordinator()->role(), ReplicationRole::Leader);
    }
    EXPECT_EQ(p.counters->get(ReplicationCounter::LeaderChanges), 1u);
  }
}

// The lag gauges: a leader's is the longest silence among its peers, a
// replica's that of its leader; both absent before anyone was heard.
TEST(ReplicationRuntime, LagGaugesFollowTheRole) {
  PinnedRuntime leader(5, 9, 1);
  ASSERT_TRUE(leader.role_becomes(ReplicationRole::Leader));
  EXPECT_EQ(leader.counters->leader_lag_us.load(), kLagAbsent);
  (void)leader.handle->try_dispatch(Inbound{9, ReplicationHeartbeat{leader.id, 0, 1, 0}});
  bool set = false;
  for (int i = 0; i < 2000 && !set; ++i) {
    set = leader.counters->leader_lag_us.load() != kLagAbsent;
    if (!set) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(set);
  EXPECT_LT(leader.counters->leader_lag_us.load(), 60'000'000u);
  EXPECT_EQ(leader.counters->replica_lag_us.load(), kLagAbsent);

  PinnedRuntime replica(5, 2, 0);
  ASSERT_TRUE(while_beating(*replica.handle, replica.id,
                            [&] { return replica.counters->replica_lag_us.load() != kLagAbsent; }));
  EXPECT_EQ(replica.handle->coordinator()->role(), ReplicationRole::Replica);
  EXPECT_LT(replica.counters->replica_lag_us.load(), 60'000'000u);
  EXPECT_EQ(replica.counters->leader_lag_us.load(), kLagAbsent);
}

std::vector<uint64_t> seqs_of(const PeloxFile& f) {
  std::vector<uint64_t> out;
  for (const auto& e : f.read_range(0, ~uint64_t{0})) out.push_back(e.seq());
  return out;
}

// The retention limits of a replica meeting a storage failure with the
// evict-oldest policy: the largest of the three drop counts wins.
TEST(ReplicationRetentionSweep, DropsTheOldestBeyondEachLimit) {
  struct Case {
    const char* what;
    std::optional<uint64_t> events, bytes, age_ns;
    std::vector<uint64_t> kept;
  };
  constexpr uint64_t kSec = 1'000'000'000;
  // Records 0-4 are stamped at 100 s, 5-7 at 110 s, and the sweep runs at
  // 112 s; every payload is 30 bytes (50 with its index record).
  const std::vector<Case> cases = {
      {"no limit", std::nullopt, std::nullopt, std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"events", 3, std::nullopt, std::nullopt, {5, 6, 7}},
      {"events within", 8, std::nullopt, std::nullopt, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"bytes", std::nullopt, 100, std::nullopt, {6, 7}},
      {"bytes at the edge", std::nullopt, 150, std::nullopt, {5, 6, 7}},
      {"age", std::nullopt, std::nullopt, 5 * kSec, {5, 6, 7}},
      {"age keeps all", std::nullopt, std::nullopt, 20 * kSec, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"largest count wins", 6, 100, 20 * kSec, {6, 7}},
  };
  auto rt = testing::make_runtime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::ManualClock clock(std::chrono::seconds(100));
    base::ClockOverride guard(clock);
    PeloxFileConfig cfg = testing::memory();
    cfg.retention_max_events = c.events;
    cfg.retention_max_bytes = c.bytes;
    cfg.retention_max_age = c.age_ns;
    auto pelox = Pelox::create();
    PeloxFile f = testing::must_open(rt, pelox, "swept", cfg);
    for (int i = 0; i < 8; ++i) {
      if (i == 5) clock.advance(base::Duration::from_secs(10));
      ASSERT_TRUE(f.append(std::vector<uint8_t>(30, static_cast<uint8_t>(i))));
    }
    clock.advance(base::Duration::from_secs(2));
    retention_sweep(f);
    EXPECT_EQ(seqs_of(f), c.kept);
    EXPECT_EQ(f.next_seq(), 8u);
    const auto events = f.read_range(0, ~uint64_t{0});
    for (const auto& e : events) EXPECT_EQ(e.payload.to_vec(), std::vector<uint8_t>(30, static_cast<uint8_t>(e.seq())));
  }
}

// On a persistent file the sweep compacts the disk mirror too: a reopen
// finds only the kept records, and appends go on after them.
TEST(ReplicationRetentionSweep, PersistentFileKeepsWhatTheSweepKept) {
  auto rt = testing::make_runtime();
  testing::TempDir dir;
  PeloxFileConfig cfg = testing::persistent();
  cfg.retention_max_events = 3;
  {
    auto pelox = Pelox::create({.persistent_dir = dir.path()});
    PeloxFile f = testing::must_open(rt, pelox, "swept", cfg);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.append(testing::seq_payload(static_cast<uint64_t>(i))));
    retention_sweep(f);
    EXPECT_EQ(seqs_of(f), (std::vector<uint64_t>{2, 3, 4}));
    ASSERT_TRUE(f.append(testing::seq_payload(5)));
  }
  auto pelox = Pelox::create({.persistent_dir = dir.path()});
  PeloxFile f = testing::must_open(rt, pelox, "swept", cfg);
  EXPECT_EQ(seqs_of(f), (std::vector<uint64_t>{2, 3, 4, 5}));
  for (const auto& e : f.read_range(0, ~uint64_t{0})) EXPECT_EQ(e.payload.to_vec(), testing::seq_payload(e.seq()));
}

}  // namespace
}  // namespace zav::pelox
