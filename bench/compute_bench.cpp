// Compute against its floors, in the same run: a registry delivery against
// a bare locked `process` call; member selection per strategy against
// round robin at 2, 16 and 128 members; and a 64 MiB daemon migration
// between two loopback nodes against the same bytes sent as 7000-byte
// events on a reliable stream between them.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compute/daemon_registry.h"
#include "compute/load_balancer.h"
#include "compute/migration_handler.h"
#include "mesh_nodes.h"
#include "versus.h"
#include "zura/node/channels.h"
#include "zura/node/stream_api.h"
#include "zura/node/streams.h"

namespace {

using namespace zav;
using namespace zav::bench;
using namespace zav::compute;

// Counts its events; its state is whatever it was given.
class BenchDaemon : public ZuraDaemon {
 public:
  explicit BenchDaemon(base::Bytes state = {}) : state_(std::move(state)) {}
  std::string_view name() const override { return "bench"; }
  base::Result<std::vector<base::Bytes>, DaemonError> process(const CausalEvent& e) override {
    count_ += e.payload.size();
    return std::vector<base::Bytes>{};
  }
  std::optional<base::Bytes> snapshot() const override { return state_; }
  base::Result<void, DaemonError> restore(base::Bytes state) override {
    state_ = std::move(state);
    return {};
  }

 private:
  base::Bytes state_;
  uint64_t count_ = 0;
};

zura::EntityKeypair keypair_of(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  return zura::EntityKeypair::from_bytes(seed);
}

void BM_Deliver(benchmark::State& st) {
  DaemonRegistry reg;
  const auto kp = keypair_of(7);
  const uint64_t origin = kp.origin_hash();
  (void)reg.register_daemon(DaemonHost::create(std::make_unique<BenchDaemon>(), kp));
  BenchDaemon bare;
  std::mutex mu;
  const CausalEvent ev{CausalLink{1, 0, 1, 0}, base::Bytes::copy_from("payload"), 0};
  constexpr int kCalls = 256;
  Versus v(st, "floor", kCalls);
  for (auto _ : st) {
    v.ours([&] {
      for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(reg.deliver(origin, ev));
    });
    v.other([&] {
      for (int i = 0; i < kCalls; ++i) {
        std::lock_guard lk(mu);
        benchmark::DoNotOptimize(bare.process(ev));
      }
    });
  }
  v.report(1);
}
BENCHMARK(BM_Deliver)->UseManualTime();

void BM_SelectMember(benchmark::State& st) {
  const auto strategy = static_cast<LoadBalanceStrategy>(st.range(0));
  const auto members = static_cast<int>(st.range(1));
  LoadBalancer ours(strategy), rr(LoadBalanceStrategy::RoundRobin);
  for (int m = 0; m < members; ++m) {
    Endpoint e;
    e.id.fill(0);
    e.id[0] = static_cast<uint8_t>(m);
    e.id[1] = static_cast<uint8_t>(m >> 8);
    ours.add_endpoint(e);
    rr.add_endpoint(e);
  }
  std::vector<RequestContext> keyed(64);
  for (size_t i = 0; i < keyed.size(); ++i) keyed[i].session_id = "session-" + std::to_string(i);
  constexpr int kCalls = 256;
  Versus v(st, "round-robin", kCalls);
  for (auto _ : st) {
    v.ours([&] {
      for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(ours.select_endpoint(keyed[i % keyed.size()]));
    });
    v.other([&] {
      for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(rr.select_endpoint(keyed[i % keyed.size()]));
    });
  }
  v.report(1);
}
BENCHMARK(BM_SelectMember)
    ->UseManualTime()
    ->ArgsProduct({{int(LoadBalanceStrategy::RoundRobin), int(LoadBalanceStrategy::ConsistentHash),
                    int(LoadBalanceStrategy::LeastConnections), int(LoadBalanceStrategy::Random),
                    int(LoadBalanceStrategy::LeastLoad)},
                   {2, 16, 128}});

rt::Task<bus::AdapterResult> send_task(NodePtr n, uint64_t to, base::Bytes b) {
  co_return co_await n->send_subprotocol_to_node(to, kMigrationSubprotocol, std::move(b));
}

rt::Task<base::Result<void, zura::StreamError>> stream_task(NodePtr n, zura::StreamHandle h,
                                                            std::vector<base::Bytes> events) {
  for (auto& e : events) {
    for (int tries = 0;; ++tries) {
      std::vector<base::Bytes> one{e};
      auto r = co_await n->send_on_stream(h, std::move(one));
      if (r) break;
      if (r.error().kind != zura::StreamError::Kind::Backpressure || tries > 500'000) co_return r;
      co_await rt::sleep(base::Duration::from_micros(20));
    }
  }
  co_return base::Result<void, zura::StreamError>{};
}

struct Side {
  std::shared_ptr<DaemonRegistry> registry = std::make_shared<DaemonRegistry>();
  std::shared_ptr<DaemonFactoryRegistry> factories = std::make_shared<DaemonFactoryRegistry>();
  std::shared_ptr<MigrationSourceHandler> source = std::make_shared<MigrationSourceHandler>(registry);
  std::shared_ptr<MigrationTargetHandler> target = std::make_shared<MigrationTargetHandler>(registry, factories);
  std::shared_ptr<MigrationOrchestrator> orchestrator;
  std::shared_ptr<MigrationHandler> handler;
  Side(uint64_t id, OrchestratorPolicy policy) : orchestrator(std::make_shared<MigrationOrchestrator>(registry, id, source)) {
    MigrationHandler::Parts p;
    p.local_node = id;
    p.policy = std::move(policy);
    p.orchestrator = orchestrator;
    p.source = source;
    p.target = target;
    handler = std::make_shared<MigrationHandler>(std::move(p));
  }
};

void BM_Migrate(benchmark::State& st) {
  // Under the 64 MiB a snapshot may take in reassembly, header included.
  const size_t kState = (static_cast<size_t>(st.range(0)) << 20) - 4096;
  std::string error;
  Mesh mesh(1, error);
  if (!mesh.ok()) {
    st.SkipWithError(("mesh setup failed: " + error).c_str());
    return;
  }
  // The target orchestrates: it asks the source (a far node) for the
  // snapshot, whose chunks the source's node sends paced.
  const NodePtr& t = mesh.hub();
  const NodePtr& s = mesh.far()[0];
  auto allow = std::make_shared<const absl::flat_hash_set<uint64_t>>(absl::flat_hash_set<uint64_t>{t->node_id});
  Side target(t->node_id, {}), source(s->node_id, {OrchestratorPolicy::Kind::AllowList, allow});
  t->slots->migration_handler.store(target.handler);
  s->slots->migration_handler.store(source.handler);
  const base::Bytes state(std::vector<uint8_t>(kState, 0x5A));

  constexpr uint64_t kStreamId = 11;
  auto handle = s->open_stream(t->node_id, kStreamId,
                               zura::StreamConfig{.window_bytes = zura::DEFAULT_STREAM_WINDOW_BYTES,
                                                  .fairness_weight = 1,
                                                  .reliability = zura::Reliability::Reliable,
                                                  .fair_scheduled = false});
  if (!handle) {
    st.SkipWithError("open_stream failed");
    return;
  }
  const size_t count = (kState + 6999) / 7000;
  std::vector<base::Bytes> events;
  for (size_t i = 0; i < count; ++i) events.push_back(state.slice(i * 7000, std::min<size_t>(7000, kState - i * 7000)));
  std::vector<std::shared_ptr<zura::ShardQueue>> queues;
  for (uint16_t q = 0; q < t->config.num_shards; ++q) queues.push_back(t->channels->queue_for(q));

  uint8_t fill = 1;
  uint64_t stalled = 0;
  Versus v(st, "stream", 1, Clock::Wall);
  for (auto _ : st) {
    const auto kp = keypair_of(fill++);
    const uint64_t origin = kp.origin_hash();
    (void)source.registry->register_daemon(DaemonHost::create(std::make_unique<BenchDaemon>(state), kp));
    FactoryEntry entry;
    entry.factory = [] { return std::make_unique<BenchDaemon>(); };
    entry.keypair = kp;
    target.factories->insert(origin, std::move(entry));
    v.ours([&] {
      auto first = target.orchestrator->start_migration(origin, s->node_id, t->node_id);
      if (!first) return;
      for (const auto& m : *first) (void)run_bounded(mesh.runtime(), send_task(t, s->node_id, base::Bytes(wire::encode(m).value())));
      if (!wait_until([&] { return !target.orchestrator->status(origin); }, std::chrono::seconds(120))) {
        ++stalled;
        (void)target.orchestrator->abort_migration_with_reason(origin, {MigrationFailureReason::NotReady{}});
      }
    });
    v.other([&] {
      (void)run_bounded(mesh.runtime(), stream_task(s, *handle, events));
      size_t got = 0;
      wait_until([&] {
        for (auto& q : queues) {
          bool more = false;
          got += q->take(65536, more).size();
        }
        return got >= count;
      }, std::chrono::seconds(120));
    });
  }
  v.report(static_cast<double>(kState), true);
  st.counters["stalled"] = static_cast<double>(stalled);
  t->slots->migration_handler.store(nullptr);
  s->slots->migration_handler.store(nullptr);
}
BENCHMARK(BM_Migrate)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond)->Arg(64)->Arg(4);

}  // namespace
