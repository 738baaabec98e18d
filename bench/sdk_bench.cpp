// The SDK handle and delegation chains. A typed call between two loopback
// nodes is measured beside a raw node call carrying the same JSON bytes to
// a raw echo, its floor, at concurrency 1 and 16; a delegation chain's
// verification beside the raw Ed25519 verifications it performs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto_init.h"
#include "base/ed25519.h"
#include "mesh_nodes.h"
#include "sdk/delegation.h"
#include "sdk/typed_rpc_handler.h"
#include "sdk/zura.h"
#include "versus.h"
#include "zura/node/rpc_node.h"

namespace zav::sdk {
namespace {

using Vec = std::vector<uint8_t>;
using bench::NodePtr;

constexpr const char* kTyped = "bench.sdk.typed";
constexpr const char* kRaw = "bench.sdk.raw";
constexpr size_t kCallsPerWorker = 16;

class RawEcho final : public zura::RpcHandler {
 public:
  rt::Task<zura::RpcHandlerResult> call(zura::RpcContext ctx) override {
    zura::RpcResponsePayload r;
    r.body = ctx.request.body;
    co_return r;
  }
};

class CallBench {
 public:
  CallBench() : mesh_(1, error_) {
    if (!mesh_.ok()) return;
    mesh_.bind_entities();
    auto fn = std::make_shared<const TypedRpcHandler<Vec, Vec>::Fn>([](Vec v) { return v; });
    auto a = bench::run_bounded(mesh_.runtime(), serve_task(mesh_.far()[0], kTyped,
                                                            std::make_shared<TypedRpcHandler<Vec, Vec>>(fn, Codec::Compact)));
    auto b = bench::run_bounded(mesh_.runtime(), serve_task(mesh_.far()[0], kRaw, std::make_shared<RawEcho>()));
    if (!a || !*a || !b || !*b) {
      error_ = "serving failed";
      return;
    }
    handles_.push_back(std::move(**a));
    handles_.push_back(std::move(**b));
    ok_ = true;
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // `workers` concurrent callers, kCallsPerWorker calls each; the calls
  // that came back whole.
  size_t round(bool typed, size_t workers, const Vec& value) {
    const Zura z = Zura::from_node_arc(mesh_.hub(), nullptr, std::nullopt);
    const uint64_t target = mesh_.far()[0]->node_id;
    std::vector<rt::TaskHandle<size_t>> running;
    for (size_t i = 0; i < workers; ++i) {
      running.push_back(rt::spawn(mesh_.runtime(), typed ? typed_worker(z, target, value) : raw_worker(z, target, value)));
    }
    size_t ok = 0;
    for (auto& h : running) {
      auto n = h.wait();
      if (n) ok += *n;
    }
    return ok;
  }

 private:
  static rt::Task<base::Result<zura::ServeHandle, zura::ServeError>> serve_task(NodePtr n, std::string name,
                                                                                std::shared_ptr<zura::RpcHandler> h) {
    co_return zura::ZuraNode::serve_rpc_unary_impl(n, std::move(name), std::move(h),
                                                   zura::AdmissionForm::public_form());
  }
  static rt::Task<size_t> typed_worker(Zura z, uint64_t target, Vec value) {
    size_t ok = 0;
    for (size_t i = 0; i < kCallsPerWorker; ++i) {
      auto call = z.call_typed<Vec>(target, kTyped, value, zura::CallOptions{}, Codec::Compact);
      auto r = co_await std::move(call);
      if (r && r->size() == value.size()) ++ok;
    }
    co_return ok;
  }
  // The same bytes the typed call puts on the wire, echoed raw.
  static rt::Task<size_t> raw_worker(Zura z, uint64_t target, Vec value) {
    auto encoded = codec::encode(Codec::Compact, value);
    const std::string body(encoded->begin(), encoded->end());
    size_t ok = 0;
    for (size_t i = 0; i < kCallsPerWorker; ++i) {
      auto call = z.call(target, kRaw, base::Bytes::copy_from(body), zura::CallOptions{});
      auto r = co_await std::move(call);
      if (r && r->body.size() == body.size()) ++ok;
    }
    co_return ok;
  }

  std::string error_;
  bench::Mesh mesh_;
  std::vector<zura::ServeHandle> handles_;
  bool ok_ = false;
};

void BM_CallTypedVsRawCall(benchmark::State& state) {
  CallBench b;
  if (!b.ok()) {
    state.SkipWithError(b.error().c_str());
    return;
  }
  const size_t workers = static_cast<size_t>(state.range(0));
  const Vec value(static_cast<size_t>(state.range(1)), 0xA5);
  bench::Versus v(state, "floor", 1, bench::Clock::Wall);
  size_t ours = 0, floor = 0;
  for (auto _ : state) {
    v.ours([&] { ours += b.round(true, workers, value); });
    v.other([&] { floor += b.round(false, workers, value); });
  }
  if (ours == 0 || floor == 0) state.SkipWithError("calls failed");
  v.report_totals(static_cast<double>(ours), static_cast<double>(floor));
}
BENCHMARK(BM_CallTypedVsRawCall)->Args({1, 64})->Args({16, 64})->UseManualTime()->Unit(benchmark::kMicrosecond);

// root -> device -> gateway: two signatures.
void BM_DelegationVerifyVsEd25519(benchmark::State& state) {
  base::crypto_init();
  const Identity root = Identity::from_keypair(zura::EntityKeypair::generate());
  const auto device = zura::EntityKeypair::generate();
  const auto gateway = zura::EntityKeypair::generate();
  const auto first = *DelegationChain::derive_device(root, device.entity_id(), 3600, 4);
  const auto link = *zura::PermissionToken::delegate_with_generation(first.tokens()[0], device, 0, gateway.entity_id(),
                                                                    zura::kScopeSubscribe | zura::kScopeDelegate);
  Vec bytes = {2};
  for (const auto& t : {first.tokens()[0], link}) {
    const auto b = t.to_bytes();
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  const DelegationChain chain = *DelegationChain::from_bytes(bytes);
  const zura::RevocationRegistry floors;
  bench::Versus v(state, "floor", 64);
  for (auto _ : state) {
    v.ours([&] {
      auto r = DelegationChain::verify(chain, gateway.entity_id(), root.entity_id(), floors, 0);
      if (!r) state.SkipWithError("chain did not verify");
      benchmark::DoNotOptimize(r);
    });
    v.other([&] {
      for (const auto& t : chain.tokens()) {
        const auto payload = t.signed_payload();
        auto ok = base::ed25519_verify(t.issuer().bytes(), payload, t.signature());
        benchmark::DoNotOptimize(ok);
      }
    });
  }
  v.report(1);
}
BENCHMARK(BM_DelegationVerifyVsEd25519)->UseManualTime();

}  // namespace
}  // namespace zav::sdk
