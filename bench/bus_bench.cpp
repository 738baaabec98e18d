// The event bus's hot paths, each beside the floor it stands on:
// - ingest_raw / ingest_raw_batch on 1 to 8 producer threads against a bare
//   locked push into rings of the same size, spread over the same shards;
// - end to end over the no-op adapter, from ingest to on_batch;
// - the Redis adapter against plain pipelined XADD on the same server
//   (a private redis-server on a free loopback port);
// - the memory a default bus commits when it is built.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/xxh3.h"
#include "bus/event_bus.h"
#include "bus/noop_adapter.h"
#include "bus/redis/redis_adapter.h"
#include "bus/redis/resp.h"
#include "bus/redis/stored_format.h"
#include "bus/shard/ring_buffer.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "redis_process.h"

extern char** environ;

namespace zav::bus {
namespace {

using bench::RedisProcess;

constexpr uint16_t kShards = 8;
constexpr uint64_t kRing = uint64_t{1} << 20;

// The shared objects live until the process ends: destroying them among
// the other statics at exit would outlive the runtime layer's own.
std::shared_ptr<rt::Runtime> runtime() {
  static auto* rt = new std::shared_ptr<rt::Runtime>(rt::Runtime::create(rt::RuntimeOptions{"bus-bench", 2}));
  return *rt;
}

template <class T>
T block(rt::Task<T> t) {
  return rt::block_on(runtime(), std::move(t)).value();
}

// Per-thread payloads, so that producers never share a reference count.
std::vector<RawEvent> payloads(int thread, size_t n = 4096) {
  std::vector<RawEvent> v;
  v.reserve(n);
  for (size_t i = 0; i < n; ++i)
    v.push_back(RawEvent::from_bytes(
        base::Bytes(R"({"thread":)" + std::to_string(thread) + R"(,"seq":)" + std::to_string(i) + R"(,"kind":"bench"})")));
  return v;
}

// ---- ingest against the floor ----

std::shared_ptr<EventBus> shared_bus() {
  static auto* bus = new std::shared_ptr<EventBus>([] {
    EventBusConfig c;
    c.num_shards = kShards;
    c.ring_buffer_capacity = kRing;
    c.scaling = ScalingPolicy::defaults(kShards);
    auto b = block(EventBus::create_with_adapter(c, std::make_unique<NoopAdapter>())).value();
    // One pass over every ring, so that the runs measure the steady state
    // and not the first touch of each page (the floor's rings are warm too).
    auto warm = payloads(98);
    for (uint64_t i = 0; i < kRing * kShards; ++i) (void)b->ingest_raw(warm[i & (warm.size() - 1)]);
    (void)block(b->flush());
    return b;
  }());
  return *bus;
}

// The same bus shape with no shard task running: the rings fill and every
// push evicts the oldest event, exactly as the floor below does, so the
// difference is what the ingest path itself adds.
std::shared_ptr<EventBus> idle_bus() {
  static auto* bus = new std::shared_ptr<EventBus>([] {
    auto rt = rt::Runtime::create(rt::RuntimeOptions{"bus-bench-idle", 1});
    EventBusConfig c;
    c.num_shards = kShards;
    c.ring_buffer_capacity = kRing;
    c.scaling = ScalingPolicy::defaults(kShards);
    auto b = rt::block_on(rt, EventBus::create_with_adapter(c, std::make_unique<NoopAdapter>())).value().value();
    rt->shutdown();
    // Fill every ring once, so that the runs measure the steady state (a
    // push that evicts) and not the first touch of each page.
    auto warm = payloads(99);
    for (uint64_t i = 0; i < kRing * kShards * 2; ++i) (void)b->ingest_raw(warm[i & (warm.size() - 1)]);
    return b;
  }());
  return *bus;
}

void BM_IngestRawNoDrain(benchmark::State& state) {
  auto bus = idle_bus();
  auto mine = payloads(state.thread_index());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bus->ingest_raw(mine[i]));
    i = (i + 1) & (mine.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_IngestRaw(benchmark::State& state) {
  auto bus = shared_bus();
  auto mine = payloads(state.thread_index());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bus->ingest_raw(mine[i]));
    i = (i + 1) & (mine.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_IngestRawBatch(benchmark::State& state) {
  auto bus = shared_bus();
  auto mine = payloads(state.thread_index());
  const size_t kBatch = static_cast<size_t>(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    std::vector<RawEvent> list(mine.begin() + static_cast<ptrdiff_t>(i),
                               mine.begin() + static_cast<ptrdiff_t>(i + kBatch));
    benchmark::DoNotOptimize(bus->ingest_raw_batch(std::move(list)));
    i = (i + kBatch) % (mine.size() - kBatch);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}

// The floor: the same shard choice, then a locked push into a ring of the
// same size (evicting the oldest when full), nothing else.
struct alignas(128) FloorShard {
  std::mutex mu;
  RingBuffer<base::Bytes> ring{kRing};
};

FloorShard* floor_shards() {
  static FloorShard* shards = [] {
    auto* s = new FloorShard[kShards];
    base::Bytes b("warm");
    for (size_t i = 0; i < kShards; ++i)
      for (uint64_t k = 0; k + 1 < kRing; ++k) s[i].ring.push(b);
    return s;
  }();
  return shards;
}

void floor_push(FloorShard* shards, const RawEvent& e) {
  auto shard = static_cast<size_t>((static_cast<unsigned __int128>(e.hash) * kShards) >> 64);
  base::Bytes copy = e.bytes;
  std::lock_guard lk(shards[shard].mu);
  auto& ring = shards[shard].ring;
  if (ring.full()) ring.drop_front();
  ring.push(std::move(copy));
}

void BM_FloorLockedPush(benchmark::State& state) {
  FloorShard* shards = floor_shards();
  auto mine = payloads(state.thread_index());
  size_t i = 0;
  for (auto _ : state) {
    floor_push(shards, mine[i]);
    i = (i + 1) & (mine.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

// One thread, the drains running, against the floor in the same run: rounds
// of each alternate, so that both meet the same machine, and the counters
// give both rates and their ratio.
void BM_IngestRawVsFloor(benchmark::State& state) {
  auto bus = shared_bus();
  FloorShard* shards = floor_shards();
  auto mine = payloads(0);
  constexpr size_t kRound = size_t{1} << 16;
  double ours_s = 0, floor_s = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < kRound; ++i) benchmark::DoNotOptimize(bus->ingest_raw(mine[i & (mine.size() - 1)]));
    auto t1 = Clock::now();
    for (size_t i = 0; i < kRound; ++i) floor_push(shards, mine[i & (mine.size() - 1)]);
    auto t2 = Clock::now();
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    floor_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations() * kRound);
  state.counters["ours_M/s"] = n / ours_s / 1e6;
  state.counters["floor_M/s"] = n / floor_s / 1e6;
  state.counters["ratio"] = floor_s / ours_s;
}

BENCHMARK(BM_FloorLockedPush)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_IngestRawVsFloor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IngestRawNoDrain)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_IngestRaw)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_IngestRawBatch)->Arg(100)->ThreadRange(1, 8)->UseRealTime();

// ---- end to end over the no-op adapter ----

class CountingAdapter final : public Adapter {
 public:
  std::atomic<uint64_t> events{0};
  Task<AdapterResult> init() override { co_return AdapterResult{}; }
  Task<AdapterResult> on_batch(std::shared_ptr<const Batch> b) override {
    events.fetch_add(b->events.size(), std::memory_order_relaxed);
    co_return AdapterResult{};
  }
  Task<AdapterResult> flush() override { co_return AdapterResult{}; }
  Task<AdapterResult> shutdown() override { co_return AdapterResult{}; }
  Task<base::Result<ShardPollResult, AdapterError>> poll_shard(uint16_t, std::optional<std::string>,
                                                               size_t) override {
    co_return ShardPollResult{};
  }
  std::string_view name() const override { return "counting"; }
  Task<bool> is_healthy() override { co_return true; }
};

void BM_EndToEndNoop(benchmark::State& state) {
  const size_t kEvents = 1'000'000;
  auto mine = payloads(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto counting = std::make_unique<CountingAdapter>();
    auto* counter = counting.get();
    EventBusConfig c;
    c.num_shards = kShards;
    c.ring_buffer_capacity = kRing;
    c.scaling.reset();
    auto bus = block(EventBus::create_with_adapter(c, std::move(counting))).value();
    state.ResumeTiming();
    for (size_t i = 0; i < kEvents; ++i) (void)bus->ingest_raw(mine[i & (mine.size() - 1)]);
    while (counter->events.load(std::memory_order_relaxed) < kEvents) std::this_thread::yield();
    state.PauseTiming();
    (void)block(bus->shutdown_via_ref());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kEvents));
}
BENCHMARK(BM_EndToEndNoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- memory committed by a default bus ----

uint64_t resident() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, res = 0;
  statm >> size >> res;
  return res * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

void BM_DefaultBusCommittedMemory(benchmark::State& state) {
  double committed = 0, reserved = 0;
  for (auto _ : state) {
    uint64_t before = resident();
    auto cfg = EventBusConfigBuilder().build().value();
    auto bus = block(EventBus::create_with_adapter(cfg, std::make_unique<NoopAdapter>())).value();
    committed = static_cast<double>(resident() - std::min(resident(), before));
    reserved = static_cast<double>(cfg.ring_buffer_capacity) * cfg.num_shards * sizeof(InternalEvent);
    (void)block(bus->shutdown_via_ref());
  }
  state.counters["committed_MiB"] = committed / (1 << 20);
  state.counters["rings_MiB"] = reserved / (1 << 20);
}
BENCHMARK(BM_DefaultBusCommittedMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Redis: the adapter against pipelined XADD ----


RedisProcess& redis_server() {
  static RedisProcess p;
  return p;
}

std::shared_ptr<const Batch> bench_batch(uint16_t shard, size_t n) {
  auto b = std::make_shared<Batch>();
  b->shard_id = shard;
  b->producer_nonce = 0xabcdef;
  auto mine = payloads(shard, n);
  for (size_t i = 0; i < n; ++i) b->events.push_back(InternalEvent{mine[i].bytes, i + 1, shard});
  return b;
}

void BM_RedisAdapterBatch(benchmark::State& state) {
  auto& srv = redis_server();
  if (!srv.ok()) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  auto cfg = RedisAdapterConfig::from_url(srv.url());
  cfg.max_stream_len = 100000;
  std::shared_ptr<RedisAdapter> a(RedisAdapter::create(cfg).value());
  if (!block(a->init())) {
    state.SkipWithError("init failed");
    return;
  }
  auto batch = bench_batch(0, static_cast<size_t>(state.range(0)));
  // Batches are handed over by a task on the runtime, as the batch worker
  // does, so the thread hop into the runtime is paid once per ten batches.
  constexpr int kPerIteration = 10;
  for (auto _ : state) {
    auto r = block([](std::shared_ptr<RedisAdapter> a, std::shared_ptr<const Batch> b) -> rt::Task<AdapterResult> {
      for (int i = 0; i < kPerIteration; ++i) {
        auto one = co_await a->on_batch(b);
        if (!one) co_return one;
      }
      co_return AdapterResult{};
    }(a, batch));
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPerIteration * state.range(0));
}

// The same entries as one pipelined write of XADD commands on a plain
// blocking socket, replies read until all are in; with `transaction` the
// commands are wrapped in MULTI/EXEC as the adapter writes them.
void raw_pipelined(benchmark::State& state, bool transaction) {
  auto& srv = redis_server();
  if (!srv.ok()) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  int fd = srv.connect_fd();
  auto batch = bench_batch(1, static_cast<size_t>(state.range(0)));
  std::vector<std::string> records;
  for (const auto& e : batch->events) records.push_back(redis::serialize_event(e).value());
  std::vector<char> buf(1 << 16);
  const size_t replies = records.size() + (transaction ? 2 : 0);
  constexpr int kPerIteration = 10;
  for (auto _ : state) {
   for (int rep = 0; rep < kPerIteration; ++rep) {
    std::string out;
    if (transaction) redis::append_command(out, {"MULTI"});
    for (size_t i = 0; i < records.size(); ++i) {
      std::string id = "abcdef:1:0:" + std::to_string(i);
      redis::append_command(out, {"XADD", "raw:shard:1", "MAXLEN", "~", "100000", "*", "d", records[i], "dedup_id", id});
    }
    if (transaction) redis::append_command(out, {"EXEC"});
    for (size_t off = 0; off < out.size();) {
      ssize_t n = ::write(fd, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    redis::RespReader reader;
    size_t got = 0;
    while (got < replies) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      reader.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
      while (auto v = reader.next().value()) ++got;
    }
   }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * kPerIteration * state.range(0));
}

void BM_RedisRawPipelinedXadd(benchmark::State& state) { raw_pipelined(state, false); }
void BM_RedisRawPipelinedMultiExec(benchmark::State& state) { raw_pipelined(state, true); }

BENCHMARK(BM_RedisRawPipelinedXadd)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_RedisRawPipelinedMultiExec)->Arg(100)->Arg(1000)->UseRealTime();
BENCHMARK(BM_RedisAdapterBatch)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace
}  // namespace zav::bus
