// The mesh blob store's chunk layer and whole-blob paths on real logs, both
// memory-only and persistent: round trips, de-duplication, the refusal
// texts, reads that never create a log, and a bounded number of open logs.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <thread>

#include "base/clock.h"
#include "brimholt/chunking.h"
#include "brimholt/zura_fixture.h"
#include "pelox/blob_heat_registry.h"
#include "rt/select.h"

namespace zav::brimholt {
namespace {

using testing::bytes;
using testing::chunk_name;
using testing::filled;
using testing::seeded_bytes;
using testing::ZuraStore;

BlobRef small_of(std::span<const uint8_t> b) { return BlobRef::small("zura://x", blob_hash(b), b.size()); }

BlobRef manifest_of(std::span<const uint8_t> b) {
  auto cut = chunk_payload(b);
  EXPECT_TRUE(cut);
  auto ref = std::move(*cut).into_blob_ref("zura://m");
  EXPECT_TRUE(ref);
  return *ref;
}

class ZuraAdapterTest : public ::testing::TestWithParam<bool> {
 protected:
  ZuraStore s{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Logs, ZuraAdapterTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "persistent" : "memory"; });

TEST_P(ZuraAdapterTest, SmallAndManifestRoundTripWithDedup) {
  for (size_t n : {size_t{1}, size_t{131'071}, size_t{131'072}}) {
    auto data = seeded_bytes(n, n);
    auto ref = small_of(data);
    ASSERT_TRUE(s.go(s.a().store(ref, bytes(data))));
    ASSERT_TRUE(s.go(s.a().store(ref, bytes(data))));
    auto got = s.go(s.a().fetch(ref));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(std::ranges::equal(got->span(), data));
    EXPECT_TRUE(*s.go(s.a().exists(ref)));
    auto seen = s.a().refcounts()->get(blob_hash(data));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->size_bytes, n);
  }
  EXPECT_EQ(s.a().metrics()->get(BlobMetric::BlobsStored), 6u);

  // 4 MiB + 1: two chunks, of 4 MiB and 1 byte.
  auto big = seeded_bytes(BLOB_CHUNK_SIZE_BYTES + 1, 7);
  auto ref = manifest_of(big);
  ASSERT_EQ(ref.as_manifest()->chunks.size(), 2u);
  EXPECT_EQ(ref.as_manifest()->chunks[1].size, 1u);
  ASSERT_TRUE(s.go(s.a().store(ref, bytes(big))));
  auto got = s.go(s.a().fetch(ref));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(std::ranges::equal(got->span(), big));
  auto mid = s.go(s.a().fetch_range(ref, BLOB_CHUNK_SIZE_BYTES - 3, BLOB_CHUNK_SIZE_BYTES + 1));
  ASSERT_TRUE(mid) << mid.error().to_string();
  EXPECT_TRUE(std::ranges::equal(mid->span(), std::span(big).subspan(BLOB_CHUNK_SIZE_BYTES - 3)));
  EXPECT_EQ(s.a().metrics()->get(BlobMetric::BlobsFetched), 4u);

  // After a restart of the store (and, persistent, of the log manager's
  // registrations) the content is still there.
  s.reopen_adapter();
  if (GetParam()) {
    EXPECT_LE(s.logs().file_count(), CHUNK_FILE_CACHE_CAPACITY);
  }
  auto again = s.go(s.a().fetch(ref));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(std::ranges::equal(again->span(), big));
}

TEST_P(ZuraAdapterTest, ChunkLayerMismatchesAndAbsence) {
  const auto real = seeded_bytes(100, 1);
  const BlobHash claimed = filled(0x11);
  // Bytes under a hash that is not theirs are stored, and refused on read.
  ASSERT_TRUE(s.go(s.a().store_chunk_prehashed(claimed, bytes(real))));
  auto bad = s.go(s.a().fetch_chunk(claimed));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), BlobError::hash_mismatch(claimed, blob_hash(real)));
  // Another length under an occupied hash: refused, the log unchanged.
  auto longer = s.go(s.a().store_chunk_prehashed(claimed, bytes(seeded_bytes(101, 1))));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), BlobError::hash_mismatch(claimed, BlobHash{}));

  // Never stored: NotFound and false, and probing creates nothing.
  const size_t before = s.logs().file_count();
  for (int i = 0; i < 1000; ++i) {
    BlobHash h = filled(0x22);
    h[0] = static_cast<uint8_t>(i);
    h[1] = static_cast<uint8_t>(i >> 8);
    auto r = s.go(s.a().fetch_chunk(h));
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().to_string(), "blob not found: zura://" + hex32(h));
    ASSERT_FALSE(*s.go(s.a().chunk_exists(h)));
  }
  EXPECT_EQ(s.logs().file_count(), before);
  EXPECT_FALSE(std::filesystem::exists(s.dir() / "logs" / "brimholt" / "blob" / hex32(filled(0x22))));
}

TEST_P(ZuraAdapterTest, SharedChunksStoredConcurrently) {
  // Two manifests sharing their first two chunks, stored by several tasks
  // at once: every shared chunk's log holds one record.
  auto a = seeded_bytes(3 * BLOB_CHUNK_SIZE_BYTES, 3);
  auto b = a;
  b.back() ^= 1;
  auto ra = manifest_of(a), rb = manifest_of(b);
  std::vector<rt::Task<BlobResult<void>>> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(s.a().store(ra, bytes(a)));
    tasks.push_back(s.a().store(rb, bytes(b)));
  }
  auto results = s.go(rt::join_all(std::move(tasks)));
  for (auto& r : results) EXPECT_TRUE(r) << r.error().to_string();
  pelox::PeloxFileConfig config;
  config.persistent = GetParam();
  for (int i = 0; i < 2; ++i) {
    auto f = s.go(s.logs().open_existing(chunk_name(ra.as_manifest()->chunks[i].hash), config));
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->len(), 1u);
  }
  EXPECT_TRUE(std::ranges::equal(s.go(s.a().fetch(rb))->span(), b));
}

TEST(ZuraAdapter, StoreRefusalsComeBeforeAnyWrite) {
  ZuraStore s(false);
  const auto five = seeded_bytes(BLOB_CHUNK_SIZE_BYTES + 5, 9);
  const auto good = manifest_of(five);
  auto with = [&](auto change) {
    BlobRef::Manifest m = *good.as_manifest();
    change(m);
    return BlobRef(m);
  };
  const auto small = seeded_bytes(10, 1);
  struct Case {
    BlobRef ref;
    std::vector<uint8_t> data;
    std::string text;
  };
  const std::vector<Case> cases = {
      {*BlobRef::tree("zura://t", Encoding::replicated(), filled(1), 10, 1), small,
       "blob backend error: zura blob: store(BlobRef::Tree, &[u8]) is not supported; use store_stream for Tree blobs"},
      {BlobRef::small("u", blob_hash(small), 11), small,
       "blob backend error: zura blob: Small size mismatch: declared 11, actual 10"},
      {BlobRef::small("u", filled(3), 10), small, BlobError::hash_mismatch(filled(3), blob_hash(small)).to_string()},
      {with([](auto& m) { m.encoding = Encoding::reed_solomon(10, 4); }), five,
       "blob backend error: zura blob: encoding ReedSolomon { k: 10, m: 4 } is reserved for v0.3 and not supported "
       "by the v0.2 store path"},
      {with([](auto& m) { m.total_size += 1; }), five,
       "blob backend error: zura blob: Manifest total_size mismatch: declared 4194310, actual 4194309"},
      {with([](auto& m) { m.total_size = 10; }), small,
       "blob backend error: zura blob: Manifest with payload ≤ chunk threshold; caller should have produced "
       "BlobRef::Small"},
      {with([](auto& m) { m.chunks.push_back(m.chunks[0]); }), five,
       "blob backend error: zura blob: Manifest chunk count mismatch: declared 3, actual 2"},
      {with([](auto& m) { m.chunks[1].hash[0] ^= 1; }), five, "blob backend error: zura blob: chunk 1 hash mismatch"},
      {with([](auto& m) { m.chunks[1].size += 1; }), five, "blob backend error: zura blob: chunk 1 size mismatch"},
  };
  for (const auto& c : cases) {
    auto r = s.go(s.a().store(c.ref, bytes(c.data)));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  EXPECT_EQ(s.logs().file_count(), 0u);
  EXPECT_EQ(s.a().metrics()->get(BlobMetric::BlobsStored), 0u);

  // Persistence asked of a manager without a directory.
  auto lost = ZuraBlobAdapter::create(pelox::Pelox::create(), "p", {.persistent = true});
  auto r = s.go(lost->store(small_of(small), bytes(small)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("blob backend error: zura blob: open chunk file: "))
      << r.error().to_string();
}

TEST(ZuraAdapter, FetchRangeBounds) {
  ZuraStore s(false);
  const auto data = seeded_bytes(1000, 4);
  const auto ref = small_of(data);
  const auto absent = *BlobRef::tree("zura://t", Encoding::replicated(), filled(9), 2'000'000'000, 2);
  ASSERT_TRUE(s.go(s.a().store(ref, bytes(data))));
  struct Case {
    const BlobRef& ref;
    uint64_t a, b;
    std::string text;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {ref, 5, 4, "blob backend error: zura blob: range.start (5) > range.end (4)"},
      {absent, 7, 7, ""},
      {absent, 0, kRangeCapBytes + 1,
       "blob backend error: zura blob: range length 1073741825 exceeds per-call cap 1073741824 (page through smaller "
       "slices for streaming reads)"},
      {absent, 1'500'000'000, 2'000'000'001, "blob backend error: zura blob: range.end 2000000001 exceeds Tree total_size 2000000000"},
      {ref, 10, 1001, "blob backend error: zura blob: range.end 1001 exceeds Small size 1000"},
      {ref, 10, 1000, ""},
  };
  for (const auto& c : cases) {
    auto r = s.go(s.a().fetch_range(c.ref, c.a, c.b));
    if (c.text.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->size(), c.b - c.a);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
  // The cap is inclusive: the whole 1 GiB is asked of the walk, which finds
  // no root.
  auto cap = s.go(s.a().fetch_range(absent, 0, kRangeCapBytes));
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().kind, BlobErrorKind::NotFound);
}

TEST(ZuraAdapter, PersistentChunksStayWithinTheDescriptorLimit) {
  // Each persistent log holds several descriptors: kept open, 2,000 chunks
  // would need far more than 1,024.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    ZuraStore s(true);
    std::vector<std::vector<uint8_t>> blobs;
    for (int i = 0; i < 2000; ++i) {
      blobs.push_back(seeded_bytes(64, static_cast<uint64_t>(i)));
      auto r = s.go(s.a().store(small_of(blobs.back()), bytes(blobs.back())));
      ASSERT_TRUE(r) << i << ": " << r.error().to_string();
    }
    EXPECT_LE(s.logs().file_count(), CHUNK_FILE_CACHE_CAPACITY);
    for (int i = 0; i < 2000; i += 7) {
      auto r = s.go(s.a().fetch(small_of(blobs[i])));
      ASSERT_TRUE(r) << i << ": " << r.error().to_string();
      EXPECT_TRUE(std::ranges::equal(r->span(), blobs[i]));
    }
    EXPECT_LE(s.logs().file_count(), CHUNK_FILE_CACHE_CAPACITY);
    EXPECT_EQ(s.a().open_file_cache_len(), CHUNK_FILE_CACHE_CAPACITY);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

TEST(ZuraAdapter, HeatOfReads) {
  base::ManualClock clock;
  base::ClockOverride on(clock);
  auto heat = std::make_shared<SharedHeat>();
  heat->half_life = base::Duration::from_secs(10);
  ZuraStore s(false, {.heat = heat});
  const auto data = seeded_bytes(10, 5);
  const auto ref = small_of(data);
  ASSERT_TRUE(s.go(s.a().store(ref, bytes(data))));
  auto value = [&] {
    std::lock_guard lk(heat->mu);
    return heat->registry.get(ref.as_small()->hash)->value;
  };
  ASSERT_TRUE(s.go(s.a().fetch(ref)));
  EXPECT_EQ(value(), 1.0);
  clock.advance(base::Duration::from_secs(10));
  ASSERT_TRUE(s.go(s.a().fetch_range(ref, 0, 3)));
  EXPECT_EQ(value(), 1.5);
  clock.advance(base::Duration::from_secs(641));
  ASSERT_TRUE(s.go(s.a().fetch(ref)));
  EXPECT_EQ(value(), 1.0);
  // An empty range reads nothing and warms nothing.
  ASSERT_TRUE(s.go(s.a().fetch_range(ref, 2, 2)));
  EXPECT_EQ(value(), 1.0);
}

TEST(BlobHeatRegistry, BoundedByRecentUse) {
  const auto t0 = base::MonoTime{};
  const auto hl = base::Duration::from_secs(30);
  pelox::BlobHeatRegistry reg(2);
  reg.entry_mut(filled(0xA), hl, t0).bump(t0);
  reg.entry_mut(filled(0xB), hl, t0).bump(t0);
  reg.mark_emitted(filled(0xB));
  reg.entry_mut(filled(0xA), hl, t0).bump(t0);
  reg.entry_mut(filled(0xC), hl, t0).bump(t0);
  EXPECT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg.get(filled(0xB)), nullptr);
  EXPECT_FALSE(reg.is_emitted(filled(0xB)));
  EXPECT_EQ(reg.get(filled(0xA))->value, 2.0);

  struct Case {
    double value;
    uint64_t after_secs;
    double expect;
  };
  for (const auto& c : std::vector<Case>{{8.0, 30, 4.0}, {8.0, 0, 8.0}, {8.0, 1651, 0.0}, {1.0, 30 * 65, 0.0}}) {
    pelox::HeatCounter h(hl, t0);
    h.value = c.value;
    h.decay(t0 + std::chrono::seconds(c.after_secs));
    EXPECT_DOUBLE_EQ(h.value, c.expect) << c.value << " after " << c.after_secs;
  }
  pelox::HeatCounter frozen(base::Duration{}, t0);
  frozen.value = 3.0;
  frozen.bump(t0 + std::chrono::hours(100));
  EXPECT_EQ(frozen.value, 4.0);
}

}  // namespace
}  // namespace zav::brimholt
