// Permission chains and the channel guard. Chain verification is measured
// beside the raw Ed25519 verification of the same signatures, its floor;
// the guard's hits and misses against the same small set of admissions.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <vector>

#include "base/crypto_init.h"
#include "zura/channel/auth_guard.h"
#include "zura/identity/entity_keypair.h"
#include "zura/identity/permission_token.h"
#include "zura/identity/revocation_registry.h"
#include "zura/identity/token_chain.h"

namespace zav::zura {
namespace {

constexpr uint64_t kChannel = 0xC0FFEE;

struct Chain {
  std::vector<EntityId> roots;
  EntityId presenter;
  TokenChain chain;
};

// root -> k1 -> ... -> kn, every link subscribe + delegate.
Chain make_chain(size_t n) {
  std::vector<EntityKeypair> keys;
  for (size_t i = 0; i <= n; ++i) keys.push_back(EntityKeypair::generate());
  std::vector<uint8_t> bytes{static_cast<uint8_t>(n)};
  auto t = *PermissionToken::try_issue_with_generation(keys[0], 0, keys[1].entity_id(),
                                                       kScopeSubscribe | kScopeDelegate, kChannel,
                                                       3600, 8);
  for (size_t i = 1;; ++i) {
    const auto b = t.to_bytes();
    bytes.insert(bytes.end(), b.begin(), b.end());
    if (i == n) break;
    t = *PermissionToken::delegate_with_generation(t, keys[i], 0, keys[i + 1].entity_id(),
                                                   0xFFFFFFFF);
  }
  return {{keys[0].entity_id()}, keys[n].entity_id(), *TokenChain::from_bytes(bytes)};
}

void BM_ChainVerify(benchmark::State& state) {
  const auto c = make_chain(static_cast<size_t>(state.range(0)));
  const RevocationRegistry floors;
  for (auto _ : state) {
    auto r = c.chain.verify_inner(kScopeSubscribe, kChannel, c.presenter, c.roots, floors, 0, true);
    if (!r) state.SkipWithError("chain did not verify");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The re-check the publish path makes once a chain has verified.
void BM_ChainRecheck(benchmark::State& state) {
  const auto c = make_chain(static_cast<size_t>(state.range(0)));
  const RevocationRegistry floors;
  for (auto _ : state) {
    auto r = c.chain.verify_inner(kScopeSubscribe, kChannel, c.presenter, c.roots, floors, 0, false);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The floor: the library's strict verify of the same n signatures.
void BM_RawEd25519Verify(benchmark::State& state) {
  base::crypto_init();
  const auto c = make_chain(static_cast<size_t>(state.range(0)));
  std::vector<std::array<uint8_t, token_wire::kSignedPayloadSize>> payloads;
  for (const auto& t : c.chain.tokens()) payloads.push_back(t.signed_payload());
  const auto tokens = c.chain.tokens();
  for (auto _ : state) {
    int bad = 0;
    for (size_t i = 0; i < tokens.size(); ++i)
      bad |= crypto_sign_verify_detached(tokens[i].signature().data(), payloads[i].data(),
                                         payloads[i].size(), tokens[i].issuer().bytes().data());
    if (bad != 0) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(bad);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_ChainVerify)->Arg(1)->Arg(8);
BENCHMARK(BM_RawEd25519Verify)->Arg(1)->Arg(8);
BENCHMARK(BM_ChainRecheck)->Arg(1)->Arg(8);

// 64 peers on 4 channels admitted; lookups cycle over 256 pairs.
struct Guard {
  AuthGuard guard;
  std::vector<ChannelId> channels;
  Guard() {
    for (const char* n : {"chat", "jobs", "logs/app", "svc.requests"})
      channels.emplace_back(*ChannelName::create(n));
    for (uint64_t peer = 0; peer < 64; ++peer)
      for (const auto& c : channels) guard.allow_channel(peer, c.name());
  }
};

void BM_AuthGuardHit(benchmark::State& state) {
  Guard g;
  uint64_t i = 0;
  for (auto _ : state) {
    const bool ok = g.guard.is_authorized(i % 64, g.channels[(i / 64) % 4]);
    if (!ok) state.SkipWithError("admitted pair refused");
    benchmark::DoNotOptimize(ok);
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_AuthGuardMiss(benchmark::State& state) {
  Guard g;
  uint64_t i = 0;
  for (auto _ : state) {
    // Peers that were never admitted: the filter answers nearly all.
    benchmark::DoNotOptimize(g.guard.is_authorized(1000 + i % 4096, g.channels[i % 4]));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_AuthGuardHit);
BENCHMARK(BM_AuthGuardMiss);

}  // namespace
}  // namespace zav::zura
