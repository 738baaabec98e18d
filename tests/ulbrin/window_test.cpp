// Tumbling windows and lineage rows.
#include <limits>

#include "test_util.h"
#include "ulbrin/lineage.h"
#include "ulbrin/window.h"

namespace zav::ulbrin {
namespace {

using namespace test;

struct Bucket {
  uint64_t seq;
  WindowBoundary boundary;
};

std::vector<Bucket> buckets(std::vector<ResultRow> rows, uint64_t size) {
  auto out = execute_window(std::move(rows), WindowSpec{size});
  EXPECT_TRUE(out) << (out ? "" : out.error().to_string());
  std::vector<Bucket> b;
  if (!out) return b;
  for (const ResultRow& r : *out) {
    EXPECT_EQ(r.origin, 0u);
    auto w = decode_window_boundary(r.payload);
    EXPECT_TRUE(w) << hex(r.payload);
    if (w) b.push_back({r.seq.value, *w});
  }
  return b;
}

TEST(Window, SizeZeroIsAPlannerError) {
  for (auto rows : {std::vector<ResultRow>{}, std::vector<ResultRow>{row(1, 1)}}) {
    auto r = execute_window(rows, WindowSpec{0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "planner error: Window size must be >= 1");
  }
  EXPECT_TRUE(buckets({}, 10).empty());
}

TEST(Window, BucketsBySeqSortedWithin) {
  auto b = buckets({row(1, 3, "a"), row(1, 12, "b"), row(1, 7, "c"), row(1, 19, "d")}, 10);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].seq, 0u);
  EXPECT_EQ(b[0].boundary, (WindowBoundary{0, 10, {row(1, 3, "a"), row(1, 7, "c")}}));
  EXPECT_EQ(b[1].seq, 10u);
  EXPECT_EQ(b[1].boundary, (WindowBoundary{10, 20, {row(1, 12, "b"), row(1, 19, "d")}}));

  // Size 1: one bucket per seq; the same seq from two origins shares one,
  // smaller origin first, and equal (seq, origin) keep their input order.
  auto ones = buckets({row(9, 4, "x"), row(2, 4, "y"), row(2, 3), row(2, 4, "z")}, 1);
  ASSERT_EQ(ones.size(), 2u);
  EXPECT_EQ(ones[0].boundary, (WindowBoundary{3, 4, {row(2, 3)}}));
  EXPECT_EQ(ones[1].boundary, (WindowBoundary{4, 5, {row(2, 4, "y"), row(2, 4, "z"), row(9, 4, "x")}}));
}

TEST(Window, PayloadBytesAndTheLastBucket) {
  auto out = execute_window({row(1, 3, "hi"), row(2, 5)}, WindowSpec{10});
  ASSERT_TRUE(out);
  EXPECT_EQ(hex((*out)[0].payload), "000a02" "01030268" "69" "020500");
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  auto last = buckets({row(1, max)}, 10);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].boundary.start, max - max % 10);
  EXPECT_EQ(last[0].boundary.end, max);
  EXPECT_EQ(buckets({row(1, max)}, max)[0].boundary.end, max);  // start = max, end saturates
}

TEST(Window, DecoderRules) {
  auto w = decode_window_boundary(unhex("000a01010302686900ff"));  // trailing bytes ignored
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (WindowBoundary{0, 10, {row(1, 3, "hi")}}));
  // A forged row count reserves nothing and fails when the rows run out.
  for (const char* bad : {"", "00", "000a", "000aff", "000a0201030268", "000affffffffffffffffff01"}) {
    EXPECT_FALSE(decode_window_boundary(unhex(bad))) << bad;
  }
}

TEST(Lineage, OneRowPerEntry) {
  EXPECT_TRUE(execute_lineage_emit(LineageEmit{1, LineageDirection::Back, {}}).empty());
  const LineageEmit op{1, LineageDirection::Forward, {{1, 0, SeqNum(9)}, {4, 1, std::nullopt}, {4, 2, std::nullopt}}};
  EXPECT_EQ(execute_lineage_emit(op), (std::vector<ResultRow>{row(1, 9), row(4, 0), row(4, 0)}));
}

}  // namespace
}  // namespace zav::ulbrin
