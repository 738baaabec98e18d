// Content-defined chunking: the published FastCDC 2020 vectors, the tables,
// parameter checks and the streaming wrapper's rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/json_reader.h"
#include "brimholt/brimholt_test_util.h"
#include "brimholt/cdc.h"
#include "brimholt/detail/cdc_tables.h"

namespace zav::brimholt {
namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Vector {
  CdcParams params;
  unsigned level = 0;
  std::vector<uint64_t> lengths;
};

class FastCdcVectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::filesystem::path dir = std::filesystem::path(ZAV_TESTDATA_DIR) / "fastcdc";
    auto doc = base::json::parse(slurp(dir / "fastcdc-2020.json"));
    ASSERT_TRUE(doc) << doc.error().to_string();
    json_ = new base::json::Value(std::move(*doc));
    auto img = slurp(dir / *json_->find("file")->as_string());
    image_ = new std::vector<uint8_t>(img.begin(), img.end());
  }
  static void TearDownTestSuite() {
    delete json_;
    delete image_;
  }
  static std::vector<Vector> vectors() {
    std::vector<Vector> out;
    for (const auto& c : *json_->find("cases")->as_array()) {
      Vector v;
      v.params = {static_cast<uint32_t>(*c.find("min")->as_u64()), static_cast<uint32_t>(*c.find("avg")->as_u64()),
                  static_cast<uint32_t>(*c.find("max")->as_u64())};
      v.level = static_cast<unsigned>(*c.find("normalization")->as_u64());
      for (const auto& l : *c.find("lengths")->as_array()) v.lengths.push_back(*l.as_u64());
      out.push_back(std::move(v));
    }
    return out;
  }
  static uint64_t hex_u64(const base::json::Value& v) { return std::stoull(*v.as_string(), nullptr, 16); }

  static inline base::json::Value* json_ = nullptr;
  static inline std::vector<uint8_t>* image_ = nullptr;
};

TEST_F(FastCdcVectors, TablesAreThePublishedOnes) {
  const auto& gear = *json_->find("gear")->as_array();
  ASSERT_EQ(gear.size(), 256u);
  for (size_t i = 0; i < 256; ++i) EXPECT_EQ(detail::kGear[i], hex_u64(gear[i])) << i;
  for (const auto& [bits, mask] : json_->find("masks_by_bits")->as_object()->members())
    EXPECT_EQ(detail::kMasks[std::stoul(bits) - detail::kMinMaskBits], hex_u64(mask)) << bits;
  // Production: bits 22, masks for 24 and 20 set bits.
  auto prod = cdc_masks(4'194'304);
  EXPECT_EQ(prod.small, 0x0000d93777577000u);
  EXPECT_EQ(prod.large, 0x0000d91747537000u);
}

TEST_F(FastCdcVectors, ChunkLengthsAtEveryPublishedLevel) {
  const auto& img = *image_;
  ASSERT_EQ(img.size(), *json_->find("size")->as_u64());
  for (const auto& v : vectors()) {
    std::vector<uint64_t> got;
    const auto masks = cdc_masks(v.params.avg, v.level);
    for (size_t pos = 0; pos < img.size();) {
      size_t n = cdc_first_cut(std::span(img).subspan(pos), v.params, masks);
      got.push_back(n);
      pos += n;
    }
    EXPECT_EQ(got, v.lengths) << "min " << v.params.min << " avg " << v.params.avg << " level " << v.level;
  }
}

TEST_F(FastCdcVectors, StreamingGivesTheSameChunksWhateverThePushSizes) {
  const auto& img = *image_;
  std::mt19937_64 rng(7);
  for (const auto& v : vectors()) {
    if (v.level != kCdcNormalization || !v.params.validate()) continue;
    for (int round = 0; round < 3; ++round) {
      auto chunker = CdcStreamChunker::create(v.params);
      ASSERT_TRUE(chunker);
      std::vector<base::Bytes> chunks;
      for (size_t pos = 0; pos < img.size();) {
        size_t n = round == 0 ? img.size() : std::min<size_t>(img.size() - pos, 1 + rng() % (round == 1 ? 50 : 9000));
        chunker->push(std::span(img).subspan(pos, n));
        pos += n;
        while (auto c = chunker->try_next_chunk()) chunks.push_back(std::move(*c));
      }
      for (auto& c : std::move(*chunker).finalize()) chunks.push_back(std::move(c));
      std::vector<uint64_t> lengths;
      std::vector<uint8_t> joined;
      for (const auto& c : chunks) {
        lengths.push_back(c.size());
        joined.insert(joined.end(), c.begin(), c.end());
      }
      EXPECT_EQ(lengths, v.lengths) << "avg " << v.params.avg << " round " << round;
      EXPECT_EQ(joined, img);
    }
  }
}

TEST(CdcStream, ResumedSearchesCutWhereFreshOnesDo) {
  std::mt19937_64 rng(11);
  for (const CdcParams p : {CdcParams{64, 256, 1'024}, CdcParams{1'024, 4'096, 16'384}}) {
    const auto data = testing::seeded_bytes(300'000, rng());
    const auto masks = cdc_masks(p.avg);
    std::vector<size_t> want;
    for (size_t pos = 0; pos < data.size();) {
      want.push_back(cdc_first_cut(std::span(data).subspan(pos), p, masks));
      pos += want.back();
    }
    auto c = *CdcStreamChunker::create(p);
    std::vector<size_t> got;
    for (size_t pos = 0; pos < data.size();) {
      const size_t n = std::min<size_t>(data.size() - pos, 1 + rng() % 3'000);
      c.push(std::span(data).subspan(pos, n));
      pos += n;
      while (auto ch = c.try_next_chunk()) got.push_back(ch->size());
    }
    for (auto& ch : std::move(c).finalize()) got.push_back(ch.size());
    EXPECT_EQ(got, want) << "avg " << p.avg;
  }
}

// One byte per step, as the published algorithm reads: the cuts any faster
// scan must reproduce.
size_t byte_serial_cut(std::span<const uint8_t> data, const CdcParams& p, const CdcMasks& m) {
  size_t n = data.size();
  if (n <= p.min) return n;
  n = std::min<size_t>(n, p.max);
  const size_t center = std::min<size_t>(p.avg, n);
  uint64_t h = 0;
  for (size_t i = p.min; i < n; ++i) {
    h = (h << 1) + detail::kGear[data[i]];
    if ((h & (i < center ? m.small : m.large)) == 0) return i;
  }
  return n;
}

TEST(CdcScan, CutsMatchTheByteSerialScanOnASeededMegabyte) {
  const auto data = testing::seeded_bytes(1 << 20, 2026);
  std::mt19937_64 rng(5);
  // Small parameters cut often; large ones scan long regions without a cut,
  // the case where the scan works on several stretches at once.
  for (const CdcParams p : {CdcParams{64, 256, 1'024}, CdcParams{1'024, 4'096, 16'384},
                            CdcParams{4'096, 65'536, 262'144}, CdcParams{2'048, 262'144, 1'048'576}}) {
    for (unsigned level : {0u, 1u, 2u, 3u}) {
      const auto masks = cdc_masks(p.avg, level);
      std::vector<size_t> want, got;
      for (size_t pos = 0; pos < data.size(); pos += want.back()) {
        want.push_back(byte_serial_cut(std::span(data).subspan(pos), p, masks));
      }
      for (size_t pos = 0; pos < data.size(); pos += got.back()) {
        got.push_back(cdc_first_cut(std::span(data).subspan(pos), p, masks));
      }
      EXPECT_EQ(got, want) << "avg " << p.avg << " level " << level;
    }
    // Streaming resumes a search from its saved hash; random pushes stop it
    // anywhere, inside a long stretch too.
    auto c = *CdcStreamChunker::create(p);
    std::vector<size_t> want, got;
    const auto masks = cdc_masks(p.avg);
    for (size_t pos = 0; pos < data.size(); pos += want.back()) {
      want.push_back(byte_serial_cut(std::span(data).subspan(pos), p, masks));
    }
    for (size_t pos = 0; pos < data.size();) {
      const size_t n = std::min<size_t>(data.size() - pos, 1 + rng() % 70'000);
      c.push(std::span(data).subspan(pos, n));
      pos += n;
      while (auto ch = c.try_next_chunk()) got.push_back(ch->size());
    }
    for (auto& ch : std::move(c).finalize()) got.push_back(ch.size());
    EXPECT_EQ(got, want) << "streamed, avg " << p.avg;
  }
}

TEST(CdcScan, WholeInputCallCutsAndHashesAsTheStreamingChunker) {
  const auto data = testing::seeded_bytes((1 << 20) + 77, 31);
  for (const CdcParams p : {CdcParams{1'024, 4'096, 16'384}, CdcParams{4'096, 65'536, 262'144},
                            CdcParams{262'144, 1'048'576, 4'194'304}}) {
    const auto masks = cdc_masks(p.avg);
    std::vector<CdcChunk> want;
    for (size_t pos = 0; pos < data.size(); pos += want.back().size) {
      const size_t n = byte_serial_cut(std::span(data).subspan(pos), p, masks);
      want.push_back({pos, static_cast<uint32_t>(n), blob_hash(std::span(data).subspan(pos, n))});
    }
    auto got = cdc_chunk_and_hash(data, p);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), want.size()) << "avg " << p.avg;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got->at(i).offset, want[i].offset) << i;
      EXPECT_EQ(got->at(i).size, want[i].size) << i;
      EXPECT_EQ(got->at(i).hash, want[i].hash) << i;
    }
  }
  EXPECT_TRUE(cdc_chunk_and_hash({}, CdcParams{64, 256, 1'024})->empty());
  EXPECT_FALSE(cdc_chunk_and_hash(data, CdcParams{64, 64, 1'024}));
}

TEST(CdcParamsCheck, RangesAndOrder) {
  EXPECT_TRUE((CdcParams{64, 256, 1'024}.validate()));
  EXPECT_TRUE((CdcParams{1'048'576, 4'194'304, 16'777'216}.validate()));
  struct Case {
    CdcParams p;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{63, 256, 1'024}, "CDC params: min 63 outside [64, 1048576]"},
      {{1'048'577, 4'194'304, 16'777'216}, "CDC params: min 1048577 outside [64, 1048576]"},
      {{64, 255, 1'024}, "CDC params: avg 255 outside [256, 4194304]"},
      {{64, 4'194'305, 16'777'216}, "CDC params: avg 4194305 outside [256, 4194304]"},
      {{64, 256, 1'023}, "CDC params: max 1023 outside [1024, 16777216]"},
      {{64, 256, 16'777'217}, "CDC params: max 16777217 outside [1024, 16777216]"},
      {{1'024, 1'024, 4'096}, "CDC params: must hold min < avg < max; got min=1024 avg=1024 max=4096"},
      {{64, 4'096, 4'096}, "CDC params: must hold min < avg < max; got min=64 avg=4096 max=4096"},
  };
  for (const auto& c : cases) {
    auto r = CdcStreamChunker::create(c.p);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, BlobErrorKind::Backend);
    EXPECT_EQ(r.error().to_string(), "blob backend error: " + c.text);
  }
  // Rounding of log2(avg) to the nearest integer: 362 (< 2^8.5) gives 8
  // bits, 363 gives 9.
  EXPECT_EQ(cdc_masks(362).small, detail::kMasks[10 - detail::kMinMaskBits]);
  EXPECT_EQ(cdc_masks(363).small, detail::kMasks[11 - detail::kMinMaskBits]);
}

TEST(CdcStream, UndecidedBuffersWaitForMinMoreBytes) {
  const CdcParams p{64, 256, 1'024};
  auto c = *CdcStreamChunker::create(p);
  auto data = testing::seeded_bytes(4'000, 3);
  c.push(std::span(data).first(40));  // fewer than min: the whole buffer would be the chunk
  EXPECT_FALSE(c.try_next_chunk());
  EXPECT_EQ(c.searches(), 1u);
  c.push(std::span(data).subspan(40, 63));  // 103 < 40 + 64: no new search
  EXPECT_FALSE(c.try_next_chunk());
  EXPECT_EQ(c.searches(), 1u);
  c.push(std::span(data).subspan(103, 1));  // 104 = 40 + 64: searched again
  (void)c.try_next_chunk();
  EXPECT_EQ(c.searches(), 2u);
}

TEST(CdcStream, MaxBytesWithoutABoundaryIsOneChunk) {
  const CdcParams p{64, 256, 1'024};
  const auto masks = cdc_masks(p.avg);
  // A byte whose constant run never clears the masks: no cut anywhere.
  int found = -1;
  for (int b = 0; b < 256 && found < 0; ++b) {
    std::vector<uint8_t> run(1'024, static_cast<uint8_t>(b));
    if (cdc_first_cut(run, p, masks) == 1'024) found = b;
  }
  ASSERT_GE(found, 0);
  std::vector<uint8_t> run(1'024 + 10, static_cast<uint8_t>(found));
  auto c = *CdcStreamChunker::create(p);
  c.push(std::span(run).first(1'023));
  EXPECT_FALSE(c.try_next_chunk());
  c.push(std::span(run).subspan(1'023, 1));
  auto chunk = c.try_next_chunk();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->size(), 1'024u);
  c.push(std::span(run).subspan(1'024));
  auto rest = std::move(c).finalize();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].size(), 10u);
}

TEST(CdcStream, FinalizeAndChunksOutliveTheChunker) {
  const CdcParams prod{1'048'576, 4'194'304, 16'777'216};
  auto ten = *CdcStreamChunker::create(prod);
  auto data = testing::seeded_bytes(10, 1);
  ten.push(data);
  EXPECT_FALSE(ten.try_next_chunk());
  auto chunks = std::move(ten).finalize();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].to_vec(), data);
  EXPECT_TRUE(std::move(*CdcStreamChunker::create(prod)).finalize().empty());

  // Emitted chunks share storage and stay valid while the chunker moves on
  // to fresh storage and after it is gone.
  const CdcParams small{64, 256, 1'024};
  auto big = testing::seeded_bytes(20'000, 9);
  std::vector<base::Bytes> kept;
  {
    auto c = *CdcStreamChunker::create(small);
    for (size_t pos = 0; pos < big.size(); pos += 700) {
      c.push(std::span(big).subspan(pos, std::min<size_t>(700, big.size() - pos)));
      while (auto ch = c.try_next_chunk()) kept.push_back(std::move(*ch));
    }
    for (auto& ch : std::move(c).finalize()) kept.push_back(std::move(ch));
  }
  std::vector<uint8_t> joined;
  for (const auto& ch : kept) {
    EXPECT_LE(ch.size(), 1'024u);
    joined.insert(joined.end(), ch.begin(), ch.end());
  }
  EXPECT_EQ(joined, big);
}

}  // namespace
}  // namespace zav::brimholt
