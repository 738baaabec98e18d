// Reed-Solomon: goldens of the encoding matrix and parity, encode and
// reconstruct against the plain oracle over the parameter range with
// seeded erasures, the codec's refusals, and the striper.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "brimholt/brimholt_test_util.h"
#include "brimholt/erasure.h"
#include "brimholt/rs_oracle.h"

namespace zav::brimholt {
namespace {

using testing::filled;

std::vector<uint8_t> row(const RsEncoder& e, size_t r, size_t n) {
  auto m = e.matrix();
  return {m.begin() + r * e.k(), m.begin() + r * e.k() + n};
}

std::vector<std::span<const uint8_t>> spans(const std::vector<std::vector<uint8_t>>& v) {
  return {v.begin(), v.end()};
}

TEST(ReedSolomonCode, GoldenMatrixRowsAndParity) {
  auto e32 = *RsEncoder::create(3, 2);
  EXPECT_EQ(row(*e32, 0, 3), (std::vector<uint8_t>{1, 0, 0}));  // systematic
  EXPECT_EQ(row(*e32, 3, 3), (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(row(*e32, 4, 3), (std::vector<uint8_t>{15, 8, 6}));
  std::vector<std::vector<uint8_t>> data = {{'a', 'b', 'c'}, {'d', 'e', 'f'}, {'g', 'h', 0}};
  auto parity = e32->encode(spans(data));
  ASSERT_TRUE(parity);
  EXPECT_EQ(testing::hex(parity->at(0).span()), "626f05");
  EXPECT_EQ(testing::hex(parity->at(1).span()), "5d661c");

  EXPECT_EQ(row(**RsEncoder::create(2, 1), 2, 2), (std::vector<uint8_t>{3, 2}));
  auto e104 = *RsEncoder::create(10, 4);
  EXPECT_EQ(row(*e104, 10, 4), (std::vector<uint8_t>{129, 150, 175, 184}));
  EXPECT_EQ(row(*e104, 13, 4), (std::vector<uint8_t>{214, 191, 10, 98}));
}

// Encodes random shards, compares parity with the oracle, then erases up to
// m random shards (data first) and rebuilds the data.
void check_pair(unsigned k, unsigned m, size_t len, std::mt19937_64& rng) {
  SCOPED_TRACE(::testing::Message() << "k=" << k << " m=" << m << " len=" << len);
  auto enc = RsEncoder::create(static_cast<uint8_t>(k), static_cast<uint8_t>(m));
  ASSERT_TRUE(enc) << enc.error().to_string();
  testing::RsOracle oracle(k, m);
  ASSERT_TRUE(std::equal(oracle.matrix().begin(), oracle.matrix().end(), (*enc)->matrix().begin()));
  std::vector<std::vector<uint8_t>> data(k);
  for (auto& d : data) d = testing::seeded_bytes(len, rng());
  auto parity = (*enc)->encode(spans(data));
  ASSERT_TRUE(parity);
  auto want = oracle.parity(data);
  for (unsigned j = 0; j < m; ++j) ASSERT_EQ((*parity)[j].to_vec(), want[j]) << "parity " << j;

  std::vector<std::optional<base::Bytes>> slots;
  for (const auto& d : data) slots.push_back(base::Bytes::copy_from(d));
  for (const auto& p : *parity) slots.push_back(p);
  std::vector<unsigned> order(k + m);
  std::iota(order.begin(), order.end(), 0u);
  std::shuffle(order.begin(), order.end(), rng);
  const unsigned lose = 1 + static_cast<unsigned>(rng() % m);
  for (unsigned i = 0; i < lose; ++i) slots[order[i]].reset();
  ASSERT_TRUE((*enc)->reconstruct_data(slots));
  for (unsigned i = 0; i < k; ++i) {
    ASSERT_TRUE(slots[i]) << "data " << i;
    ASSERT_EQ(slots[i]->to_vec(), data[i]) << "data " << i;
  }
}

TEST(ReedSolomonCode, MatchesTheOracleAcrossTheParameterRange) {
  std::mt19937_64 rng(20240531);
  // Every pair with small k and m, with lengths around the kernels' vector
  // widths; then a sample up to the wire-format maximum.
  const size_t lens[] = {1, 17, 33, 64, 100};
  for (unsigned k = 1; k <= 12; ++k)
    for (unsigned m = 1; m <= 12; ++m) check_pair(k, m, lens[(k + m) % 5], rng);
  const std::pair<unsigned, unsigned> wide[] = {{1, 254}, {254, 1}, {20, 8}, {128, 127}, {200, 55}, {60, 60}, {33, 7}};
  for (auto [k, m] : wide) check_pair(k, m, 40, rng);
  for (int i = 0; i < 12; ++i) {
    unsigned k = 1 + static_cast<unsigned>(rng() % 100);
    unsigned m = 1 + static_cast<unsigned>(rng() % (255 - k));
    check_pair(k, std::min(m, 100u), 1 + rng() % 80, rng);
  }
}

TEST(ReedSolomonCode, RecycledOutputBuffersNeverChangeHeldShards) {
  auto e = *RsEncoder::create(4, 2);
  testing::RsOracle oracle(4, 2);
  std::mt19937_64 rng(3);
  auto make = [&](size_t len) {
    std::vector<std::vector<uint8_t>> d(4);
    for (auto& x : d) x = testing::seeded_bytes(len, rng());
    return d;
  };
  auto first_data = make(1'000);
  auto held = *e->encode(spans(first_data));
  const auto held_copy = held[0].to_vec();
  for (size_t len : {1'000u, 900u, 1'000u, 3'000u}) {
    auto d = make(len);
    auto p = *e->encode(spans(d));  // released at the end of each round, then reused
    auto want = oracle.parity(d);
    EXPECT_EQ(p[0].to_vec(), want[0]);
    EXPECT_EQ(p[1].to_vec(), want[1]);
  }
  EXPECT_EQ(held[0].to_vec(), held_copy);
  EXPECT_EQ(held[0].to_vec(), oracle.parity(first_data)[0]);
}

TEST(ReedSolomonCode, ParameterChecks) {
  EXPECT_TRUE(RsParams::validate(1, 1));
  EXPECT_TRUE(RsParams::validate(254, 1));
  EXPECT_EQ(RsParams::validate(255, 1).error().to_string(),
            "blob backend error: RS params: k + m = 256 exceeds the wire-format maximum 255");
  EXPECT_EQ(RsParams::validate(255, 255).error().to_string(),
            "blob backend error: RS params: k + m = 510 exceeds the wire-format maximum 255");
  EXPECT_EQ(RsParams::validate(0, 0).error().to_string(),
            "blob backend error: RS params: k must be >= 1; zero-data stripe is invalid");
  EXPECT_EQ(RsEncoder::create(3, 0).error().to_string(),
            "blob backend error: RS params: m must be >= 1; zero-parity stripe cannot reconstruct losses");
}

TEST(ReedSolomonCode, EncodeRefusals) {
  auto e = *RsEncoder::create(2, 1);
  std::vector<uint8_t> a = {1, 2}, b = {3}, empty;
  const std::vector<std::span<const uint8_t>> one = {a};
  EXPECT_EQ(e->encode(one).error().to_string(), "blob backend error: RS encode: expected 2 data shards, got 1");
  const std::vector<std::span<const uint8_t>> blank = {empty, empty};
  EXPECT_EQ(e->encode(blank).error().to_string(), "blob backend error: RS encode: data shards must be non-empty");
  const std::vector<std::span<const uint8_t>> uneven = {a, b};
  EXPECT_EQ(e->encode(uneven).error().to_string(),
            "blob backend error: RS encode: all data shards must be the same length (caller is responsible for "
            "zero-padding short chunks)");
}

TEST(ReedSolomonCode, ReconstructRefusalsAndNoOps) {
  auto e = *RsEncoder::create(3, 2);
  std::vector<std::vector<uint8_t>> data = {{1, 2}, {3, 4}, {5, 6}};
  auto parity = *e->encode(spans(data));
  auto full = [&] {
    std::vector<std::optional<base::Bytes>> s;
    for (const auto& d : data) s.push_back(base::Bytes::copy_from(d));
    for (const auto& p : parity) s.push_back(p);
    return s;
  };
  auto s = full();
  s.pop_back();
  EXPECT_EQ(e->reconstruct_data(s).error().to_string(),
            "blob backend error: RS reconstruct_data: expected 5 shard slots (k=3 + m=2), got 4");
  s = full();
  s[1] = base::Bytes();
  EXPECT_EQ(e->reconstruct_data(s).error().to_string(), "blob backend error: RS reconstruct_data failed: EmptyShard");
  s = full();
  s[4] = base::Bytes::copy_from(std::vector<uint8_t>{1});
  EXPECT_EQ(e->reconstruct_data(s).error().to_string(),
            "blob backend error: RS reconstruct_data failed: IncorrectShardSize");
  s = full();
  s[0].reset();
  s[2].reset();
  s[3].reset();
  EXPECT_EQ(e->reconstruct_data(s).error().to_string(),
            "blob backend error: RS reconstruct_data failed: TooFewShardsPresent");
  s = full();
  auto before = s;
  ASSERT_TRUE(e->reconstruct_data(s));
  EXPECT_EQ(s, before);
  s[3].reset();
  s[4].reset();
  ASSERT_TRUE(e->reconstruct_data(s));  // only parity missing: it stays missing
  EXPECT_FALSE(s[3]);
  EXPECT_FALSE(s[4]);
  EXPECT_EQ(s[0], before[0]);
}

ChunkRefV3 ref_for(const std::vector<uint8_t>& bytes) {
  return {blob_hash(bytes), static_cast<uint32_t>(bytes.size()), ChunkRole::data()};
}

TEST(RsStriperFlow, TenFullChunksCloseOneStripe) {
  auto enc = *RsEncoder::create(10, 4);
  RsStriper striper(enc);
  std::vector<std::vector<uint8_t>> chunks;
  std::optional<ClosedStripe> closed;
  for (int i = 0; i < 10; ++i) {
    chunks.emplace_back(4'194'304, static_cast<uint8_t>(0x30 + i));
    chunks.back()[i] = 0;
    auto r = striper.push_chunk(base::Bytes::copy_from(chunks.back()), ref_for(chunks.back()));
    ASSERT_TRUE(r);
    if (i < 9) EXPECT_FALSE(*r);
    else closed = std::move(*r);
  }
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->block.chunks.size(), 14u);
  EXPECT_EQ(closed->block.encoding, Encoding::reed_solomon(10, 4));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(closed->block.chunks[i], ref_for(chunks[i]));
  ASSERT_EQ(closed->parity.size(), 4u);
  for (int j = 0; j < 4; ++j) {
    const auto& p = closed->block.chunks[10 + j];
    EXPECT_EQ(p.role, ChunkRole::parity(static_cast<uint8_t>(j)));
    EXPECT_EQ(p.size, 4'194'304u);
    EXPECT_EQ(p.hash, blob_hash(closed->parity[j].span()));
  }
  EXPECT_FALSE(std::move(striper).finalize());  // a multiple of k leaves nothing
}

TEST(RsStriperFlow, ShortChunkIsCodedZeroPaddedAndKeepsItsSize) {
  auto enc = *RsEncoder::create(3, 2);
  std::vector<std::vector<uint8_t>> chunks = {testing::seeded_bytes(50, 1), testing::seeded_bytes(50, 2),
                                              testing::seeded_bytes(20, 3)};
  auto stripe_of = [&] {
    RsStriper s(enc);
    std::optional<ClosedStripe> out;
    for (const auto& c : chunks) out = std::move(*s.push_chunk(base::Bytes::copy_from(c), ref_for(c)));
    return out;
  };
  auto a = stripe_of();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->block.chunks[2].size, 20u);
  EXPECT_EQ(a->block.chunks[3].size, 50u);
  auto padded = chunks;
  padded[2].resize(50, 0);
  auto want = testing::RsOracle(3, 2).parity(padded);
  EXPECT_EQ(a->parity[0].to_vec(), want[0]);
  EXPECT_EQ(a->parity[1].to_vec(), want[1]);
  auto b = stripe_of();
  EXPECT_EQ(a->block, b->block);  // same data, same parity hashes
}

TEST(RsStriperFlow, ParityInputRefusedAndPartialStripeReplicated) {
  auto enc = *RsEncoder::create(5, 2);
  RsStriper s(enc);
  std::vector<std::vector<uint8_t>> c;
  for (int i = 0; i < 8; ++i) c.push_back(testing::seeded_bytes(10 + i, i));
  ASSERT_TRUE(s.push_chunk(base::Bytes::copy_from(c[0]), ref_for(c[0])));
  auto bad = s.push_chunk(base::Bytes::copy_from(c[1]), {blob_hash(c[1]), 11, ChunkRole::parity(0)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "blob backend error: RsStriper::push_chunk received a non-data chunk; striper only accepts Data role "
            "chunks (parity is computed internally)");
  std::optional<ClosedStripe> closed;
  for (int i = 1; i < 8; ++i) {
    auto r = s.push_chunk(base::Bytes::copy_from(c[i]), ref_for(c[i]));
    ASSERT_TRUE(r);
    if (*r) closed = std::move(*r);
  }
  ASSERT_TRUE(closed);  // the refused chunk did not count: chunks 0..4
  EXPECT_EQ(closed->block.chunks[0], ref_for(c[0]));
  EXPECT_EQ(closed->block.chunks[4], ref_for(c[4]));
  auto tail = std::move(s).finalize();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->block.encoding, Encoding::replicated());
  EXPECT_EQ(tail->block.chunks, (std::vector<ChunkRefV3>{ref_for(c[5]), ref_for(c[6]), ref_for(c[7])}));
  EXPECT_TRUE(tail->parity.empty());
}

}  // namespace
}  // namespace zav::brimholt
