// The C interface beside the core it wraps, in the same run:
// - zav_ingest_raw against EventBus::ingest_raw on a bus of the same shape;
// - zav_poll_ex against the core poll, and zav_poll (JSON into a caller
//   buffer) against the core poll plus rendering the same answer in C++,
//   both over a private redis-server holding the same 100 events;
// - zav_verify_token against libsodium's detached verify of the same bytes.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/json_writer.h"
#include "bus/backends/adapter_factory.h"
#include "bus/event_bus.h"
#include "redis_process.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "versus.h"
#include "zav/zav.h"

namespace zav::bench {
namespace {

std::shared_ptr<rt::Runtime> runtime() {
  static auto* rt = new std::shared_ptr<rt::Runtime>(rt::Runtime::create(rt::RuntimeOptions{"ffi-bench", 2}));
  return *rt;
}

std::shared_ptr<bus::EventBus> core_bus(bus::AdapterConfig adapter) {
  bus::EventBusConfigBuilder b;
  b.num_shards(2);
  auto cfg = b.build();
  auto built = rt::block_on(runtime(), bus::create_bus(bus::BusConfig{std::move(*cfg), std::move(adapter)}));
  return std::move(built->value());
}

const std::string kEvent = R"({"kind":"reading","sensor":"t-17","value":21.5,"unit":"C"})";

void BM_IngestRaw(benchmark::State& state) {
  ZavBus* c = zav_init("{\"num_shards\":2}");
  auto core = core_bus(bus::NoopAdapterConfig{});
  Versus v(state, "core", 256);
  for (auto _ : state) {
    v.ours([&] { benchmark::DoNotOptimize(zav_ingest_raw(c, kEvent.data(), kEvent.size())); });
    v.other([&] {
      benchmark::DoNotOptimize(core->ingest_raw(bus::RawEvent::from_bytes(base::Bytes::copy_from(kEvent))));
    });
  }
  v.report(1);
  zav_shutdown(c);
  (void)rt::block_on(runtime(), bus::EventBus::shutdown(std::move(core)));
}
BENCHMARK(BM_IngestRaw)->UseManualTime();

// Two buses over one server, each with 100 events under its own prefix.
struct PollPair {
  RedisProcess redis;
  ZavBus* c = nullptr;
  std::shared_ptr<bus::EventBus> core;

  PollPair() {
    if (!redis.ok()) return;
    c = zav_init(("{\"num_shards\":2,\"redis\":{\"url\":\"" + redis.url() + "\",\"prefix\":\"c\"}}").c_str());
    auto cfg = bus::RedisAdapterConfig::from_url(redis.url()).with_prefix("core");
    core = core_bus(std::move(cfg));
    for (int i = 0; i < 100; ++i) {
      (void)zav_ingest_raw(c, kEvent.data(), kEvent.size());
      (void)core->ingest_raw(bus::RawEvent::from_bytes(base::Bytes::copy_from(kEvent)));
    }
    (void)zav_flush(c);
    (void)rt::block_on(runtime(), core->flush());
  }
  ~PollPair() {
    if (c != nullptr) zav_shutdown(c);
    if (core) (void)rt::block_on(runtime(), bus::EventBus::shutdown(std::move(core)));
  }
  bus::ConsumeResponse core_poll() const {
    bus::ConsumeRequest req;
    req.limit = 100;
    return std::move(rt::block_on(runtime(), core->poll(req))->value());
  }
};

void BM_PollEx(benchmark::State& state) {
  PollPair p;
  if (p.c == nullptr) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  Versus v(state, "core", 4, Clock::Wall);
  for (auto _ : state) {
    v.ours([&] {
      ZavPollResult r{};
      benchmark::DoNotOptimize(zav_poll_ex(p.c, 100, nullptr, &r));
      zav_free_poll_result(&r);
    });
    v.other([&] { benchmark::DoNotOptimize(p.core_poll()); });
  }
  v.report(100);
}
BENCHMARK(BM_PollEx)->UseManualTime();

void BM_PollJson(benchmark::State& state) {
  PollPair p;
  if (p.c == nullptr) {
    state.SkipWithError("redis-server did not start");
    return;
  }
  std::vector<char> buf(1 << 16);
  Versus v(state, "core+render", 4, Clock::Wall);
  for (auto _ : state) {
    v.ours([&] { benchmark::DoNotOptimize(zav_poll(p.c, "{\"limit\":100}", buf.data(), buf.size())); });
    v.other([&] {
      {
        auto resp = p.core_poll();
        std::string out;
        base::json::Writer w(out);
        w.begin_object();
        w.key("events");
        w.begin_array();
        for (const auto& e : resp.events)
          w.raw(std::string_view(reinterpret_cast<const char*>(e.raw.data()), e.raw.size()));
        w.end_array();
        w.key("next_id");
        w.string(resp.next_id.value_or(""));
        w.key("has_more");
        w.boolean(resp.has_more);
        w.key("count");
        w.u64(resp.events.size());
        w.key("parse_errors");
        w.u64(0);
        w.end_object();
        benchmark::DoNotOptimize(out);
      }
    });
  }
  v.report(100);
}
BENCHMARK(BM_PollJson)->UseManualTime();

void BM_VerifyToken(benchmark::State& state) {
  ZavIdentity* issuer = nullptr;
  zav_identity_generate(&issuer);
  uint8_t subject[32] = {1};
  uint8_t* tok = nullptr;
  size_t len = 0;
  zav_identity_issue_token(issuer, subject, 32, "[\"publish\"]", "bench.channel", 3600, 0, &tok, &len);
  Versus v(state, "libsodium", 64);
  for (auto _ : state) {
    v.ours([&] {
      int32_t verdict = 0;
      benchmark::DoNotOptimize(zav_verify_token(tok, len, &verdict));
    });
    v.other([&] { benchmark::DoNotOptimize(crypto_sign_verify_detached(tok + 105, tok, 105, tok)); });
  }
  v.report(1);
  zav_free_bytes(tok, len);
  zav_identity_free(issuer);
}
BENCHMARK(BM_VerifyToken)->UseManualTime();

}  // namespace
}  // namespace zav::bench
