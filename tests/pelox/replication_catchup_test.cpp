#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelox/manager.h"
#include "pelox/replication_catchup.h"
#include "pelox_test_util.h"

namespace zav::pelox {
namespace {

using namespace testing;
using replication::ChannelId;
using replication::SyncRequest;
using replication::SyncResponse;

class CatchupTest : public ::testing::Test {
 protected:
  std::shared_ptr<rt::Runtime> rt_ = make_runtime();
  std::shared_ptr<Pelox> pelox_ = Pelox::create();
  ChannelId id_ = ChannelId::from_name("log");

  PeloxFile filled(std::string_view name, size_t n, size_t payload = 100) {
    PeloxFile f = must_open(rt_, pelox_, name, memory());
    std::vector<uint8_t> p(payload, 0x5A);
    for (size_t i = 0; i < n; ++i) EXPECT_TRUE(f.append(p));
    return f;
  }
  SyncRequest ask(uint64_t since, uint32_t max_bytes, uint8_t cls = 0) { return {id_, since, max_bytes, 77, cls}; }
};

// A response in flight must not make the leader's next append copy its
// whole heap (an append that meets a live view of the heap copies it).
TEST_F(CatchupTest, AResponseInFlightLeavesTheHeapInPlace) {
  PeloxFileConfig c = memory();
  c.heap_initial_capacity = 1 << 20;
  PeloxFile f = must_open(rt_, pelox_, "in-place", c);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(f.append(std::vector<uint8_t>(100, static_cast<uint8_t>(i))));
  auto heap_now = [&] {
    std::lock_guard lk(inner(f)->mu);
    return inner(f)->state.segment.ensure_mut().data();
  };
  const uint8_t* heap = heap_now();
  auto r = handle_sync_request(f, ask(0, kCatchupRequestBytes), id_);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->events.size(), 100u);
  ASSERT_TRUE(f.append(std::vector<uint8_t>(100, 0xEE)));
  EXPECT_EQ(heap_now(), heap);
  EXPECT_EQ(r->events[42].payload.to_vec(), std::vector<uint8_t>(100, 42));
}

TEST_F(CatchupTest, LeaderBatchesStayWithinTheBudget) {
  PeloxFile f = filled("leader", 3000);
  auto r = handle_sync_request(f, ask(0, kCatchupRequestBytes), id_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->events.size(), 2340u);  // 2,340 x 112 fits 262,144; 2,341 x 112 does not
  EXPECT_EQ(r->from_seq, 0u);
  EXPECT_EQ(r->request_id, 77u);
  EXPECT_EQ(r->events.back().seq, 2339u);

  // Budgets: 0 and above the ceiling use 64 MiB; Background caps at 4 MiB.
  PeloxFile big = filled("big", 50'000, 100);  // 5.6 MB encoded
  EXPECT_EQ(handle_sync_request(big, ask(0, 0), id_)->events.size(), 50'000u);
  EXPECT_EQ(handle_sync_request(big, ask(0, 100'000'000), id_)->events.size(), 50'000u);
  EXPECT_EQ(handle_sync_request(big, ask(0, 10'000'000, 1), id_)->events.size(), (4u << 20) / 112);

  auto caught_up = handle_sync_request(f, ask(3000, kCatchupRequestBytes), id_);
  ASSERT_TRUE(caught_up);
  EXPECT_TRUE(caught_up->events.empty());
  EXPECT_EQ(caught_up->from_seq, 3000u);
}

TEST_F(CatchupTest, LeaderRefusals) {
  PeloxFile f = filled("leader", 3);
  auto wrong = handle_sync_request(f, SyncRequest{ChannelId::from_name("other"), 0, 10, 1, 0}, id_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().reason, replication::SyncNackReason::ChannelMismatch);
  EXPECT_EQ(wrong.error().detail, "channel mismatch: request " +
                                      replication::debug_string(ChannelId::from_name("other")) + " vs expected " +
                                      replication::debug_string(id_));

  PeloxFile skipped = must_open(rt_, pelox_, "skipped", memory());
  ASSERT_TRUE(skipped.skip_to(10));  // empty log, next seq 10
  auto gone = handle_sync_request(skipped, ask(4, 1000), id_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().reason, replication::SyncNackReason::RangeUnavailable);
  EXPECT_EQ(gone.error().detail, "since_seq 4 below first retained event");
  EXPECT_EQ(gone.error().first_retained_seq, 0u);
}

TEST_F(CatchupTest, ReplicaAppliesOnlyTheBatchThatContinuesItsLog) {
  PeloxFile leader = filled("leader", 20, 10);
  PeloxFile replica = filled("replica", 10, 10);
  auto resp = handle_sync_request(leader, ask(10, 1000), id_);
  ASSERT_TRUE(resp);
  EXPECT_EQ(apply_sync_response(replica, id_, *resp).value(), 20u);
  EXPECT_EQ(all_seqs(replica).size(), 20u);
  EXPECT_EQ(replica.read_range(15, 16)[0].payload.size(), 10u);

  auto caught_up = handle_sync_request(leader, ask(20, 1000), id_);
  EXPECT_EQ(apply_sync_response(replica, id_, *caught_up).value(), 20u);

  auto event = [](uint64_t seq) { return replication::SyncEvent{seq, base::Bytes::copy_from(std::string_view("p"))}; };
  struct Case {
    const char* name;
    SyncResponse r;
    ApplyErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"foreign channel", SyncResponse{{event(20)}, ChannelId::from_name("x"), 20, 0, 1}, ApplyErrorKind::ChannelMismatch},
      {"holes", SyncResponse{{event(20), event(21), event(23)}, id_, 20, 0, 1}, ApplyErrorKind::NonContiguous},
      {"first seq not from_seq", SyncResponse{{event(21)}, id_, 20, 0, 1}, ApplyErrorKind::FromSeqMismatch},
      {"behind", SyncResponse{{event(18)}, id_, 18, 0, 1}, ApplyErrorKind::Stale},
      {"ahead", SyncResponse{{event(22)}, id_, 22, 0, 1}, ApplyErrorKind::Gap},
      {"empty and behind", SyncResponse{{}, id_, 19, 0, 1}, ApplyErrorKind::Stale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply_sync_response(replica, id_, c.r);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(replica.next_seq(), 20u);
  }
  EXPECT_EQ(apply_sync_response(replica, id_, SyncResponse{{event(22)}, id_, 22, 0, 1}).error().gap_seq, 22u);

  auto async = run(rt_, apply_sync_response_async(replica, id_, SyncResponse{{event(20)}, id_, 20, 0, 1}));
  EXPECT_EQ(async.value(), 21u);
}

}  // namespace
}  // namespace zav::pelox
