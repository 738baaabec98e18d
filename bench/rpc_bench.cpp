// Unary round trips and streaming throughput on loopback: the mesh's RPC
// between two nodes beside a gRPC echo service driven the same way, in the
// same run. Unary: calls/s at concurrency 1 and 64 with p50/p99 latency,
// 64 B and 4 KiB bodies. Streaming: chunks/s (and bytes/s) of one
// server-streaming call and one duplex call, 64 B and 4 KiB chunks.
// Beside the figures, the heap allocations one call (or chunk) costs on
// each side, client and server together, counted in an untimed block
// after the timed ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mesh_nodes.h"
#include "peers/grpc_peer.h"
#include "samples.h"
#include "versus.h"
#include "zura/node/rpc_node.h"
#include "zura/rpc/duplex_server.h"
#include "zura/rpc/request_stream.h"
#include "zura/rpc/response_sink.h"
#include "zura/rpc/rpc_stream.h"
#include "zura/rpc/stream_call_handles.h"
#include "zura/rpc/streaming_server.h"

// Every malloc of the process while a counted block runs: operator new
// and the C allocations of both peers end here. Off, the cost is one
// relaxed load.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocs{0};
inline void count_alloc() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t n) {
  count_alloc();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  count_alloc();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  count_alloc();
  return __libc_realloc(p, n);
}
}
#endif

namespace {

// The allocations `f` makes, per item of `items`.
template <class F>
double allocs_per(double items, F&& f) {
  g_allocs.store(0, std::memory_order_relaxed);
  g_counting.store(true, std::memory_order_relaxed);
  f();
  g_counting.store(false, std::memory_order_relaxed);
  return items <= 0 ? 0 : static_cast<double>(g_allocs.load(std::memory_order_relaxed)) / items;
}

using namespace zav;
using namespace zav::bench;
using zura::CallOptions;
using zura::RpcContext;
using zura::RpcHandlerResult;
using zura::ServeHandle;

constexpr const char* kService = "bench.echo";
constexpr const char* kStreamService = "bench.chunks";
constexpr const char* kDuplexService = "bench.duplex";

class EchoHandler final : public zura::RpcHandler {
 public:
  rt::Task<RpcHandlerResult> call(RpcContext ctx) override {
    zura::RpcResponsePayload r;
    r.body = ctx.request.body;
    co_return r;
  }
};

// The request names `count` chunks of `size` bytes (two u32, little-endian).
class ChunkSource final : public zura::RpcStreamingHandler {
 public:
  rt::Task<base::Result<void, zura::RpcHandlerError>> call(RpcContext ctx, zura::RpcResponseSink sink) override {
    uint32_t count = 0, size = 0;
    if (ctx.request.body.size() >= 8) {
      std::memcpy(&count, ctx.request.body.data(), 4);
      std::memcpy(&size, ctx.request.body.data() + 4, 4);
    }
    const base::Bytes chunk(std::string(size, 'x'));
    for (uint32_t i = 0; i < count; ++i) {
      auto sent = co_await sink.send(chunk);
      if (!sent) break;
    }
    co_return base::Result<void, zura::RpcHandlerError>{};
  }
};

class ChunkEcho final : public zura::RpcDuplexHandler {
 public:
  rt::Task<base::Result<void, zura::RpcHandlerError>> call(zura::RpcStreamingContext, zura::RequestStream requests,
                                                           zura::RpcResponseSink sink) override {
    for (;;) {
      auto b = co_await requests.next();
      if (!b) break;
      auto sent = co_await sink.send(std::move(*b));
      if (!sent) break;
    }
    co_return base::Result<void, zura::RpcHandlerError>{};
  }
};

// The mesh side: caller on 127.0.0.1, the echo provider on 127.0.0.2.
class MeshEcho {
 public:
  explicit MeshEcho(std::string& error) : mesh_(1, error) {
    if (!mesh_.ok()) return;
    mesh_.bind_entities();
    auto h = run_bounded(mesh_.runtime(), serve_task(mesh_.far()[0]));
    if (!h || !*h) {
      error = "serve failed";
      return;
    }
    handles_.push_back(std::move(**h));
    auto s = run_bounded(mesh_.runtime(), serve_streams_task(mesh_.far()[0]));
    if (!s || !*s) {
      error = "streaming serve failed";
      return;
    }
    handles_.push_back(std::move((*s)->first));
    handles_.push_back(std::move((*s)->second));
    ok_ = true;
  }
  ~MeshEcho() { handles_.clear(); }
  [[nodiscard]] bool ok() const { return ok_; }
  // `calls` echoes of `body`, `concurrency` callers each calling in turn;
  // latencies appended. The count that succeeded.
  std::string first_error;
  size_t retries = 0;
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
      retries += w->retries;
      latencies.insert(latencies.end(), w->latencies.begin(), w->latencies.end());
    }
    return ok;
  }

 private:
  struct Worker {
    size_t ok = 0;
    std::vector<int64_t> latencies;
    std::string first_error;
    size_t retries = 0;
  };
  static rt::Task<base::Result<ServeHandle, zura::ServeError>> serve_task(NodePtr n) {
    co_return ZuraNode::serve_rpc_unary_impl(n, kService, std::make_shared<EchoHandler>(),
                                             zura::AdmissionForm::public_form());
  }
  using Pair = std::pair<ServeHandle, ServeHandle>;
  static rt::Task<base::Result<Pair, zura::ServeError>> serve_streams_task(NodePtr n) {
    auto a = ZuraNode::serve_rpc_streaming(n, kStreamService, std::make_shared<ChunkSource>());
    if (!a) co_return base::fail(std::move(a.error()));
    auto b = ZuraNode::serve_rpc_duplex(n, kDuplexService, std::make_shared<ChunkEcho>());
    if (!b) co_return base::fail(std::move(b.error()));
    co_return Pair(std::move(*a), std::move(*b));
  }
  static CallOptions bounded_call(base::Duration d) {
    CallOptions opts;
    opts.deadline = base::deadline_after(base::mono_now(), d);
    return opts;
  }
  static rt::Task<size_t> stream_task(NodePtr caller, uint64_t target, uint32_t count, uint32_t size,
                                      std::shared_ptr<std::string> error) {
    std::string ask(8, '\0');
    std::memcpy(ask.data(), &count, 4);
    std::memcpy(ask.data() + 4, &size, 4);
    auto call = co_await ZuraNode::call_streaming(caller, target, kStreamService, base::Bytes(std::move(ask)),
                                                  bounded_call(base::Duration::from_secs(5)));
    if (!call) {
      *error = call.error().to_string();
      co_return 0;
    }
    size_t n = 0;
    for (;;) {
      auto c = co_await call->next();
      if (!c) break;
      if (!*c) {
        *error = c->error().to_string();
        break;
      }
      ++n;
    }
    co_return n;
  }
  static rt::Task<bool> upload_task(std::shared_ptr<zura::DuplexCallRaw> call, uint32_t count, uint32_t size) {
    const base::Bytes chunk(std::string(size, 'x'));
    for (uint32_t i = 0; i < count; ++i) {
      auto r = co_await call->sink().send(chunk);
      if (!r) co_return false;
    }
    auto f = co_await call->sink().finish_sending();
    co_return f.has_value();
  }
  static rt::Task<size_t> duplex_task(NodePtr caller, uint64_t target, uint32_t count, uint32_t size,
                                      std::shared_ptr<std::string> error) {
    auto raw = co_await ZuraNode::call_duplex(caller, target, kDuplexService,
                                              bounded_call(base::Duration::from_secs(5)));
    if (!raw) {
      *error = raw.error().to_string();
      co_return 0;
    }
    auto call = std::make_shared<zura::DuplexCallRaw>(std::move(*raw));
    auto upload = rt::spawn(rt::Runtime::current(), upload_task(call, count, size));
    size_t n = 0;
    while (n < count) {
      auto c = co_await call->stream().next();
      if (!c) break;
      if (!*c) {
        *error = c->error().to_string();
        break;
      }
      ++n;
    }
    (void)co_await upload.join();
    co_return n;
  }

 public:
  // One server-streaming call of `count` chunks of `size` bytes; the
  // chunks that arrived.
  size_t server_stream(uint32_t count, uint32_t size) {
    auto e = std::make_shared<std::string>();
    auto r = run_within(stream_task(mesh_.hub(), mesh_.far()[0]->node_id, count, size, e));
    if (first_error.empty()) first_error = *e;
    return r.value_or(0);
  }
  // One duplex call echoing `count` chunks of `size` bytes; the echoes
  // that arrived.
  size_t duplex(uint32_t count, uint32_t size) {
    auto e = std::make_shared<std::string>();
    auto r = run_within(duplex_task(mesh_.hub(), mesh_.far()[0]->node_id, count, size, e));
    if (first_error.empty()) first_error = *e;
    return r.value_or(0);
  }

 private:
  template <class T>
  std::optional<T> run_within(rt::Task<T> t) {
    auto r = rt::block_on(mesh_.runtime(), rt::timeout(base::Duration::from_secs(8), std::move(t)));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  // A request refused for want of stream credit fails at once instead of
  // waiting for it; the caller tries again 100 us later, within the call's
  // one-second deadline, as any client of a busy service would.
  static rt::Task<Worker> worker(NodePtr caller, uint64_t target, base::Bytes body, size_t calls) {
    Worker w;
    w.latencies.reserve(calls);
    for (size_t i = 0; i < calls; ++i) {
      const int64_t t0 = now_ns();
      const base::MonoTime deadline = base::deadline_after(base::mono_now(), base::Duration::from_secs(1));
      for (;;) {
        CallOptions opts;
        opts.deadline = deadline;
        auto r = co_await ZuraNode::call(caller, target, kService, body, std::move(opts));
        if (r) {
          if (r->body.size() == body.size()) ++w.ok;
          break;
        }
        const std::string e = r.error().to_string();
        if (e.find("backpressured") == std::string::npos || base::mono_now() >= deadline) {
          if (w.first_error.empty()) w.first_error = e;
          break;
        }
        ++w.retries;
        co_await rt::sleep(base::Duration::from_micros(100));
      }
      w.latencies.push_back(now_ns() - t0);
    }
    co_return w;
  }
  static rt::Task<Worker> bounded_worker(NodePtr caller, uint64_t target, base::Bytes body, size_t calls) {
    auto r = co_await rt::timeout(base::Duration::from_secs(250), worker(caller, target, body, calls));
    if (!r) co_return Worker{};
    co_return std::move(*r);
  }

  Mesh mesh_;
  std::vector<ServeHandle> handles_;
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
// Chunks per streaming call: the mesh's streams end early from about 512
// chunks of 64 B and 16 of 4 KiB on (see the rows' failure labels).
constexpr uint32_t kStreamChunks = 128;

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
  {
    std::vector<int64_t> scratch;
    scratch.reserve(2 * calls);
    st.counters["ours_allocs/call"] = allocs_per(static_cast<double>(calls), [&] {
      (void)ours.unary(body, calls, conc, scratch);
    });
    st.counters["grpc_allocs/call"] = allocs_per(static_cast<double>(calls), [&] {
      (void)g->unary(text, calls, conc, scratch);
    });
  }
  Samples a, b;
  for (auto ns : ours_lat) a.add(ns);
  for (auto ns : grpc_lat) b.add(ns);
  a.report(st, "ours");
  b.report(st, "grpc");
  st.counters["ours_failed"] = static_cast<double>(total - ours_ok);
  st.counters["ours_retries"] = static_cast<double>(ours.retries);
  if (ours_ok < total) st.SetLabel("first failure: " + ours.first_error);
  st.counters["grpc_failed"] = static_cast<double>(total - grpc_ok);
}
BENCHMARK(BM_UnaryVsGrpc)->Apply(unary_shapes)->UseManualTime();

// One call per block on each side; its chunks count once they arrived.
template <class Ours, class Peer>
void streaming(benchmark::State& st, Ours&& ours_call, Peer&& peer_call) {
  const auto size = static_cast<uint32_t>(st.range(0));
  std::string error;
  MeshEcho ours(error);
  if (!ours.ok()) {
    st.SkipWithError(("mesh setup failed: " + error).c_str());
    return;
  }
  auto g = grpc_peer(st);
  if (!g) return;
  size_t ours_n = 0, grpc_n = 0, short_calls = 0;
  Versus v(st, "grpc", 1, Clock::Wall);
  for (auto _ : st) {
    v.ours([&] {
      const size_t n = ours_call(ours, kStreamChunks, size);
      ours_n += n;
      if (n < kStreamChunks) ++short_calls;
    });
    v.other([&] { grpc_n += peer_call(*g, kStreamChunks, size); });
  }
  v.report_totals(static_cast<double>(ours_n), static_cast<double>(grpc_n));
  st.counters["ours_allocs/chunk"] =
      allocs_per(kStreamChunks, [&] { (void)ours_call(ours, kStreamChunks, size); });
  st.counters["grpc_allocs/chunk"] = allocs_per(kStreamChunks, [&] { (void)peer_call(*g, kStreamChunks, size); });
  st.SetBytesProcessed(static_cast<int64_t>(ours_n) * size);
  st.counters["ours_MB/s"] = st.counters["ours/s"] * size / 1e6;
  st.counters["grpc_MB/s"] = st.counters["grpc/s"] * size / 1e6;
  st.counters["ours_short_calls"] = static_cast<double>(short_calls);
  if (short_calls != 0) st.SetLabel("first failure: " + ours.first_error);
}

void BM_ServerStreamVsGrpc(benchmark::State& st) {
  streaming(
      st, [](MeshEcho& m, uint32_t n, uint32_t size) { return m.server_stream(n, size); },
      [](GrpcEcho& g, uint32_t n, uint32_t size) { return g.server_stream(n, size); });
}
BENCHMARK(BM_ServerStreamVsGrpc)->Apply(stream_shapes)->UseManualTime();

void BM_DuplexVsGrpc(benchmark::State& st) {
  streaming(
      st, [](MeshEcho& m, uint32_t n, uint32_t size) { return m.duplex(n, size); },
      [](GrpcEcho& g, uint32_t n, uint32_t size) { return g.duplex(n, size); });
}
BENCHMARK(BM_DuplexVsGrpc)->Apply(stream_shapes)->UseManualTime();

}  // namespace
