#include "zura/fold/fold_query_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "base/clock.h"
#include "fold_test_util.h"
#include "rt/task.h"
#include "zura/fold/unary_caller_fake.h"

namespace zav::zura {
namespace {

using Bytes = std::vector<uint8_t>;

// One summary: subnet 5, kind 1, generation 7, buckets "gpu" 42 and "cpu" 300.
const Bytes kOneSummary = {0x00, 0x01, 0x05, 0x01, 0x07, 0x02, 0x03, 'g', 'p',
                           'u',  0x2a, 0x03, 'c',  'p',  'u',  0xac, 0x02};
const Bytes kNoSummaries = {0x00, 0x00};

SummaryAnnouncement one_summary() {
  return {.source_subnet = 5, .fold_kind = 1, .generation = 7, .buckets = {{"gpu", 42}, {"cpu", 300}}};
}

TEST(FoldQueryWire, RequestBytes) {
  EXPECT_EQ(encode_fold_query_request({1, FoldQueryMode::QueryLatest}), (Bytes{0x01, 0x00}));
  EXPECT_EQ(encode_fold_query_request({0x0102, FoldQueryMode::SummarizeNow}), (Bytes{0x82, 0x02, 0x01}));
  EXPECT_EQ(encode_fold_query_request({0xffff, FoldQueryMode::QueryLatest}), (Bytes{0xff, 0xff, 0x03, 0x00}));
}

TEST(FoldQueryWire, ResponseDecoding) {
  auto ok = decode_fold_query_response(kOneSummary);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<0>(*ok), std::vector{one_summary()});

  Bytes trailing = kNoSummaries;
  trailing.push_back(0x99);  // ignored
  ok = decode_fold_query_response(trailing);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(std::get<0>(*ok).empty());

  ok = decode_fold_query_response(Bytes{0x01, 0x00, 0x82, 0x02});
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<1>(*ok).kind, FoldQueryRemoteError::Kind::UnknownKind);
  EXPECT_EQ(std::get<1>(*ok).fold_kind, 0x0102);
  ok = decode_fold_query_response(Bytes{0x01, 0x01, 0x03, 'b', 'a', 'd'});
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<1>(*ok).kind, FoldQueryRemoteError::Kind::ServerDecode);
  EXPECT_EQ(std::get<1>(*ok).message, "bad");

  using K = base::CompactErrorKind;
  struct Case { Bytes body; K kind; };
  const Case bad[] = {
      {{}, K::UnexpectedEnd},
      {{0x02}, K::InvalidValue},
      {{0x01, 0x02}, K::InvalidValue},
      {{0x01, 0x00, 0xff, 0xff, 0x04}, K::BadVarint},           // u16 kind overflows
      {{0x00, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10}, K::BadVarint},  // u32 subnet overflows
      {{0x00, 0x01, 0x05, 0x01, 0x07, 0x01, 0x02, 0xc3, 0x28, 0x01}, K::InvalidUtf8},
      {{0x00, 0x02, 0x05, 0x01, 0x07, 0x00}, K::UnexpectedEnd},  // second summary missing
      {{0x01, 0x01, 0x05, 'b'}, K::UnexpectedEnd},
  };
  for (const Case& c : bad) {
    auto r = decode_fold_query_response(c.body);
    ASSERT_FALSE(r) << test::hex(c.body);
    EXPECT_EQ(r.error().kind, c.kind) << test::hex(c.body);
  }
}

TEST(FoldQueryWire, HostileInputNeverReadsOutOfBounds) {
  const uint32_t seed = 0x5eed0113;
  std::mt19937 rng(seed);
  const Bytes seeds[] = {kOneSummary, kNoSummaries, {0x01, 0x01, 0x03, 'b', 'a', 'd'}};
  for (int i = 0; i < 20000; ++i) {
    Bytes b = seeds[rng() % 3];
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0: if (!b.empty()) b[rng() % b.size()] = static_cast<uint8_t>(rng()); break;
        case 1: if (!b.empty()) b.resize(rng() % b.size()); break;
        default: b.push_back(static_cast<uint8_t>(rng())); break;
      }
    }
    (void)decode_fold_query_response(b);  // only memory safety is checked here
  }
  SUCCEED() << "seed " << seed;
}

class FoldQueryClientTest : public ::testing::Test {
 protected:
  FoldQueryClient::Outcome latest(uint64_t target, uint16_t kind) {
    auto r = rt::block_on(rt_, client_.query_latest(target, kind));
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  FoldQueryClient::Outcome now(uint64_t target, uint16_t kind) {
    auto r = rt::block_on(rt_, client_.query_summarize_now(target, kind));
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  base::ManualClock clock_{std::chrono::seconds(1'700'000'000)};
  base::ClockOverride guard_{clock_};
  std::shared_ptr<FakeUnaryCaller> mesh_ = std::make_shared<FakeUnaryCaller>(&clock_);
  FoldQueryClient client_{mesh_};
  std::shared_ptr<rt::Runtime> rt_ = test::small_runtime();
};

TEST_F(FoldQueryClientTest, CallCarriesServiceBodyAndDeadline) {
  mesh_->push_body(kOneSummary);
  const base::MonoTime start = base::mono_now();
  auto r = now(9, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector{one_summary()});
  auto calls = mesh_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, 9u);
  EXPECT_EQ(calls[0].service, "fold.query");
  EXPECT_EQ(calls[0].body, (Bytes{0x01, 0x01}));
  EXPECT_EQ(calls[0].deadline, start + std::chrono::seconds(3));
}

TEST_F(FoldQueryClientTest, LatestIsCachedForTheTtl) {
  mesh_->push_body(kOneSummary);
  mesh_->push_body(kNoSummaries);
  ASSERT_EQ(*latest(9, 1), std::vector{one_summary()});
  clock_.advance(base::Duration::from_millis(4999));
  EXPECT_EQ(*latest(9, 1), std::vector{one_summary()});
  EXPECT_EQ(mesh_->call_count(), 1u);
  EXPECT_EQ(mesh_->calls()[0].body, (Bytes{0x01, 0x00}));
  clock_.advance(base::Duration::from_millis(1));  // age 5 s: no longer served
  EXPECT_TRUE(latest(9, 1)->empty());
  EXPECT_EQ(mesh_->call_count(), 2u);
  // An empty answer is an answer, and cached.
  EXPECT_TRUE(latest(9, 1)->empty());
  EXPECT_EQ(mesh_->call_count(), 2u);
}

TEST_F(FoldQueryClientTest, KeysSeparateTargetsAndKindsAndSweepOnStore) {
  for (int i = 0; i < 4; ++i) mesh_->push_body(kNoSummaries);
  ASSERT_TRUE(latest(9, 1));
  ASSERT_TRUE(latest(9, 3));
  ASSERT_TRUE(latest(8, 1));
  EXPECT_EQ(mesh_->call_count(), 3u);
  EXPECT_EQ(client_.cache_size(), 3u);
  clock_.advance(base::Duration::from_secs(6));
  ASSERT_TRUE(latest(7, 1));  // the store sweeps the expired three
  EXPECT_EQ(client_.cache_size(), 1u);
}

TEST_F(FoldQueryClientTest, InvalidationAndSharedCopies) {
  for (int i = 0; i < 3; ++i) mesh_->push_body(kNoSummaries);
  ASSERT_TRUE(latest(9, 1));
  ASSERT_TRUE(latest(9, 3));
  ASSERT_TRUE(latest(8, 1));
  FoldQueryClient copy = client_;
  copy.invalidate_target(9);  // every kind of 9, through a copy: the cache is shared
  EXPECT_EQ(client_.cache_size(), 1u);
  ASSERT_TRUE(latest(8, 1));
  EXPECT_EQ(mesh_->call_count(), 3u);
  client_.invalidate_cache();
  EXPECT_EQ(copy.cache_size(), 0u);
}

TEST_F(FoldQueryClientTest, SummarizeNowBypassesTheCache) {
  mesh_->push_body(kNoSummaries);
  mesh_->push_body(kOneSummary);
  ASSERT_TRUE(latest(9, 1)->empty());
  EXPECT_EQ(*now(9, 1), std::vector{one_summary()});
  EXPECT_TRUE(latest(9, 1)->empty());
  EXPECT_EQ(mesh_->call_count(), 2u);
}

TEST_F(FoldQueryClientTest, ZeroTtlDisablesTheCache) {
  client_.set_ttl(base::Duration::zero());
  mesh_->push_body(kNoSummaries);
  mesh_->push_body(kNoSummaries);
  ASSERT_TRUE(latest(9, 1));
  ASSERT_TRUE(latest(9, 1));
  EXPECT_EQ(mesh_->call_count(), 2u);
  EXPECT_EQ(client_.cache_size(), 0u);
}

TEST_F(FoldQueryClientTest, ErrorsAreClassifiedAndNeverCached) {
  mesh_->push_body(kOneSummary);
  ASSERT_TRUE(latest(9, 1));
  clock_.advance(base::Duration::from_secs(3));

  // Remote and codec answers for another key leave the fresh entry alone.
  mesh_->push_body({0x01, 0x00, 0x82, 0x02});
  auto r = latest(9, 0x0102);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FoldQueryClientErrorKind::Remote);
  EXPECT_EQ(r.error().remote.kind, FoldQueryRemoteError::Kind::UnknownKind);
  EXPECT_EQ(r.error().remote.fold_kind, 0x0102);

  mesh_->push_body({0x02});
  r = latest(9, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FoldQueryClientErrorKind::Codec);
  EXPECT_EQ(r.error().codec, "Found an unknown enum variant or an invalid value");

  mesh_->push_body({0x01, 0x01, 0x03, 'b', 'a', 'd'});
  r = latest(9, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().remote.kind, FoldQueryRemoteError::Kind::ServerDecode);
  EXPECT_EQ(r.error().remote.message, "bad");

  // A reply later than the deadline is a transport timeout, and not stored.
  mesh_->push_body(kNoSummaries, base::Duration::from_millis(3001));
  r = latest(9, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FoldQueryClientErrorKind::Transport);
  EXPECT_EQ(r.error().transport.kind, RpcErrorKind::Timeout);

  mesh_->push_error(RpcError::no_route(1, "gone"));
  r = latest(9, 6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().transport.kind, RpcErrorKind::NoRoute);

  EXPECT_EQ(client_.cache_size(), 1u);
  EXPECT_EQ(mesh_->call_count(), 6u);
}

TEST_F(FoldQueryClientTest, HugeDeadlineIsClamped) {
  client_.set_deadline(base::Duration::never());
  mesh_->push_body(kNoSummaries);
  ASSERT_TRUE(latest(9, 1));
  EXPECT_EQ(mesh_->calls()[0].deadline, base::MonoTime::max());
}

}  // namespace
}  // namespace zav::zura
