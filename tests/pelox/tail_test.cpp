// Tails: backfill and live delivery without gap or duplicate, lagging
// subscribers cut off, skipped starts, close.
#include <gtest/gtest.h>

#include "pelox_test_util.h"

namespace zav::pelox {
namespace {

using namespace testing;

class TailTest : public ::testing::Test {
 protected:
  PeloxFile open_memory(size_t tail_buffer = kDefaultTailBuffer) {
    return must_open(rt_, pelox_, "app/tail" + std::to_string(n_++), memory(tail_buffer));
  }
  static void append_n(const PeloxFile& f, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(f.append(seq_payload(f.next_seq())));
  }
  static size_t watchers(const PeloxFile& f) {
    std::lock_guard lk(inner(f)->mu);
    return inner(f)->state.watchers.size();
  }
  static std::vector<uint64_t> range(uint64_t lo, uint64_t hi) {
    std::vector<uint64_t> v;
    for (uint64_t s = lo; s < hi; ++s) v.push_back(s);
    return v;
  }

  std::shared_ptr<rt::Runtime> rt_ = make_runtime();
  std::shared_ptr<Pelox> pelox_ = Pelox::create();
  int n_ = 0;
};

TEST_F(TailTest, BackfillThenLiveRecordsInOrder) {
  PeloxFile f = open_memory();
  append_n(f, 1000);
  TailReceiver rx = f.tail(0);
  append_n(f, 5);
  Drained d = drain(rx);
  EXPECT_EQ(d.seqs, range(0, 1005));
  EXPECT_FALSE(d.ended);
  // Payloads are the records' own.
  append_n(f, 1);
  auto item = next_item(rt_, rx);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->seq(), 1005u);
  EXPECT_EQ((*item)->payload.to_vec(), seq_payload(1005));
}

TEST_F(TailTest, BackfillLargerThanTheBufferIsLagged) {
  PeloxFile f = open_memory();
  append_n(f, 2000);
  TailReceiver rx = f.tail(0);
  Drained d = drain(rx);
  EXPECT_TRUE(d.seqs.empty());
  EXPECT_EQ(d.errors, (std::vector<PeloxErrorKind>{PeloxErrorKind::Lagged}));
  EXPECT_TRUE(d.ended);
  // From near the end the backlog fits.
  TailReceiver late = f.tail(1990);
  EXPECT_EQ(drain(late).seqs, range(1990, 2000));
}

TEST_F(TailTest, StartAboveNextSeqWaitsForIt) {
  PeloxFile f = open_memory();
  append_n(f, 10);
  TailReceiver rx = f.tail(100);
  append_n(f, 95);  // seqs 10 to 104
  EXPECT_EQ(drain(rx).seqs, range(100, 105));
}

TEST_F(TailTest, SubscriberAFullBufferBehindIsCutOff) {
  PeloxFile f = open_memory(4);
  TailReceiver slow = f.tail(0);
  TailReceiver fast = f.tail(0);
  append_n(f, 4);
  EXPECT_EQ(drain(fast).seqs, range(0, 4));
  EXPECT_EQ(watchers(f), 2u);
  append_n(f, 1);  // the fifth does not fit the slow one's buffer
  // What it holds, then the notice its full buffer had no room for: a cut
  // must not read like a clean close.
  Drained d = drain(slow);
  EXPECT_EQ(d.seqs, range(0, 4));
  EXPECT_EQ(d.errors, (std::vector<PeloxErrorKind>{PeloxErrorKind::Lagged}));
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(drain(fast).seqs, range(4, 5));
  EXPECT_EQ(watchers(f), 1u);
}

TEST_F(TailTest, DroppedSubscriberIsRemovedByTheNextRecordItWouldGet) {
  PeloxFile f = open_memory();
  { TailReceiver gone = f.tail(5); }
  append_n(f, 3);  // below its start: still registered
  EXPECT_EQ(watchers(f), 1u);
  append_n(f, 3);
  EXPECT_EQ(watchers(f), 0u);
}

TEST_F(TailTest, SkippedStartIsLagged) {
  PeloxFile f = open_memory();
  append_n(f, 5);
  ASSERT_TRUE(f.skip_to(10));
  TailReceiver old = f.tail(0);
  Drained d = drain(old);
  EXPECT_EQ(d.errors, (std::vector<PeloxErrorKind>{PeloxErrorKind::Lagged}));
  EXPECT_TRUE(d.ended);
  TailReceiver next = f.tail(10);
  append_n(f, 1);
  EXPECT_EQ(drain(next).seqs, range(10, 11));
}

TEST_F(TailTest, CorruptRecordIsSkippedByReadsAndBackfill) {
  PeloxFile f = open_memory();
  append_n(f, 3);
  {
    std::lock_guard lk(inner(f)->mu);
    auto& st = inner(f)->state;
    st.segment.ensure_mut()[st.index[1].payload_offset] ^= 0xFF;
  }
  EXPECT_EQ(all_seqs(f), (std::vector<uint64_t>{0, 2}));
  TailReceiver rx = f.tail(0);
  EXPECT_EQ(drain(rx).seqs, (std::vector<uint64_t>{0, 2}));
}

TEST_F(TailTest, CloseEndsEveryTail) {
  PeloxFile f = open_memory(2);
  TailReceiver full = f.tail(0);
  TailReceiver roomy = f.tail(0);
  append_n(f, 2);
  EXPECT_EQ(drain(roomy).seqs, range(0, 2));
  must_close(rt_, f);
  Drained a = drain(full);
  EXPECT_EQ(a.seqs, range(0, 2));
  EXPECT_TRUE(a.errors.empty());  // no room was left for Closed
  EXPECT_TRUE(a.ended);
  Drained b = drain(roomy);
  EXPECT_EQ(b.errors, (std::vector<PeloxErrorKind>{PeloxErrorKind::Closed}));
  EXPECT_TRUE(b.ended);
  TailReceiver after = f.tail(0);
  Drained c = drain(after);
  EXPECT_EQ(c.errors, (std::vector<PeloxErrorKind>{PeloxErrorKind::Closed}));
  EXPECT_TRUE(c.ended);
  EXPECT_EQ(f.read_range(0, 10).size(), 2u);
}

}  // namespace
}  // namespace zav::pelox
