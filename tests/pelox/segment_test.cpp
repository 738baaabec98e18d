// The heap segment and materialisation: zero-copy events that never see a
// later write, eviction, and records that cannot be read back.
#include <gtest/gtest.h>

#include <thread>

#include "pelox/segment.h"
#include "pelox_test_util.h"

namespace zav::pelox {
namespace {

using namespace testing;

PeloxEntry heap_entry(HeapSegment& seg, uint64_t seq, std::string_view payload) {
  auto& buf = seg.ensure_mut();
  const auto offset = static_cast<uint32_t>(seg.base_offset() + buf.size());
  buf.insert(buf.end(), payload.begin(), payload.end());
  return PeloxEntry::heap(seq, offset, static_cast<uint32_t>(payload.size()), payload_checksum(bytes_of(payload)));
}

TEST(HeapSegmentTest, EventsKeepTheirBytesAcrossAppendsAndEviction) {
  HeapSegment seg;
  const PeloxEntry a = heap_entry(seg, 0, "alpha");
  auto ev = materialize(a, seg);
  ASSERT_TRUE(ev);
  EXPECT_EQ(text_of(ev->payload), "alpha");
  EXPECT_TRUE(seg.is_frozen());
  // The event shares the buffer, so the append must copy first.
  const PeloxEntry b = heap_entry(seg, 1, "beta");
  EXPECT_FALSE(seg.is_frozen());
  EXPECT_EQ(text_of(ev->payload), "alpha");
  EXPECT_EQ(text_of(materialize(b, seg)->payload), "beta");
  seg.evict_prefix_to(a.payload_end());
  EXPECT_EQ(seg.base_offset(), 5u);
  EXPECT_EQ(text_of(ev->payload), "alpha");
  EXPECT_FALSE(materialize(a, seg));
  EXPECT_EQ(text_of(materialize(b, seg)->payload), "beta");
}

TEST(HeapSegmentTest, ThawsInPlaceOnceNoEventIsAlive) {
  HeapSegment seg;
  seg.ensure_mut().reserve(1024);
  const PeloxEntry a = heap_entry(seg, 0, "alpha");
  const uint8_t* storage = seg.ensure_mut().data();
  {
    auto ev = materialize(a, seg);
    ASSERT_TRUE(ev);
    // Released on another thread: the thaw must still see it gone.
    std::thread([e = std::move(*ev)]() mutable { e = PeloxEvent{}; }).join();
  }
  EXPECT_TRUE(seg.is_frozen());
  EXPECT_EQ(seg.ensure_mut().data(), storage);  // no copy
  auto held = materialize(a, seg);
  EXPECT_NE(seg.ensure_mut().data(), storage);  // copied: an event shares the old one
  EXPECT_EQ(text_of(held->payload), "alpha");
}

TEST(HeapSegmentTest, EvictionBounds) {
  HeapSegment seg(bytes_of("0123456789"), 100);
  seg.evict_prefix_to(100);
  seg.evict_prefix_to(50);
  EXPECT_EQ(seg.base_offset(), 100u);
  EXPECT_EQ(seg.len(), 10u);
  seg.evict_prefix_to(104);
  EXPECT_EQ(seg.base_offset(), 104u);
  EXPECT_EQ(seg.len(), 6u);
  EXPECT_EQ(seg.ensure_mut().capacity(), 6u);  // exactly sized
  seg.evict_prefix_to(1'000);
  EXPECT_EQ(seg.base_offset(), 110u);  // advanced by the old length only
  EXPECT_EQ(seg.len(), 0u);
}

TEST(MaterializeTest, RecordsThatCannotBeReadBack) {
  HeapSegment seg(bytes_of("headtailmid!"), 0);
  const auto cs = [](std::string_view s) { return payload_checksum(bytes_of(s)); };
  // Empty heap record: empty payload, the checksum of no bytes.
  auto empty = materialize(PeloxEntry::heap(0, 4, 0, 0x08D394C2), seg);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
  // Past the buffer.
  EXPECT_FALSE(materialize(PeloxEntry::heap(1, 8, 5, cs("mid!!")), seg));
  // Changed bytes: "tail" stored where the record says "tall".
  EXPECT_FALSE(materialize(PeloxEntry::heap(2, 4, 4, cs("tall")), seg));
  EXPECT_TRUE(materialize(PeloxEntry::heap(3, 4, 4, cs("tail")), seg));
  // Inline: "abcdefgh" with its checksum, and with another.
  PeloxEntry in{4, 0x64636261, 0x68676665, kInlineFlag | cs("abcdefgh")};
  auto ev = materialize(in, seg);
  ASSERT_TRUE(ev);
  EXPECT_EQ(text_of(ev->payload), "abcdefgh");
  EXPECT_TRUE(ev->is_inline());
  in.flags ^= 1;
  EXPECT_FALSE(materialize(in, seg));
  // Below the base after eviction.
  HeapSegment later(bytes_of("xyz"), 10);
  EXPECT_FALSE(materialize(PeloxEntry::heap(5, 9, 1, cs("x")), later));
  EXPECT_TRUE(materialize(PeloxEntry::heap(6, 10, 1, cs("x")), later));
}

}  // namespace
}  // namespace zav::pelox
