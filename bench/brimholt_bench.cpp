// Blob storage hot paths beside the floors they stand on, in the same run:
// chunking plus hashing (fixed 4 MiB pieces, content-defined) against one
// raw BLAKE3 pass over the same bytes, and Reed-Solomon encode and
// reconstruct against the raw vector-kernel calls with the same matrix.
// Each "ours" benchmark also times its floor and reports floor/ours as
// `ratio` (1.0 = no cost over the floor).
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <isa-l/erasure_code.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "brimholt/cdc.h"
#include "brimholt/chunking.h"
#include "brimholt/erasure.h"

namespace zav::brimholt {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t x = rng();
    std::memcpy(&v[i], &x, 8);
  }
  return v;
}

const std::vector<uint8_t>& payload() {
  static const auto data = random_bytes(size_t{64} << 20, 1);
  return data;
}

void raw_blake3(const std::vector<uint8_t>& data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  uint8_t out[32];
  blake3_hasher_finalize(&h, out, 32);
  benchmark::DoNotOptimize(out);
}

// Seconds per call of `fn`, over enough calls to take about 0.3 s.
template <class F>
double seconds_per_call(F&& fn) {
  fn();
  int n = 0;
  const auto start = Clock::now();
  auto now = start;
  do {
    fn();
    ++n;
    now = Clock::now();
  } while (now - start < std::chrono::milliseconds(300));
  return std::chrono::duration<double>(now - start).count() / n;
}

// Runs `ours` in the benchmark loop, then times `floor` and reports the
// ratio of the two.
template <class Ours, class Floor>
void versus(benchmark::State& state, size_t bytes, Ours&& ours, Floor&& floor) {
  const auto start = Clock::now();
  for (auto _ : state) ours();
  const double ours_s = std::chrono::duration<double>(Clock::now() - start).count() / state.iterations();
  const double floor_s = seconds_per_call(floor);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["ours_ms"] = ours_s * 1e3;
  state.counters["floor_ms"] = floor_s * 1e3;
  state.counters["ratio"] = floor_s / ours_s;
}

void BM_ChunkHash_Fixed4MiB(benchmark::State& state) {
  const auto& data = payload();
  versus(
      state, data.size(),
      [&] {
        auto c = chunk_payload(data);
        benchmark::DoNotOptimize(c);
      },
      [&] { raw_blake3(data); });
}
BENCHMARK(BM_ChunkHash_Fixed4MiB)->Unit(benchmark::kMillisecond);

void BM_ChunkHash_ContentDefined(benchmark::State& state) {
  const auto& data = payload();
  const CdcParams prod{1'048'576, 4'194'304, 16'777'216};
  size_t chunks = 0;
  versus(
      state, data.size(),
      [&] {
        auto c = *CdcStreamChunker::create(prod);
        chunks = 0;
        for (size_t pos = 0; pos < data.size(); pos += size_t{1} << 20) {
          c.push(std::span(data).subspan(pos, std::min(size_t{1} << 20, data.size() - pos)));
          while (auto chunk = c.try_next_chunk()) {
            benchmark::DoNotOptimize(blob_hash(chunk->span()));
            ++chunks;
          }
        }
        for (auto& chunk : std::move(c).finalize()) {
          benchmark::DoNotOptimize(blob_hash(chunk.span()));
          ++chunks;
        }
      },
      [&] { raw_blake3(data); });
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ChunkHash_ContentDefined)->Unit(benchmark::kMillisecond);

// The same input and parameters through the whole-input call, which hashes
// each chunk beside the search for the next cut.
void BM_ChunkHash_ContentDefinedWhole(benchmark::State& state) {
  const auto& data = payload();
  const CdcParams prod{1'048'576, 4'194'304, 16'777'216};
  size_t chunks = 0;
  versus(
      state, data.size(),
      [&] {
        auto c = cdc_chunk_and_hash(data, prod);
        chunks = c->size();
        benchmark::DoNotOptimize(c);
      },
      [&] { raw_blake3(data); });
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ChunkHash_ContentDefinedWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scan alone, for the report: where content-defined chunking spends.
void BM_CdcScanOnly(benchmark::State& state) {
  const auto& data = payload();
  const CdcParams prod{1'048'576, 4'194'304, 16'777'216};
  const auto masks = cdc_masks(prod.avg);
  for (auto _ : state) {
    for (size_t pos = 0; pos < data.size();) pos += cdc_first_cut(std::span(data).subspan(pos), prod, masks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CdcScanOnly)->Unit(benchmark::kMillisecond);

struct Stripe {
  static constexpr size_t kShard = size_t{1} << 20;
  uint8_t k = 10, m = 4;
  std::shared_ptr<const RsEncoder> enc = *RsEncoder::create(10, 4);
  std::vector<std::vector<uint8_t>> data;
  std::vector<std::vector<uint8_t>> parity;
  std::vector<uint8_t> tables = std::vector<uint8_t>(32 * 10 * 4);
  Stripe() {
    for (int i = 0; i < k; ++i) data.push_back(random_bytes(kShard, 10 + i));
    parity.assign(m, std::vector<uint8_t>(kShard));
    ec_init_tables(k, m, const_cast<uint8_t*>(enc->matrix().data()) + k * k, tables.data());
  }
};

void BM_RsEncode_10_4(benchmark::State& state) {
  Stripe s;
  std::vector<std::span<const uint8_t>> spans(s.data.begin(), s.data.end());
  std::vector<uint8_t*> in, out;
  for (auto& d : s.data) in.push_back(d.data());
  for (auto& p : s.parity) out.push_back(p.data());
  versus(
      state, Stripe::kShard * s.k,
      [&] {
        auto p = s.enc->encode(spans);
        benchmark::DoNotOptimize(p);
      },
      [&] {
        ec_encode_data(static_cast<int>(Stripe::kShard), s.k, s.m, s.tables.data(), in.data(), out.data());
        benchmark::DoNotOptimize(out[0][0]);
      });
}
BENCHMARK(BM_RsEncode_10_4)->Unit(benchmark::kMillisecond);

void BM_RsReconstruct_10_4_lose4(benchmark::State& state) {
  Stripe s;
  std::vector<std::span<const uint8_t>> spans(s.data.begin(), s.data.end());
  auto parity = *s.enc->encode(spans);
  std::vector<std::optional<base::Bytes>> full;
  for (auto& d : s.data) full.push_back(base::Bytes::copy_from(d));
  for (auto& p : parity) full.push_back(p);
  const std::vector<int> lost = {0, 3, 5, 9};
  // The raw form: the same rows of E inverted by the library, then the
  // kernels into buffers made once.
  std::vector<int> rows;
  for (int i = 0; i < s.k + s.m && static_cast<int>(rows.size()) < s.k; ++i)
    if (std::find(lost.begin(), lost.end(), i) == lost.end()) rows.push_back(i);
  std::vector<uint8_t*> present;
  for (int r : rows) present.push_back(const_cast<uint8_t*>(full[r]->data()));
  std::vector<std::vector<uint8_t>> rebuilt(lost.size(), std::vector<uint8_t>(Stripe::kShard));
  std::vector<uint8_t*> outs;
  for (auto& b : rebuilt) outs.push_back(b.data());
  versus(
      state, Stripe::kShard * s.k,
      [&] {
        auto slots = full;
        for (int l : lost) slots[l].reset();
        auto r = s.enc->reconstruct_data(slots);
        benchmark::DoNotOptimize(r);
      },
      [&] {
        std::vector<uint8_t> b(s.k * s.k), bi(s.k * s.k), dec(lost.size() * s.k), g(32 * s.k * lost.size());
        for (int r = 0; r < s.k; ++r) std::memcpy(&b[r * s.k], s.enc->matrix().data() + rows[r] * s.k, s.k);
        gf_invert_matrix(b.data(), bi.data(), s.k);
        for (size_t i = 0; i < lost.size(); ++i) std::memcpy(&dec[i * s.k], &bi[lost[i] * s.k], s.k);
        ec_init_tables(s.k, static_cast<int>(lost.size()), dec.data(), g.data());
        ec_encode_data(static_cast<int>(Stripe::kShard), s.k, static_cast<int>(lost.size()), g.data(), present.data(),
                       outs.data());
        benchmark::DoNotOptimize(outs[0][0]);
      });
}
BENCHMARK(BM_RsReconstruct_10_4_lose4)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zav::brimholt
