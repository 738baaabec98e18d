// Unary round trips and streaming throughput on loopback: the mesh's RPC
// between two nodes beside a gRPC echo service driven the same way, in the
// same run. Unary: calls/s at concurrency 1 and 64 with p50/p99 latency,
// 64 B and 4 KiB bodies. Streaming: chunks/s (and bytes/s) of one
// server-streaming call and one duplex call, 64 B and 4 KiB chunks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "mesh_nodes.h"
#include "peers/grpc_peer.h"
#include "samples.h"
#include "versus.h"
#include "zura/node/rpc_node.h"

namespace {

using namespace zav;
using namespace zav::bench;
using zura::CallOptions;
using zura::RpcContext;
using zura::RpcHandlerResult;
using zura::ServeHandle;

constexpr const char* kService = "bench.echo";

class EchoHandler final : public zura::RpcHandler {
 public:
  rt::Task<RpcHandlerResult> call(RpcContext ctx) override {
    zura::RpcResponsePayload r;
    r.body = ctx.request.body;
    co_return r;
  }
};

// The mesh side: caller on 127.0.0.1, the echo provider on 127.0.0.2.
class MeshEcho {
 public:
  explicit MeshEcho(std::string& error) : mesh_(1, error) {
    if (!mesh_.ok()) return;
    auto h = run_bounded(mesh_.runtime(), serve_task(mesh_.far()[0]));
    if (!h || !*h) {
      error = "serve failed";
      return;
    }
    handle_.emplace(std::move(**h));
    ok_ = true;
  }
  ~MeshEcho() { handle_.reset(); }
  [[nodiscard]] bool ok() const { return ok_; }

  // `calls` echoes of `body`, `concurrency` callers each calling in turn;
  // latencies appended. The count that succeeded.
  std::string first_error;
  size_t unary(const base::Bytes& body, size_t calls, size_t concurrency, std::vector<int64_t>& latencies) {
    const size_t callers = std::max<size_t>(concurrency, 1);
    std::vector<rt::TaskHandle<Worker>> running;
    for (size_t i = 0; i < callers; ++i) {
      const size_t share = calls / callers + (i < calls % callers ? 1 : 0);
      running.push_back(rt::spawn(mesh_.runtime(), bounded_worker(mesh_.hub(), mesh_.far()[0]->node_id, body, share)));
    }
    size_t ok = 0;
    for (auto& h : running) {
      auto w = h.wait();
      if (!w) continue;
      ok += w->ok;
      if (first_error.empty()) first_error = w->first_error;
      latencies.insert(latencies.end(), w->latencies.begin(), w->latencies.end());
    }
    return ok;
  }

 private:
  struct Worker {
    size_t ok = 0;
    std::vector<int64_t> latencies;
    std::string first_error;
  };
  static rt::Task<base::Result<ServeHandle, zura::ServeError>> serve_task(NodePtr n) {
    co_return ZuraNode::serve_rpc_unary_impl(n, kService, std::make_shared<EchoHandler>(),
                                             zura::AdmissionForm::public_form());
  }
  static rt::Task<Worker> worker(NodePtr caller, uint64_t target, base::Bytes body, size_t calls) {
    Worker w;
    w.latencies.reserve(calls);
    for (size_t i = 0; i < calls; ++i) {
      const int64_t t0 = now_ns();
      CallOptions opts;
      // A lost reply would otherwise hold the caller for good.
      opts.deadline = base::deadline_after(base::mono_now(), base::Duration::from_secs(1));
      auto r = co_await ZuraNode::call(caller, target, kService, body, std::move(opts));
      w.latencies.push_back(now_ns() - t0);
      if (r && r->body.size() == body.size()) ++w.ok;
      if (!r && w.first_error.empty()) w.first_error = r.error().to_string();
    }
    co_return w;
  }
  static rt::Task<Worker> bounded_worker(NodePtr caller, uint64_t target, base::Bytes body, size_t calls) {
    auto r = co_await rt::timeout(base::Duration::from_secs(30), worker(caller, target, body, calls));
    if (!r) co_return Worker{};
    co_return std::move(*r);
  }

  Mesh mesh_;
  std::optional<ServeHandle> handle_;
  bool ok_ = false;
};

void unary_shapes(benchmark::internal::Benchmark* b) {
  for (int c : {1, 64}) {
    for (int size : {64, 4096}) b->Args({c, size});
  }
  b->ArgNames({"conc", "bytes"});
}

void stream_shapes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(4096)->ArgName("bytes"); }

// Calls per timed block: enough to fill the window many times over.
size_t block_calls(size_t concurrency) { return concurrency <= 1 ? 200 : concurrency * 32; }
constexpr uint32_t kStreamChunks = 4096;

#if ZAV_BENCH_GRPC
std::unique_ptr<GrpcEcho> grpc_peer(benchmark::State& st) {
  std::string error;
  auto g = std::make_unique<GrpcEcho>(error);
  if (!g->ok()) {
    st.SkipWithError(("gRPC peer unavailable: " + error).c_str());
    return nullptr;
  }
  return g;
}
#else
std::unique_ptr<GrpcEcho> grpc_peer(benchmark::State& st) {
  st.SkipWithError("gRPC peer not built: install libgrpc++-dev and protobuf-compiler-grpc (scripts/bootstrap --bench)");
  return nullptr;
}
#endif

// Each timed block is a batch of calls at the row's concurrency; latency is
// per call, from the caller's start to its reply.
void BM_UnaryVsGrpc(benchmark::State& st) {
  const auto conc = static_cast<size_t>(st.range(0));
  const auto size = static_cast<size_t>(st.range(1));
  const std::string text(size, 'x');
  const base::Bytes body(std::string(size, 'x'));
  std::string error;
  MeshEcho ours(error);
  if (!ours.ok()) {
    st.SkipWithError(("mesh setup failed: " + error).c_str());
    return;
  }
  auto g = grpc_peer(st);
  if (!g) return;
  std::vector<int64_t> ours_lat, grpc_lat;
  const size_t calls = block_calls(conc);
  size_t ours_ok = 0, grpc_ok = 0, total = 0;
  Versus v(st, "grpc", 1, Clock::Wall);
  for (auto _ : st) {
    v.ours([&] { ours_ok += ours.unary(body, calls, conc, ours_lat); });
    v.other([&] { grpc_ok += g->unary(text, calls, conc, grpc_lat); });
    total += calls;
  }
  v.report_totals(static_cast<double>(ours_ok), static_cast<double>(grpc_ok));
  Samples a, b;
  for (auto ns : ours_lat) a.add(ns);
  for (auto ns : grpc_lat) b.add(ns);
  a.report(st, "ours");
  b.report(st, "grpc");
  st.counters["ours_failed"] = static_cast<double>(total - ours_ok);
  if (ours_ok < total) st.SetLabel("first failure: " + ours.first_error);
  st.counters["grpc_failed"] = static_cast<double>(total - grpc_ok);
}
BENCHMARK(BM_UnaryVsGrpc)->Apply(unary_shapes)->UseManualTime();

void BM_GrpcServerStream(benchmark::State& st) {
  const auto size = static_cast<uint32_t>(st.range(0));
  auto g = grpc_peer(st);
  if (!g) return;
  size_t chunks = 0;
  for (auto _ : st) chunks += g->server_stream(kStreamChunks, size);
  st.SetItemsProcessed(static_cast<int64_t>(chunks));
  st.SetBytesProcessed(static_cast<int64_t>(chunks * size));
}
BENCHMARK(BM_GrpcServerStream)->Apply(stream_shapes)->UseRealTime();

void BM_GrpcDuplex(benchmark::State& st) {
  const auto size = static_cast<uint32_t>(st.range(0));
  auto g = grpc_peer(st);
  if (!g) return;
  size_t chunks = 0;
  for (auto _ : st) chunks += g->duplex(kStreamChunks, size);
  st.SetItemsProcessed(static_cast<int64_t>(chunks));
  st.SetBytesProcessed(static_cast<int64_t>(chunks * size));
}
BENCHMARK(BM_GrpcDuplex)->Apply(stream_shapes)->UseRealTime();

}  // namespace
