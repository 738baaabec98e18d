// The grant table's coalescing, with a stepped clock: which grants wait for
// company, which leave at once, and what rides along with them.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "zura/node/streams.h"
#include "zura/transport/stream_state.h"

namespace zav::zura {
namespace {

using namespace std::chrono_literals;
using Next = PendingStreams::Next;

constexpr uint64_t kQuarter = 16384;
const base::MonoTime t0 = base::MonoTime{} + 1h;

std::shared_ptr<StreamState> stream() { return StreamState::new_full_with_epoch(true, 1, 65536, 1); }

struct Table {
  PendingStreams p;
  // One data packet of `bytes` on `key`'s stream; what `schedule` answered.
  PendingStreams::Next receive(StreamKey key, const std::shared_ptr<StreamState>& s, uint64_t bytes, base::MonoTime now,
               bool urgent = false) {
    uint64_t& consumed = consumed_[s.get()];
    const uint64_t prior = consumed;
    consumed += bytes;
    return p.schedule(key, GrantRequest{.addr = {}, .session = nullptr, .stream = s, .consumed = consumed, .prior = prior, .ack_seq = 0,
                                        .urgent_after = kQuarter, .urgent = urgent},
                      now);
  }
  std::map<const StreamState*, uint64_t> consumed_;
};

TEST(GrantTable, ALonePacketsGrantWaitsAtMostTheDelay) {
  Table t;
  auto s = stream();
  const StreamKey k{1, 7};
  EXPECT_EQ(t.receive(k, s, 1000, t0), Next::WakeDrainer) << "an idle drainer is woken to arm its timer";
  EXPECT_EQ(t.receive(k, s, 1000, t0 + 100us), Next::Nothing) << "a later packet needs no wake-up";
  auto early = t.p.take_due(t0 + 999us);
  EXPECT_TRUE(early.grants.empty());
  ASSERT_TRUE(early.next);
  EXPECT_EQ(*early.next, t0 + kGrantDelay.to_chrono()) << "the first packet's deadline holds";
  auto due = t.p.take_due(t0 + 1ms);
  ASSERT_EQ(due.grants.size(), 1u);
  EXPECT_EQ(due.grants.at(k).consumed, 2000u);
  EXPECT_FALSE(due.next);
  EXPECT_EQ(t.p.wake_at, base::MonoTime::max()) << "nothing left: the drainer waits on its wake-up alone";
}

TEST(GrantTable, AQuarterOfTheWindowSendsAtOnceAndRestartsTheCount) {
  Table t;
  auto s = stream();
  const StreamKey k{1, 7};
  int wakes = 0, grants = 0;
  // 64 packets of 4 KiB: one grant for every four, none of them waiting.
  for (int i = 0; i < 64; ++i) {
    const Next next = t.receive(k, s, 4096, t0);
    if (next == Next::WakeDrainer) ++wakes;
    if (next != Next::SendNow) continue;
    auto taken = t.p.take_session(1);
    ASSERT_EQ(taken.size(), 1u);
    ++grants;
    EXPECT_EQ(taken.at(k).consumed % kQuarter, 0u);
    EXPECT_EQ(taken.at(k).since, taken.at(k).consumed - kQuarter);
  }
  EXPECT_EQ(grants, 16);
  EXPECT_EQ(wakes, 1) << "the drainer's timer, armed once, covers the later bursts";
  EXPECT_TRUE(t.p.grants.empty());
}

TEST(GrantTable, AGrantLeavingTakesItsSessionsOthersAlong) {
  Table t;
  auto a = stream(), b = stream(), c = stream(), d = stream();
  EXPECT_EQ(t.receive({1, 7}, a, 100, t0), Next::WakeDrainer);
  EXPECT_EQ(t.receive({2, 9}, c, 100, t0 + 200us), Next::Nothing);
  EXPECT_EQ(t.receive({1, 8}, b, 100, t0 + 300us), Next::Nothing);
  // The first deadline passes: the drainer takes session 1 whole.
  auto due = t.p.take_due(t0 + 1ms);
  ASSERT_EQ(due.grants.size(), 2u);
  EXPECT_TRUE(due.grants.contains(StreamKey{1, 7}));
  EXPECT_TRUE(due.grants.contains(StreamKey{1, 8})) << "not due yet, rides along";
  ASSERT_TRUE(due.next);
  EXPECT_EQ(*due.next, t0 + 200us + kGrantDelay.to_chrono()) << "another session's grant keeps its deadline";
  EXPECT_EQ(t.p.wake_at, *due.next);

  // A copy of a packet we already have is answered at once, with company.
  EXPECT_EQ(t.receive({2, 10}, d, 100, t0 + 1100us), Next::Nothing);
  EXPECT_EQ(t.receive({2, 10}, d, 0, t0 + 1100us, true), Next::SendNow);
  auto now = t.p.take_session(2);
  EXPECT_EQ(now.size(), 2u);
  EXPECT_TRUE(t.p.grants.empty());

  // What the socket refused comes back due at once.
  t.p.restore(std::move(now));
  EXPECT_EQ(t.p.wake_at, base::MonoTime::min());
  EXPECT_EQ(t.p.take_due(t0 + 1100us).grants.size(), 2u);
}

TEST(GrantTable, FiguresOnlyRiseAndAnotherStreamReplaces) {
  PendingStreams p;
  auto s = stream();
  const StreamKey k{1, 7};
  auto req = [&](const std::shared_ptr<StreamState>& st, uint64_t consumed, uint64_t ack) {
    return GrantRequest{.addr = {}, .session = nullptr, .stream = st, .consumed = consumed, .prior = consumed - 100, .ack_seq = ack,
                        .urgent_after = kQuarter};
  };
  (void)p.schedule(k, req(s, 500, 5), t0);
  (void)p.schedule(k, req(s, 300, 3), t0);  // reported late by another receive thread
  EXPECT_EQ(p.grants.at(k).consumed, 500u);
  EXPECT_EQ(p.grants.at(k).ack_seq, 5u);
  auto reopened = stream();
  (void)p.schedule(k, req(reopened, 200, 1), t0 + 10us);
  EXPECT_EQ(p.grants.at(k).consumed, 200u) << "a new stream under the old id starts afresh";
  EXPECT_EQ(p.grants.at(k).ack_seq, 1u);
  EXPECT_EQ(p.grants.at(k).stream, reopened);
}

}  // namespace
}  // namespace zav::zura
