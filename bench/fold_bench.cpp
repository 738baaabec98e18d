// The capability fold's apply and candidate resolution over 10,000
// memberships, each beside its floor in the same run: a plain hash-map
// insert of the same keys and payloads, and a plain hash-map lookup (and,
// for two tags, the same intersection) over the same posting sets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "rt/runtime.h"
#include "zura/fold/capability_fold.h"

namespace zav::zura {
namespace {

constexpr size_t kMembers = 10'000;

CapabilityMembership member(size_t i) {
  CapabilityMembership m;
  m.member_id = i % 4;
  m.tags = {"hardware.gpu", "software.model.0.id=m" + std::to_string(i % 50), "tier=" + std::to_string(i % 10),
            "zrpc:svc" + std::to_string(i % 100)};
  if (i % 3 == 0) m.region = "eu";
  return m;
}

std::vector<CapabilityEnvelope> envelopes() {
  std::vector<CapabilityEnvelope> out;
  for (size_t i = 0; i < kMembers; ++i) {
    CapabilityEnvelope e;
    e.kind = 1;
    e.node_id = 1 + i / 4;
    e.generation = 1;
    e.payload = member(i);
    out.push_back(std::move(e));
  }
  return out;
}

std::shared_ptr<rt::Runtime> bench_runtime() {
  static auto rt = rt::Runtime::create({.name = "fold-bench", .threads = 1});
  return rt;
}

// Fresh inserts: a new fold every pass over the 10,000 keys.
void BM_FoldApplyInsert(benchmark::State& state) {
  const auto envs = envelopes();
  auto fold = CapabilityFold::create(bench_runtime(), base::Duration::from_secs(3600));
  size_t i = 0;
  for (auto _ : state) {
    if (i == kMembers) {
      state.PauseTiming();
      fold = CapabilityFold::create(bench_runtime(), base::Duration::from_secs(3600));
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(fold->apply(envs[i++]));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FoldApplyInsert);

// Refreshes: a higher generation with the same indexed content.
void BM_FoldApplyRefresh(benchmark::State& state) {
  auto envs = envelopes();
  auto fold = CapabilityFold::create(bench_runtime(), base::Duration::from_secs(3600));
  for (const auto& e : envs) (void)fold->apply(e);
  size_t i = 0;
  for (auto _ : state) {
    auto& e = envs[i];
    ++e.generation;
    benchmark::DoNotOptimize(fold->apply(e));
    i = (i + 1) % kMembers;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FoldApplyRefresh);

void BM_FloorMapInsert(benchmark::State& state) {
  const auto envs = envelopes();
  absl::flat_hash_map<CapabilityKey, CapabilityMembership> map;
  size_t i = 0;
  for (auto _ : state) {
    if (i == kMembers) {
      state.PauseTiming();
      map = {};
      i = 0;
      state.ResumeTiming();
    }
    const auto& e = envs[i++];
    CapabilityEnvelope copy = e;
    map.insert_or_assign(CapabilityKey{copy.payload.member_id, copy.node_id}, std::move(copy.payload));
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FloorMapInsert);

struct Loaded {
  std::shared_ptr<CapabilityFold> fold = CapabilityFold::create(bench_runtime(), base::Duration::from_secs(3600));
  absl::flat_hash_map<std::string, PostingSet> plain;
  Loaded() {
    for (const auto& e : envelopes()) {
      for (const auto& t : e.payload.tags) plain[t].insert({e.payload.member_id, e.node_id});
      (void)fold->apply(e);
    }
  }
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

void BM_ResolveOneTag(benchmark::State& state) {
  auto& l = loaded();
  fold::CapabilityFilter f;
  f.tags_all = {"tier=3"};
  for (auto _ : state) {
    auto r = l.fold->read_both();
    auto c = resolve_candidate_keys(r.state().entries, r.index(), f);
    benchmark::DoNotOptimize(c.keys().size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ResolveOneTag);

void BM_FloorLookupOneTag(benchmark::State& state) {
  auto& l = loaded();
  const std::string tag = "tier=3";
  for (auto _ : state) {
    auto it = l.plain.find(tag);
    benchmark::DoNotOptimize(it->second.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FloorLookupOneTag);

void BM_ResolveTwoTagsAndModel(benchmark::State& state) {
  auto& l = loaded();
  fold::CapabilityFilter f;
  f.tags_all = {"tier=3", "zrpc:svc13"};
  f.tag_groups_all = {{"model:m13"}};
  for (auto _ : state) {
    auto r = l.fold->read_both();
    auto c = resolve_candidate_keys(r.state().entries, r.index(), f);
    benchmark::DoNotOptimize(c.keys().size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ResolveTwoTagsAndModel);

// The same work by hand on plain maps: three lookups, copy the smallest
// set, keep what both others hold.
void BM_FloorLookupTwoTagsAndModel(benchmark::State& state) {
  auto& l = loaded();
  const std::string a = "zrpc:svc13", b = "tier=3", m = "software.model.0.id=m13";
  for (auto _ : state) {
    const auto& small = l.plain.find(a)->second;
    const auto& big = l.plain.find(b)->second;
    const auto& model = l.plain.find(m)->second;
    PostingSet out = small;
    absl::erase_if(out, [&](const CapabilityKey& k) { return !big.contains(k) || !model.contains(k); });
    benchmark::DoNotOptimize(out.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FloorLookupTwoTagsAndModel);

}  // namespace
}  // namespace zav::zura
