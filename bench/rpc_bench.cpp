// Unary round trips and streaming throughput on loopback: the mesh's RPC
// between two nodes beside a gRPC echo service driven the same way, in the
// same run. Unary: calls/s at concurrency 1 and 64 with p50/p99 latency,
// 64 B and 4 KiB bodies. Streaming: chunks/s (and bytes/s) of one
// server-streaming call and one duplex call, 64 B and 4 KiB chunks.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "peers/grpc_peer.h"
#include "samples.h"
#include "versus.h"

namespace {

using namespace zav::bench;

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

void BM_GrpcUnary(benchmark::State& st) {
  const auto conc = static_cast<size_t>(st.range(0));
  const std::string body(static_cast<size_t>(st.range(1)), 'x');
  auto g = grpc_peer(st);
  if (!g) return;
  std::vector<int64_t> lat;
  Samples samples;
  const size_t calls = block_calls(conc);
  size_t ok = 0, total = 0;
  for (auto _ : st) {
    ok += g->unary(body, calls, conc, lat);
    total += calls;
  }
  for (auto ns : lat) samples.add(ns);
  st.SetItemsProcessed(static_cast<int64_t>(ok));
  samples.report(st, "grpc");
  st.counters["failed"] = static_cast<double>(total - ok);
}
BENCHMARK(BM_GrpcUnary)->Apply(unary_shapes)->UseRealTime();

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
