#include <gtest/gtest.h>

#include <random>

#include "base/hex.h"
#include "zura/transport/ack_ranges.h"

namespace zav::zura {
namespace {

std::vector<uint8_t> message(uint64_t stream, uint64_t ack, std::vector<SeqRange> ranges) {
  return StreamAckRanges{std::move(ranges), stream, ack}.encode().to_vec();
}

TEST(StreamAckRanges, EncodesGoldenBytes) {
  auto bytes = StreamAckRanges{{{9, 10}}, 1, 2}.encode();
  EXPECT_EQ(base::hex::encode(bytes.span()),
            "0100000000000000"
            "0200000000000000"
            "0900000000000000"
            "0a00000000000000");
  auto two = StreamAckRanges{{{0x30, 0x40}, {0x10, 0x20}}, 0x0102030405060708, 5}.encode();
  EXPECT_EQ(base::hex::encode(two.span()),
            "0807060504030201"
            "0500000000000000"
            "3000000000000000"
            "4000000000000000"
            "1000000000000000"
            "2000000000000000");
}

TEST(StreamAckRanges, DecodeRoundTripsUpToSixteenRanges) {
  std::vector<SeqRange> ranges;
  for (uint64_t k = 16; k > 0; --k) ranges.push_back({100 + 10 * k, 105 + 10 * k});
  StreamAckRanges m{ranges, 77, 3};
  auto d = StreamAckRanges::decode(m.encode().span());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, m);
  EXPECT_EQ(m.encode().size(), kAckRangesMaxSize);
}

TEST(StreamAckRanges, DecodeRefusesWhatTheReceiverMustIgnore) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  auto with_len = [](size_t n) {
    auto b = message(1, 0, {{5, 6}});
    b.resize(n, 0);
    return b;
  };
  std::vector<SeqRange> seventeen;
  for (uint64_t k = 17; k > 0; --k) seventeen.push_back({10 * k, 10 * k + 1});
  const Case cases[] = {
      {"empty", {}},
      {"no ranges", message(1, 0, {})},
      {"not a whole range", with_len(40)},
      {"one byte short", with_len(31)},
      {"seventeen ranges", message(1, 0, seventeen)},
      {"empty range", message(1, 0, {{5, 5}})},
      {"reversed range", message(1, 0, {{6, 5}})},
      {"start at ack", message(1, 5, {{5, 9}})},
      {"start below ack", message(1, 7, {{5, 9}})},
      {"ascending", message(1, 0, {{2, 3}, {5, 6}})},
      {"touching", message(1, 0, {{5, 6}, {3, 5}})},
      {"overlapping", message(1, 0, {{5, 8}, {3, 6}})},
  };
  for (const Case& c : cases) EXPECT_FALSE(StreamAckRanges::decode(c.bytes)) << c.what;
  EXPECT_TRUE(StreamAckRanges::decode(message(1, 0, {{5, 6}, {3, 4}})));
  EXPECT_TRUE(StreamAckRanges::decode(message(1, 4, {{5, 6}})));
}

// Hostile input: mutations of valid messages never crash, never read past
// the end, and whatever decodes satisfies every rule.
TEST(StreamAckRanges, MutatedInputDecodesSafely) {
  const uint32_t seed = 0x5EED0B03;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const auto base = message(9, 100, {{400, 500}, {300, 350}, {101, 200}});
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> b = base;
    switch (rng() % 4) {
      case 0:
        b.resize(rng() % 300);
        break;
      case 1:
        for (int i = 0, n = 1 + static_cast<int>(rng() % 4); i < n && !b.empty(); ++i)
          b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 2:
        b.resize(b.size() + 16 * (rng() % 16), static_cast<uint8_t>(rng()));
        break;
      default:
        for (auto& x : b) x = static_cast<uint8_t>(rng());
    }
    auto d = StreamAckRanges::decode(b);
    if (!d) continue;
    ASSERT_GE(d->ranges.size(), 1u);
    ASSERT_LE(d->ranges.size(), kMaxAckRangesSent);
    for (size_t k = 0; k < d->ranges.size(); ++k) {
      ASSERT_LT(d->ranges[k].start, d->ranges[k].end);
      ASSERT_GT(d->ranges[k].start, d->ack_seq);
      if (k > 0) {
        ASSERT_LT(d->ranges[k].end, d->ranges[k - 1].start);
      }
    }
    ASSERT_EQ(d->encode().to_vec(), b);
  }
}

}  // namespace
}  // namespace zav::zura
