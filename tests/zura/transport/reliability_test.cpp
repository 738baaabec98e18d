#include <gtest/gtest.h>

#include <memory>

#include "base/clock.h"
#include "zura/transport/reliability.h"

namespace zav::zura {
namespace {

using base::Duration;

RetransmitDescriptorPtr packet(uint64_t seq) {
  auto d = std::make_shared<RetransmitDescriptor>();
  d->sequence = seq;
  d->stream_id = 1;
  d->flags = 0x01;
  return d;
}

std::vector<uint64_t> seqs(const std::vector<RetransmitDescriptorPtr>& ds) {
  std::vector<uint64_t> out;
  for (const auto& d : ds) out.push_back(d->sequence);
  return out;
}

class ReliableStreamTest : public ::testing::Test {
 protected:
  base::ManualClock clock;
  base::ClockOverride use_clock{clock};

  void send(ReliableStream& r, uint64_t from, uint64_t to) {
    for (uint64_t s = from; s < to; ++s) r.on_send(packet(s));
  }
  void advance_ms(uint64_t ms) { clock.advance(Duration::from_millis(ms)); }
};

TEST_F(ReliableStreamTest, FireAndForgetKeepsNothing) {
  FireAndForget f;
  f.on_send(packet(3));
  EXPECT_TRUE(f.on_receive(7));
  EXPECT_TRUE(f.on_receive(7));
  EXPECT_FALSE(f.build_nack());
  EXPECT_TRUE(f.on_nack({0, ~0ull}).empty());
  EXPECT_TRUE(f.get_timed_out().empty());
  EXPECT_FALSE(f.take_failed() || f.has_pending() || f.is_reliable());
  EXPECT_EQ(f.rx_ack_seq(), 0u);
  EXPECT_TRUE(f.build_ack_ranges(16).empty());
  EXPECT_TRUE(f.can_send());
  EXPECT_EQ(f.name(), "fire-and-forget");
  EXPECT_EQ(ReliableStream(0).name(), "reliable");
}

TEST_F(ReliableStreamTest, ReceiveDeduplicatesAndCloses) {
  ReliableStream r(65536);
  EXPECT_TRUE(r.on_receive(0));
  EXPECT_FALSE(r.on_receive(0));
  EXPECT_TRUE(r.on_receive(2));
  EXPECT_EQ(r.rx_ack_seq(), 1u);
  EXPECT_EQ(r.build_nack(), (Nack{1, 0}));
  EXPECT_FALSE(r.on_receive(2));
  EXPECT_TRUE(r.on_receive(1));
  EXPECT_EQ(r.rx_ack_seq(), 3u);
  EXPECT_TRUE(r.rx_ranges().empty());
  EXPECT_FALSE(r.build_nack());
}

TEST_F(ReliableStreamTest, ReceiveMergesRangesFromEitherSide) {
  ReliableStream r(65536);
  for (uint64_t s : {5, 9, 7, 6, 8}) EXPECT_TRUE(r.on_receive(s)) << s;
  ASSERT_EQ(r.rx_ranges().size(), 1u);
  EXPECT_EQ(r.rx_ranges()[0], (SeqRange{5, 10}));
  for (uint64_t s : {5, 7, 9}) EXPECT_FALSE(r.on_receive(s)) << s;
  for (uint64_t s : {0, 1, 2, 3}) EXPECT_TRUE(r.on_receive(s));
  EXPECT_TRUE(r.on_receive(4));
  EXPECT_EQ(r.rx_ack_seq(), 10u);
  EXPECT_TRUE(r.rx_ranges().empty());
}

TEST_F(ReliableStreamTest, ReceiveWindowFollowsTheStreamWindow) {
  struct Case {
    uint32_t window;
    uint64_t ahead;
  };
  for (Case c : {Case{65536, 128}, Case{0, 64}, Case{1u << 20, 2048}, Case{UINT32_MAX, 16384}}) {
    ReliableStream r(c.window);
    EXPECT_FALSE(r.on_receive(c.ahead + 1)) << c.window;
    EXPECT_TRUE(r.on_receive(c.ahead)) << c.window;
  }
}

TEST_F(ReliableStreamTest, ThirtyThirdGapIsRefusedButRangesStillGrow) {
  ReliableStream r(65536);
  for (uint64_t k = 0; k < 32; ++k) ASSERT_TRUE(r.on_receive(2 + 2 * k));
  EXPECT_EQ(r.rx_ranges().size(), 32u);
  EXPECT_FALSE(r.on_receive(100)) << "a 33rd separate gap";
  EXPECT_TRUE(r.on_receive(3)) << "extends (2,3) and merges it with (4,5)";
  EXPECT_EQ(r.rx_ranges().size(), 31u);
  EXPECT_TRUE(r.on_receive(100));
  EXPECT_TRUE(r.on_receive(65)) << "extends a range upwards";
  EXPECT_TRUE(r.on_receive(99)) << "extends a range downwards";
  EXPECT_EQ(r.rx_ranges().size(), 32u);
}

TEST_F(ReliableStreamTest, NackBitmapCases) {
  struct Case {
    const char* what;
    std::vector<uint64_t> received;
    Nack want;
  };
  auto bits = [](std::initializer_list<int> b) {
    uint64_t m = 0;
    for (int i : b) m |= uint64_t{1} << i;
    return m;
  };
  std::vector<uint64_t> ack10 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15};
  std::vector<uint64_t> far = {70};
  std::vector<uint64_t> edge = {64};        // bit 63 of base 0
  std::vector<uint64_t> across = {60, 66};  // 66 lies beyond the map
  const Case cases[] = {
      {"two gaps", ack10, {10, bits({0, 2, 3})}},
      {"only beyond the map", far, {0, ~uint64_t{0}}},
      {"highest bit", edge, {0, ~bits({63})}},
      {"one range beyond", across, {0, ~bits({59})}},
  };
  for (const Case& c : cases) {
    ReliableStream r(65536);
    for (uint64_t s : c.received) ASSERT_TRUE(r.on_receive(s)) << c.what << " " << s;
    EXPECT_EQ(r.build_nack(), c.want) << c.what;
  }
  ReliableStream spanning(65536);
  for (uint64_t s = 2; s < 100; ++s) ASSERT_TRUE(spanning.on_receive(s));
  EXPECT_EQ(spanning.build_nack(), (Nack{0, 0b1})) << "a range running past the map";
  ReliableStream covering(65536);
  for (uint64_t s = 1; s < 100; ++s) ASSERT_TRUE(covering.on_receive(s));
  EXPECT_EQ(covering.build_nack(), (Nack{0, 0})) << "a range covering the whole map";
}

TEST_F(ReliableStreamTest, CanSendFollowsTheCongestionWindow) {
  ReliableStream r(65536);
  EXPECT_EQ(r.max_in_flight(), 128u);
  EXPECT_EQ(ReliableStream(0).max_in_flight(), 32u);
  for (int i = 0; i < 32; ++i) {
    EXPECT_TRUE(r.can_send()) << i;
    r.on_send(packet(static_cast<uint64_t>(i)));
  }
  EXPECT_FALSE(r.can_send());
  EXPECT_TRUE(r.has_pending());
  r.on_ack(1);
  EXPECT_TRUE(r.can_send());
  EXPECT_DOUBLE_EQ(r.cwnd(), 32.0 + 1.0) << "slow start while ssthresh is unset";
}

TEST_F(ReliableStreamTest, FullInFlightQueueDropsTheOldest) {
  ReliableStream r(0);  // 32 in flight at most
  send(r, 0, 33);
  EXPECT_EQ(r.in_flight_len(), 32u);
  EXPECT_EQ(r.in_flight().front().descriptor->sequence, 1u);
}

TEST_F(ReliableStreamTest, NackActsOncePerBaseUntilAckedPast) {
  ReliableStream r(65536);
  send(r, 0, 10);
  EXPECT_EQ(seqs(r.on_nack({5, 0b1})), (std::vector<uint64_t>{5, 6}));
  EXPECT_DOUBLE_EQ(r.cwnd(), 16.0);
  EXPECT_DOUBLE_EQ(r.ssthresh(), 16.0);
  EXPECT_TRUE(r.on_nack({5, 0b1}).empty()) << "repeated";
  EXPECT_TRUE(r.on_nack({4, 0}).empty()) << "stale";
  r.on_ack(5);
  EXPECT_TRUE(r.on_nack({5, 0}).empty()) << "ack 5 keeps base 5";
  r.on_ack(6);
  EXPECT_EQ(seqs(r.on_nack({5, 0b1})), (std::vector<uint64_t>{6})) << "5 is acknowledged now";
}

TEST_F(ReliableStreamTest, NackSkipsWhatThePeerReportedHeld) {
  ReliableStream r(65536);
  send(r, 0, 10);
  const SeqRange held[] = {{6, 8}};
  r.on_ack_ranges(2, held);
  EXPECT_EQ(r.in_flight_len(), 6u);  // 2..5 and 8, 9
  EXPECT_EQ(seqs(r.on_nack({2, ~uint64_t{0}})), (std::vector<uint64_t>{2, 3, 4, 5, 8, 9}));
  r.on_send(packet(7));  // sent again regardless
  r.on_ack_ranges(2, {});
  EXPECT_EQ(seqs(r.on_nack({3, 0b1000})), (std::vector<uint64_t>{3}))
      << "an empty range list keeps the ones before: 7 is still held";
}

TEST_F(ReliableStreamTest, RetriesAreShared) {
  ReliableStream r(65536);
  send(r, 0, 1);
  for (uint64_t base = 0; base < 3; ++base) {
    EXPECT_EQ(r.on_nack({base, 0}).size(), base == 0 ? 1u : 0u);
  }
  advance_ms(51);
  EXPECT_EQ(r.get_timed_out().size(), 1u);
  advance_ms(51);
  EXPECT_EQ(r.get_timed_out().size(), 1u);
  advance_ms(51);
  EXPECT_TRUE(r.get_timed_out().empty()) << "given up after three retransmissions in all";
  EXPECT_TRUE(r.take_failed());
}

TEST_F(ReliableStreamTest, TimesOutThreeTimesThenGivesUp) {
  ReliableStream r(65536);
  send(r, 0, 2);
  advance_ms(50);
  EXPECT_TRUE(r.get_timed_out().empty()) << "only strictly after rto";
  for (int round = 1; round <= 3; ++round) {
    advance_ms(51);
    EXPECT_EQ(seqs(r.get_timed_out()), (std::vector<uint64_t>{0, 1})) << round;
    EXPECT_DOUBLE_EQ(r.cwnd(), 2.0);
    EXPECT_FALSE(r.take_failed());
  }
  EXPECT_DOUBLE_EQ(r.ssthresh(), 2.0);
  advance_ms(51);
  EXPECT_TRUE(r.get_timed_out().empty());
  EXPECT_FALSE(r.has_pending());
  EXPECT_TRUE(r.take_failed());
  EXPECT_FALSE(r.take_failed()) << "the flag is taken once";
}

TEST_F(ReliableStreamTest, RtoFollowsSamplesOfPacketsSentOnce) {
  struct Case {
    uint64_t sample_ms;
    Duration srtt, rttvar, rto;
  };
  const Case cases[] = {
      {100, Duration::from_millis(100), Duration::from_millis(50), Duration::from_millis(300)},
      {1, Duration::from_millis(1), Duration::from_micros(500), Duration::from_millis(10)},
      {1000, Duration::from_secs(1), Duration::from_millis(500), Duration::from_secs(2)},
  };
  for (const Case& c : cases) {
    ReliableStream r(65536);
    send(r, 0, 1);
    advance_ms(c.sample_ms);
    r.on_ack(1);
    EXPECT_EQ(r.srtt(), c.srtt) << c.sample_ms;
    EXPECT_EQ(r.rttvar(), c.rttvar) << c.sample_ms;
    EXPECT_EQ(r.rto(), c.rto) << c.sample_ms;
  }
  // Second sample: rttvar = (3 * 50 + |100 - 20|) / 4, srtt = (7 * 100 + 20) / 8.
  ReliableStream r(65536);
  r.update_rto(Duration::from_millis(100));
  r.update_rto(Duration::from_millis(20));
  EXPECT_EQ(r.rttvar(), Duration::from_micros(57500));
  EXPECT_EQ(r.srtt(), Duration::from_millis(90));
  EXPECT_EQ(r.rto(), Duration::from_millis(320));

  ReliableStream retried(65536);
  send(retried, 0, 1);
  advance_ms(60);
  ASSERT_EQ(retried.get_timed_out().size(), 1u);
  advance_ms(5);
  retried.on_ack(1);
  EXPECT_FALSE(retried.srtt()) << "a retransmitted packet gives no sample";
}

TEST_F(ReliableStreamTest, AckRemovesOutOfOrderPacketsNearTheFront) {
  ReliableStream r(65536);
  for (uint64_t s : {5, 1, 2, 8, 3}) r.on_send(packet(s));
  r.on_ack(4);
  ASSERT_EQ(r.in_flight_len(), 2u);
  EXPECT_EQ(r.in_flight()[0].descriptor->sequence, 5u);
  EXPECT_EQ(r.in_flight()[1].descriptor->sequence, 8u);
}

TEST_F(ReliableStreamTest, AckRangesRemoveHeldPacketsAndGrowBoundedly) {
  ReliableStream r(65536);
  send(r, 0, 40);
  advance_ms(20);
  const SeqRange held[] = {{30, 40}, {10, 20}};
  r.on_ack_ranges(5, held);
  EXPECT_EQ(r.in_flight_len(), 15u);  // 5..9 and 20..29
  EXPECT_EQ(r.srtt(), Duration::from_millis(20));
  // 5 growth steps from the cumulative ack, then min(20, ceil(37)) = 20.
  EXPECT_DOUBLE_EQ(r.cwnd(), 32.0 + 5.0 + 20.0);
  send(r, 40, 200);
  r.on_ack(200);
  EXPECT_DOUBLE_EQ(r.cwnd(), 128.0) << "capped at max_in_flight";
}

TEST_F(ReliableStreamTest, BuildsAckRangesHighestFirst) {
  ReliableStream r(65536);
  for (uint64_t s : {2, 4, 6, 8}) ASSERT_TRUE(r.on_receive(s));
  EXPECT_EQ(r.build_ack_ranges(3), (std::vector<SeqRange>{{8, 9}, {6, 7}, {4, 5}}));
  EXPECT_EQ(r.build_ack_ranges(16).size(), 4u);
  EXPECT_TRUE(r.build_ack_ranges(0).empty());
}

}  // namespace
}  // namespace zav::zura
