// Blob storage hot paths beside the floors they stand on, in the same run:
// chunking plus hashing (fixed 4 MiB pieces, content-defined) against one
// raw BLAKE3 pass over the same bytes, and Reed-Solomon encode and
// reconstruct against the raw vector-kernel calls with the same matrix.
// Each "ours" benchmark also times its floor and reports floor/ours as
// `ratio` (1.0 = no cost over the floor).
//
// The mesh blob store and what rides on it, each beside its floor in one
// loop: a 256 MiB Manifest store and fetch against hashing the same chunks
// and appending them to raw logs (then reading and checking them back); a
// Reed-Solomon (10, 4) range read with four data chunks lost against the
// raw reconstruct plus the hashes of the shards read; a 4 and 16 MiB chunk
// transfer between two nodes against the same bytes on a reliable stream;
// and a fetch of a directory of 10,000 files of 1 KiB against fetching
// their chunks alone.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <isa-l/erasure_code.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include <filesystem>
#include <fstream>
#include <map>

#include "brimholt/cdc.h"
#include "brimholt/chunking.h"
#include "brimholt/dir/dir_store.h"
#include "brimholt/erasure.h"
#include "brimholt/zura/zura_blob_adapter.h"
#include "mesh_nodes.h"
#include "pelox/manager.h"
#include "rt/select.h"
#include "versus.h"
#include "zura/node/blob_transfer_engine.h"
#include "zura/node/channels.h"
#include "zura/node/stream_api.h"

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


// ---- the mesh blob store ----

using bench::run_bounded;
using bench::Versus;

std::shared_ptr<rt::Runtime> store_runtime() {
  static auto rt = [] {
    rt::RuntimeOptions o;
    o.name = "bench-blob";
    o.threads = 2;
    return rt::Runtime::create(o);
  }();
  return rt;
}

template <class T>
T must(const std::shared_ptr<rt::Runtime>& rt, rt::Task<T> t) {
  auto r = rt::block_on(rt, std::move(t));
  if (!r) std::abort();
  return std::move(*r);
}

zura::ChannelName bench_chunk_name(const BlobHash& h) {
  return zura::ChannelName::create(std::string(CHUNK_CHANNEL_PREFIX) + hex32(h)).value();
}

// The floor of a Manifest store and fetch: each 4 MiB chunk hashed and
// appended to a fresh log, then each read back, hashed and gathered.
rt::Task<size_t> raw_store_fetch(std::shared_ptr<pelox::Pelox> logs, const std::vector<uint8_t>* data) {
  std::vector<pelox::PeloxFile> files;
  std::vector<BlobHash> hashes;
  pelox::PeloxFileConfig config;
  config.heap_initial_capacity = 0;
  for (size_t off = 0; off < data->size(); off += BLOB_CHUNK_SIZE_BYTES) {
    const auto piece = std::span(*data).subspan(off, std::min<size_t>(BLOB_CHUNK_SIZE_BYTES, data->size() - off));
    hashes.push_back(blob_hash(piece));
    auto f = co_await logs->open_file(bench_chunk_name(hashes.back()), config);
    (void)f->append(piece);
    files.push_back(*f);
  }
  std::vector<uint8_t> out;
  out.reserve(data->size());
  for (size_t i = 0; i < files.size(); ++i) {
    auto ev = files[i].read_range(0, 1);
    if (blob_hash(ev[0].payload.span()) != hashes[i]) std::abort();
    out.insert(out.end(), ev[0].payload.begin(), ev[0].payload.end());
  }
  co_return out.size();
}

void BM_ZuraManifestStoreFetch_256MiB(benchmark::State& state) {
  static const auto data = random_bytes(size_t{256} << 20, 3);
  const auto rt = store_runtime();
  auto cut = chunk_payload(data);
  const BlobRef ref = *std::move(*cut).into_blob_ref("zura://bench");
  const auto shared = base::Bytes::copy_from(data);
  Versus v(state, "floor", 1, bench::Clock::Wall);
  for (auto _ : state) {
    v.ours([&] {
      auto adapter = ZuraBlobAdapter::create(pelox::Pelox::create(), "bench");
      if (!must(rt, adapter->store(ref, shared))) std::abort();
      auto got = must(rt, adapter->fetch(ref));
      if (!got || got->size() != data.size()) std::abort();
    });
    v.other([&] { benchmark::DoNotOptimize(must(rt, raw_store_fetch(pelox::Pelox::create(), &data))); });
  }
  v.report(static_cast<double>(data.size()), true);
}
BENCHMARK(BM_ZuraManifestStoreFetch_256MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

void BM_ZuraDegradedRangeRead_RS10_4(benchmark::State& state) {
  constexpr size_t kChunk = 1 << 20;
  const auto data = random_bytes(10 * kChunk, 4);
  const auto rt = store_runtime();
  auto logs = pelox::Pelox::create();
  BlobRef ref = [&] {
    auto writer = ZuraBlobAdapter::create(logs, "bench");
    std::vector<BlobChunk> items;
    items.emplace_back(base::Bytes::copy_from(data));
    auto r = must(rt, writer->store_stream_tree(stream_of(std::move(items)), ChunkingStrategy::fixed(kChunk),
                                                Encoding::reed_solomon(10, 4)));
    return *r;
  }();
  auto reader = ZuraBlobAdapter::create(logs, "bench");
  auto root = must(rt, reader->fetch_chunk(ref.as_tree()->root_hash));
  const auto leaf = *TreeNode::decode(root->span());
  const auto& stripe = leaf.as_erasure_leaf()->stripes[0];
  const std::vector<int> lost = {0, 3, 5, 9};
  for (int l : lost) (void)logs->release_file(bench_chunk_name(stripe.chunks[l].hash));
  // The floor: the surviving shards hashed as a read checks them, then the
  // raw reconstruct of the four lost ones.
  auto enc = *RsEncoder::create(10, 4);
  std::vector<std::vector<uint8_t>> shards;
  for (const auto& c : stripe.chunks) {
    auto b = must(rt, reader->fetch_chunk(c.hash));
    shards.emplace_back(b ? std::vector<uint8_t>(b->begin(), b->end()) : std::vector<uint8_t>(kChunk));
  }
  std::vector<int> rows;
  for (int i = 0; i < 14 && rows.size() < 10; ++i)
    if (std::find(lost.begin(), lost.end(), i) == lost.end()) rows.push_back(i);
  std::vector<uint8_t*> present;
  for (int r : rows) present.push_back(shards[r].data());
  std::vector<std::vector<uint8_t>> rebuilt(lost.size(), std::vector<uint8_t>(kChunk));
  std::vector<uint8_t*> outs;
  for (auto& b : rebuilt) outs.push_back(b.data());
  Versus v(state, "floor", 1, bench::Clock::Wall);
  for (auto _ : state) {
    v.ours([&] {
      auto r = must(rt, reader->fetch_range(ref, 0, data.size()));
      if (!r || r->size() != data.size()) std::abort();
    });
    v.other([&] {
      for (int r : rows) benchmark::DoNotOptimize(blob_hash(shards[r]));
      std::vector<uint8_t> b(100), bi(100), dec(lost.size() * 10), g(32 * 10 * lost.size());
      for (int r = 0; r < 10; ++r) std::memcpy(&b[r * 10], enc->matrix().data() + rows[r] * 10, 10);
      gf_invert_matrix(b.data(), bi.data(), 10);
      for (size_t i = 0; i < lost.size(); ++i) std::memcpy(&dec[i * 10], &bi[lost[i] * 10], 10);
      ec_init_tables(10, static_cast<int>(lost.size()), dec.data(), g.data());
      ec_encode_data(static_cast<int>(kChunk), 10, static_cast<int>(lost.size()), g.data(), present.data(), outs.data());
      std::vector<uint8_t> out;
      out.reserve(data.size());
      for (int i = 0; i < 10; ++i) {
        const auto it = std::find(lost.begin(), lost.end(), i);
        const auto& src = it == lost.end() ? shards[i] : rebuilt[it - lost.begin()];
        out.insert(out.end(), src.begin(), src.end());
      }
      benchmark::DoNotOptimize(out.data());
    });
  }
  v.report(static_cast<double>(data.size()), true);
}
BENCHMARK(BM_ZuraDegradedRangeRead_RS10_4)->Unit(benchmark::kMillisecond)->UseManualTime();

class MapChunks final : public ChunkSource {
 public:
  std::map<BlobHash, base::Bytes> held;
  Task<BlobResult<base::Bytes>> fetch_chunk(BlobHash hash) override {
    auto it = held.find(hash);
    if (it == held.end()) co_return base::fail(BlobError::not_found("bench"));
    co_return it->second;
  }
};

rt::Task<base::Result<void, zura::StreamError>> send_all(bench::NodePtr n, zura::StreamHandle h,
                                                         std::vector<base::Bytes> events) {
  // One frame per send, each waiting out backpressure, as the engine sends.
  for (auto& ev : events) {
    std::vector<base::Bytes> one;
    one.push_back(std::move(ev));
    auto r = co_await n->send_with_retry(h, std::move(one), 64);
    if (!r) co_return r;
  }
  co_return base::Result<void, zura::StreamError>{};
}

void BM_ChunkTransferVsReliableStream(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  std::string error;
  bench::Mesh mesh(1, error);
  if (!mesh.ok()) {
    state.SkipWithError(("mesh setup failed: " + error).c_str());
    return;
  }
  const auto& fetcher = mesh.hub();
  const auto& holder = mesh.far()[0];
  auto chunks = std::make_shared<MapChunks>();
  const auto content = base::Bytes(random_bytes(size, 5));
  const BlobHash hash = blob_hash(content.span());
  chunks->held[hash] = content;
  zura::ChunkTransferEngine::install(fetcher, std::make_shared<MapChunks>());
  zura::ChunkTransferEngine::install(holder, chunks);
  // The peer: the same bytes as 8000-byte events on a reliable stream with
  // the holder's settings, until the fetching node has queued them all.
  constexpr uint64_t kStream = 9;
  auto h = holder->open_stream(fetcher->node_id, kStream,
                               zura::StreamConfig{.window_bytes = 0, .fairness_weight = 1,
                                                  .reliability = zura::Reliability::Reliable, .fair_scheduled = false});
  std::vector<base::Bytes> events;
  for (size_t off = 0; off < size; off += zura::TRANSFER_FRAME_BYTES)
    events.push_back(content.slice(off, std::min(zura::TRANSFER_FRAME_BYTES, size - off)));
  std::vector<std::shared_ptr<zura::ShardQueue>> queues;
  for (uint16_t s = 0; s < fetcher->config.num_shards; ++s) queues.push_back(fetcher->channels->queue_for(s));
  uint64_t failed = 0, failed_ours = 0;
  std::string first_error;
  Versus v(state, "peer", 1, bench::Clock::Wall);
  for (auto _ : state) {
    v.ours([&] {
      auto r = run_bounded(mesh.runtime(), fetcher->transfer_fetch_chunk(holder->node_id, hash));
      if (!r || !*r || (*r)->size() != size) {
        ++failed_ours;
        if (r && !*r && first_error.empty()) first_error = (*r).error().to_string();
      }
    });
    v.other([&] {
      auto r = run_bounded(mesh.runtime(), send_all(holder, *h, events));
      if (!r || !*r) {
        ++failed;
        return;
      }
      size_t got = 0;
      bench::wait_until([&] {
        for (auto& q : queues) {
          bool more = false;
          got += q->take(65536, more).size();
        }
        return got >= events.size();
      });
    });
  }
  v.report(static_cast<double>(size), true);
  state.counters["failed_peer"] = static_cast<double>(failed);
  state.counters["failed_ours"] = static_cast<double>(failed_ours);
  if (!first_error.empty()) state.SetLabel(first_error);
}
BENCHMARK(BM_ChunkTransferVsReliableStream)->Arg(4)->Arg(16)->ArgName("MiB")->UseManualTime();

rt::Task<size_t> bare_fetches(bench::NodePtr n, uint64_t holder, std::vector<BlobHash> hashes) {
  // The directory fetch's own bound on requests in flight to one holder.
  size_t ok = 0;
  for (size_t i = 0; i < hashes.size(); i += zura::kServingPerPeer) {
    std::vector<rt::Task<base::Result<base::Bytes, BlobError>>> batch;
    for (size_t j = i; j < std::min(hashes.size(), i + zura::kServingPerPeer); ++j)
      batch.push_back(n->transfer_fetch_chunk(holder, hashes[j]));
    for (auto& r : co_await rt::join_all(std::move(batch))) ok += r.has_value();
  }
  co_return ok;
}

void BM_FetchDir10kFilesVsChunkFetches(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string error;
  bench::Mesh mesh(1, error);
  if (!mesh.ok()) {
    state.SkipWithError(("mesh setup failed: " + error).c_str());
    return;
  }
  const auto& fetcher = mesh.hub();
  const auto& holder = mesh.far()[0];
  const fs::path tmp = fs::temp_directory_path() / ("zav-bench-dir-" + std::to_string(::getpid()));
  fs::create_directories(tmp / "src");
  std::vector<BlobHash> hashes;
  for (int i = 0; i < 10'000; ++i) {
    auto b = random_bytes(1024, 100 + i);
    hashes.push_back(blob_hash(b));
    std::ofstream(tmp / "src" / ("f" + std::to_string(i)), std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), 1024);
  }
  auto adapter = ZuraBlobAdapter::create(pelox::Pelox::create(), "bench");
  zura::ChunkTransferEngine::install(fetcher, adapter);
  zura::ChunkTransferEngine::install(holder, adapter);
  auto ref = must(mesh.runtime(), store_dir(adapter, tmp / "src"));
  if (!ref) {
    state.SkipWithError(("store_dir failed: " + ref.error().to_string()).c_str());
    return;
  }
  uint64_t failed = 0;
  int round = 0;
  Versus v(state, "floor", 1, bench::Clock::Wall);
  for (auto _ : state) {
    const fs::path dest = tmp / ("dest" + std::to_string(round++));
    v.ours([&] {
      auto r = must(mesh.runtime(), fetch_dir(fetcher, holder->node_id, *ref, dest));
      if (!r || r->files_written != hashes.size()) ++failed;
    });
    v.other([&] {
      if (must(mesh.runtime(), bare_fetches(fetcher, holder->node_id, hashes)) != hashes.size()) ++failed;
    });
    std::error_code ec;
    fs::remove_all(dest, ec);
  }
  v.report(static_cast<double>(hashes.size()));
  state.counters["failed"] = static_cast<double>(failed);
  std::error_code ec;
  fs::remove_all(tmp, ec);
}
BENCHMARK(BM_FetchDir10kFilesVsChunkFetches)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
}  // namespace zav::brimholt
