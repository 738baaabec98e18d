// The C interface beside the core it wraps, in the same run:
// - zav_ingest_raw against EventBus::ingest_raw on a bus of the same shape;
// - zav_poll_ex against the core poll, and zav_poll (JSON into a caller
//   buffer) against the core poll plus rendering the same answer in C++,
//   both over a private redis-server holding the same 100 events;
// - zav_verify_token against libsodium's detached verify of the same bytes;
// - on two loopback nodes built through the C interface: zav_zura_send
//   against ZuraNode::send_on_stream on the same stream, zav_zura_recv_shard
//   against poll_shard plus the same Base64 JSON in C++, zav_zura_publish
//   against ZuraNode::publish, each on the mesh runtime.
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/json_writer.h"
#include "bus/backends/adapter_factory.h"
#include "bus/event_bus.h"
#include "redis_process.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "ffi/zura.h"
#include "versus.h"
#include "zav/zav.h"
#include "zura/channel/channel_id.h"
#include "zura/channel/channel_name.h"
#include "zura/node/channels.h"
#include "zura/node/publish.h"
#include "zura/node/zura_node.h"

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

// Two nodes on 127.0.0.1 and 127.0.0.2 made through the C interface and
// connected; `a` sends on stream 1 (no credit limit) to `b`'s shard 1, and
// `b` subscribes to `a`'s channel "bench.news".
struct CPair {
  ZavZura* a = nullptr;
  ZavZura* b = nullptr;
  ZavZuraStream* stream = nullptr;
  std::shared_ptr<zura::ZuraNode> na, nb;
  zura::StreamHandle core_stream;
  bool ok = false;

  static ZavZura* make(const std::string& ip, std::string& addr, std::string& key) {
    for (int i = 0; i < 64; ++i) {
      addr = ip + ":" + std::to_string(23000 + (::getpid() + i * 149) % 30000);
      std::string cfg = R"({"bind_addr":")" + addr +
                        R"(","psk_hex":"0f0e0d0c0b0a09080706050403020100000102030405060708090a0b0c0d0e0f"})";
      ZavZura* z = nullptr;
      if (zav_zura_new(cfg.c_str(), &z) != 0) continue;
      char* k = nullptr;
      size_t len = 0;
      (void)zav_zura_public_key_hex(z, &k, &len);
      key = k;
      zav_free_string(k);
      return z;
    }
    return nullptr;
  }
  static std::shared_ptr<zura::ZuraNode> node(ZavZura* z) {
    auto e = ffi::as_zura(z)->enter();
    return e ? (**e).node : nullptr;
  }

  CPair() {
    std::string addr_a, key_a, addr_b, key_b;
    a = make("127.0.0.1", addr_a, key_a);
    b = make("127.0.0.2", addr_b, key_b);
    if (a == nullptr || b == nullptr) return;
    int32_t accepted = 1;
    std::thread t([&] {
      char* from = nullptr;
      size_t len = 0;
      accepted = zav_zura_accept(b, zav_zura_node_id(a), &from, &len);
      if (accepted == 0) zav_free_string(from);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int32_t connected = zav_zura_connect(a, addr_b.c_str(), key_b.c_str(), zav_zura_node_id(b));
    t.join();
    if (connected != 0 || accepted != 0) return;
    zav_zura_start(a);
    zav_zura_start(b);
    if (zav_zura_open_stream(a, zav_zura_node_id(b), 1, R"({"window_bytes":0})", &stream) != 0) return;
    if (zav_zura_register_channel(a, R"({"name":"bench.news"})") != 0) return;
    if (zav_zura_subscribe_channel(b, zav_zura_node_id(a), "bench.news") != 0) return;
    na = node(a);
    nb = node(b);
    auto opened = na->open_stream(zav_zura_node_id(b), 1, zura::StreamConfig{0, 1, zura::Reliability::FireAndForget});
    if (!opened) return;
    core_stream = *opened;
    ok = true;
  }
  ~CPair() {
    na.reset();
    nb.reset();
    zav_zura_stream_free(stream);
    zav_zura_shutdown(a);
    zav_zura_shutdown(b);
    zav_zura_free(a);
    zav_zura_free(b);
  }

  // Fills b's shard 1 with `n` events, untimed; false when they do not
  // arrive within 10 s.
  bool fill(size_t n) {
    auto queue = nb->channels->queue_for(1);
    std::vector<base::Bytes> batch(n, base::Bytes::copy_from(std::string(64, 'e')));
    auto sent = ffi::block_on_mesh(na->send_on_stream(core_stream, std::move(batch)));
    if (!sent || !*sent) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (queue->len() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

CPair& pair() {
  static auto* p = new CPair();
  return *p;
}

void BM_ZuraSend(benchmark::State& state) {
  CPair& p = pair();
  if (!p.ok) {
    state.SkipWithError("the two C nodes did not connect");
    return;
  }
  const std::string payload(static_cast<size_t>(state.range(0)), 'p');
  const uint8_t* ptrs[1] = {reinterpret_cast<const uint8_t*>(payload.data())};
  size_t lens[1] = {payload.size()};
  // The receiver's full queue drops what it cannot hold; neither side
  // waits for it.
  Versus v(state, "core", 16, Clock::Wall);
  for (auto _ : state) {
    v.ours([&] { benchmark::DoNotOptimize(zav_zura_send(p.stream, ptrs, lens, 1, p.a)); });
    v.other([&] {
      std::vector<base::Bytes> batch;
      batch.push_back(base::Bytes::copy_from(payload));
      benchmark::DoNotOptimize(ffi::block_on_mesh(p.na->send_on_stream(p.core_stream, std::move(batch))));
    });
  }
  v.report(static_cast<double>(payload.size()), true);
}
BENCHMARK(BM_ZuraSend)->Arg(64)->Arg(4096)->UseManualTime();

rt::Task<std::vector<bus::StoredEvent>> core_poll(std::shared_ptr<zura::ZuraNode> node, size_t limit) {
  auto r = co_await node->poll_shard(1, std::nullopt, limit);
  co_return r ? std::move(r->events) : std::vector<bus::StoredEvent>{};
}

void BM_ZuraRecvShard(benchmark::State& state) {
  CPair& p = pair();
  if (!p.ok) {
    state.SkipWithError("the two C nodes did not connect");
    return;
  }
  constexpr size_t kEvents = 100;
  Versus v(state, "core", 1, Clock::Wall);
  for (auto _ : state) {
    if (!p.fill(kEvents)) {
      state.SkipWithError("events did not arrive");
      return;
    }
    v.ours([&] {
      char* out = nullptr;
      size_t len = 0;
      benchmark::DoNotOptimize(zav_zura_recv_shard(p.b, 1, kEvents, &out, &len));
      zav_free_string(out);
    });
    if (!p.fill(kEvents)) {
      state.SkipWithError("events did not arrive");
      return;
    }
    v.other([&] {
      auto events = ffi::block_on_mesh(core_poll(p.nb, kEvents));
      // The same rendering in C++, without the hand-out.
      std::string out = ffi::recv_events_json(*events);
      benchmark::DoNotOptimize(out);
    });
  }
  v.report(kEvents);
}
BENCHMARK(BM_ZuraRecvShard)->UseManualTime();

void BM_ZuraPublish(benchmark::State& state) {
  CPair& p = pair();
  if (!p.ok) {
    state.SkipWithError("the two C nodes did not connect");
    return;
  }
  const std::string payload(64, 'n');
  zura::ChannelId channel(*zura::ChannelName::create("bench.news"));
  Versus v(state, "core", 16, Clock::Wall);
  for (auto _ : state) {
    v.ours([&] {
      char* out = nullptr;
      size_t len = 0;
      benchmark::DoNotOptimize(zav_zura_publish(p.a, "bench.news", reinterpret_cast<const uint8_t*>(payload.data()),
                                                payload.size(), nullptr, &out, &len));
      zav_free_string(out);
    });
    v.other([&] {
      zura::PublishConfig cfg{channel, zura::Reliability::FireAndForget, zura::OnFailure::BestEffort, 32};
      benchmark::DoNotOptimize(ffi::block_on_mesh(p.na->publish(std::move(cfg), base::Bytes::copy_from(payload))));
    });
  }
  v.report(1);
}
BENCHMARK(BM_ZuraPublish)->UseManualTime();

}  // namespace
}  // namespace zav::bench
