// Appends, batches, the seq guard, skip and reads on memory-only files.
#include <gtest/gtest.h>

#include "pelox_test_util.h"

namespace zav::pelox {
namespace {

using namespace testing;

class FileTest : public ::testing::Test {
 protected:
  PeloxFile open_memory(std::string_view name = "app/log", size_t tail_buffer = kDefaultTailBuffer) {
    return must_open(rt_, pelox_, name, memory(tail_buffer));
  }
  static std::vector<base::Bytes> payloads(std::initializer_list<std::string_view> texts) {
    std::vector<base::Bytes> out;
    for (auto t : texts) out.push_back(base::Bytes::copy_from(t));
    return out;
  }
  // A payload of `size` bytes that is never read: the size checks refuse
  // it before anything looks at its content.
  static base::Bytes unread(size_t size) {
    static const auto owner = std::make_shared<int>(0);
    return base::Bytes::from_owner(owner, std::span(reinterpret_cast<const uint8_t*>(owner.get()), size));
  }

  std::shared_ptr<rt::Runtime> rt_ = make_runtime();
  std::shared_ptr<Pelox> pelox_ = Pelox::create();
};

TEST_F(FileTest, AppendsGetConsecutiveSeqsAndReadBack) {
  PeloxFile f = open_memory();
  EXPECT_EQ(f.append(bytes_of("a")), 0u);
  EXPECT_EQ(f.append(bytes_of("")), 1u);
  EXPECT_EQ(f.next_seq(), 2u);
  auto b = payloads({"b", "cc", "ddd"});
  EXPECT_EQ(f.append_batch(b).value(), std::optional<uint64_t>(2));
  EXPECT_EQ(f.next_seq(), 5u);
  EXPECT_EQ(f.len(), 5u);
  auto all = f.read_range(0, 100);
  ASSERT_EQ(seqs_of(all), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(text_of(all[0].payload), "a");
  EXPECT_TRUE(all[1].payload.empty());
  EXPECT_EQ(all[1].checksum(), 0x08D394C2u);
  EXPECT_EQ(text_of(all[4].payload), "ddd");
  EXPECT_EQ(seqs_of(f.read_range(2, 4)), (std::vector<uint64_t>{2, 3}));
  EXPECT_TRUE(f.read_range(5, 5).empty());
  EXPECT_TRUE(f.read_range(9, 3).empty());
}

TEST_F(FileTest, EmptyBatchAndSeqGuard) {
  PeloxFile f = open_memory();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.append(bytes_of("x")));
  EXPECT_EQ(f.append_batch({}).value(), std::optional<uint64_t>());
  EXPECT_EQ(f.append_batch_if_next_seq(99, {}).value(), std::optional<uint64_t>());
  auto one = payloads({"y"});
  auto r = f.append_batch_if_next_seq(4, one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PeloxError::seq_mismatch(4, 5));
  EXPECT_EQ(f.next_seq(), 5u);
  EXPECT_EQ(f.append_batch_if_next_seq(5, one).value(), std::optional<uint64_t>(5));
  EXPECT_EQ(f.len(), 6u);
}

TEST_F(FileTest, EventReadBeforeAnAppendKeepsItsBytes) {
  PeloxFile f = open_memory();
  ASSERT_TRUE(f.append(bytes_of("first")));
  auto before = f.read_range(0, 1);
  ASSERT_TRUE(f.append(bytes_of("second")));
  EXPECT_EQ(text_of(before.at(0).payload), "first");
  EXPECT_EQ(text_of(f.read_range(1, 2).at(0).payload), "second");
}

TEST_F(FileTest, PayloadTooLargeLeavesTheFileUsable) {
  PeloxFile f = open_memory();
  auto huge = f.append(std::span(unread(kMaxHeapBytes + 1).data(), kMaxHeapBytes + 1));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), PeloxError::payload_too_large(kMaxHeapBytes + 1, kMaxHeapBytes));
  ASSERT_EQ(f.append(bytes_of("0123456789")), 0u);
  // A batch is measured by its total, against the room left.
  std::vector<base::Bytes> batch = {base::Bytes::copy_from("a"), unread(kMaxHeapBytes - 10)};
  auto r = f.append_batch(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PeloxError::payload_too_large(kMaxHeapBytes - 9, kMaxHeapBytes - 10));
  EXPECT_EQ(f.append(bytes_of("next")), 1u);
}

TEST_F(FileTest, OffsetSpaceEndsAtFourGiB) {
  PeloxFile f = open_memory();
  {
    std::lock_guard lk(inner(f)->mu);
    inner(f)->state.segment.set_base_offset(kOffsetLimit - 16);
  }
  // A single append is checked at its start only.
  ASSERT_EQ(f.append(std::vector<uint8_t>(32, 7)), 0u);
  auto next = f.append(bytes_of("x"));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), PeloxError::segment_offset_overflow(kOffsetLimit + 16));
  EXPECT_EQ(text_of(f.read_range(0, 1).at(0).payload), std::string(32, '\7'));

  PeloxFile g = open_memory("app/other");
  {
    std::lock_guard lk(inner(g)->mu);
    inner(g)->state.segment.set_base_offset(kOffsetLimit - 4);
  }
  // A batch is checked at its end, which must fit 32 bits: it may end at
  // 2^32 - 1 ...
  auto fits = payloads({"ab", "c"});
  EXPECT_EQ(g.append_batch(fits).value(), std::optional<uint64_t>(0));
  // ... but not at 2^32, and it is refused whole.
  auto over = payloads({"", "d"});
  auto r = g.append_batch(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PeloxError::segment_offset_overflow(kOffsetLimit));
  EXPECT_EQ(g.len(), 2u);
}

TEST_F(FileTest, SkipToMovesTheStartOfAMemoryLog) {
  PeloxFile f = open_memory();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.append(bytes_of("payload")));
  ASSERT_TRUE(f.skip_to(3));  // not above next_seq: nothing changes
  EXPECT_EQ(f.len(), 5u);
  ASSERT_TRUE(f.skip_to(10));
  EXPECT_EQ(f.len(), 0u);
  EXPECT_TRUE(f.read_range(0, 10).empty());
  {
    std::lock_guard lk(inner(f)->mu);
    EXPECT_EQ(inner(f)->state.segment.len(), 0u);
    EXPECT_EQ(inner(f)->state.segment.base_offset(), 35u);
  }
  EXPECT_EQ(f.append(bytes_of("later")), 10u);
  EXPECT_EQ(text_of(f.read_range(0, 100).at(0).payload), "later");
}

TEST_F(FileTest, ClosedFileRefusesWritesButStillReads) {
  PeloxFile f = open_memory();
  ASSERT_TRUE(f.append(bytes_of("kept")));
  must_close(rt_, f);
  EXPECT_TRUE(f.is_closed());
  EXPECT_EQ(f.append(bytes_of("x")).error(), PeloxError::closed());
  auto one = payloads({"x"});
  EXPECT_EQ(f.append_batch(one).error(), PeloxError::closed());
  EXPECT_EQ(f.skip_to(9).error(), PeloxError::closed());
  EXPECT_EQ(f.next_seq(), 1u);
  EXPECT_EQ(text_of(f.read_range(0, 1).at(0).payload), "kept");
  must_close(rt_, f);  // a second close does nothing
  must_sync(rt_, f);   // sync of a memory-only file succeeds
}

}  // namespace
}  // namespace zav::pelox
