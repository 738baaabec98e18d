// Capability vocabulary: planned predicate evaluation beside a hand-written
// check of the same condition over the same candidate, and announcement
// verification beside the raw Ed25519 verify of its payload.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/ed25519.h"
#include "zura/capability/announcement.h"
#include "zura/capability/predicate.h"
#include "zura/capability/predicate_context.h"
#include "zura/capability/predicate_wire.h"
#include "zura/capability/value_parse.h"
#include "versus.h"

namespace zav::zura {
namespace {

using P = Predicate;
constexpr auto H = TaxonomyAxis::Hardware;
constexpr auto S = TaxonomyAxis::Software;
constexpr auto D = TaxonomyAxis::Devices;

// 32 nodes; true for the candidate below, with every And operand evaluated.
P condition() {
  return P::all({
      P::MetadataExists{"zone"},
      P::MetadataEquals{"zone", "eu-west"},
      P::negate(P::MetadataExists{"busy"}),
      P::Exists{{H, "gpu"}},
      P::Equals{{H, "gpu.vendor"}, "nvidia"},
      P::NumericAtLeast{{H, "gpu.vram_gb"}, 24.0},
      P::NumericInRange{{H, "memory_gb"}, 64.0, 1024.0},
      P::NumericAtMost{{H, "limits.max_batch_size"}, 64.0},
      P::SemverCompatible{{S, "cuda_version"}, "12.1"},
      P::SemverAtLeast{{S, "os_version"}, "22.04"},
      P::any({P::StringPrefix{{S, "model.0.id"}, "meta-"}, P::StringMatches{{S, "model.0.id"}, "mistral"},
              P::Equals{{S, "model.0.family"}, "llama"}}),
      P::any({P::all({P::Exists{{S, "framework.torch"}}, P::SemverAtLeast{{S, "framework.torch"}, "2.1"}}),
              P::all({P::Exists{{S, "framework.jax"}}, P::SemverAtLeast{{S, "framework.jax"}, "0.4"}})}),
      P::negate(P::Equals{{S, "os"}, "windows"}),
      P::MetadataNumericAtLeast{"reputation", 0.5},
      P::MetadataMatches{"labels", "gpu"},
      P::any({P::Exists{{D, "camera"}}, P::negate(P::Exists{{D, "mic"}}), P::Exists{{TaxonomyAxis::Brimholt, "x"}}}),
  });
}

struct Candidate {
  std::vector<Tag> tags;
  Metadata metadata;
};

Candidate candidate() {
  Candidate c;
  for (std::string_view t :
       {"hardware.cpu_cores=32", "hardware.memory_gb=256", "hardware.gpu", "hardware.gpu.vendor=nvidia",
        "hardware.gpu.model=H100", "hardware.gpu.vram_gb=80", "hardware.limits.max_batch_size=32",
        "hardware.storage_gb=4000", "software.os=linux", "software.os_version=22.04", "software.cuda_version=12.4",
        "software.runtime.python=3.11", "software.framework.torch=2.3.0", "software.model.0.id=meta-llama-3-70b",
        "software.model.0.family=llama", "software.model.0.context_length=8192", "software.model.0.loaded=true",
        "devices.camera", "scope:region:eu", "gpu"})
    c.tags.push_back(*Tag::parse(t));
  c.metadata = {{"zone", "eu-west"}, {"reputation", "0.93"}, {"labels", "gpu,fast"}, {"owner", "ops"}};
  return c;
}

// The same condition written out by hand: the floor a caller would reach for.
const std::string* value_of(const Candidate& c, TaxonomyAxis axis, std::string_view key) {
  for (const Tag& t : c.tags) {
    if (t.has_value() && t.axis() == axis && t.key() == key) return &t.value();
  }
  return nullptr;
}
bool has(const Candidate& c, TaxonomyAxis axis, std::string_view key) {
  for (const Tag& t : c.tags) {
    if (t.addresses(axis, key)) return true;
  }
  return false;
}
bool number(const Candidate& c, TaxonomyAxis axis, std::string_view key, double lo, double hi) {
  const std::string* v = value_of(c, axis, key);
  if (!v) return false;
  auto x = parse_capability_float(*v);
  return x && lo <= *x && *x <= hi;
}
bool semver_at_least(const Candidate& c, TaxonomyAxis axis, std::string_view key, SemverTriple want) {
  const std::string* v = value_of(c, axis, key);
  auto got = v ? parse_semver(*v) : std::nullopt;
  return got && *got >= want;
}
const std::string* meta(const Candidate& c, std::string_view k) {
  auto it = c.metadata.find(k);
  return it == c.metadata.end() ? nullptr : &it->second;
}

bool hand_written(const Candidate& c) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::string* zone = meta(c, "zone");
  if (!zone || *zone != "eu-west" || meta(c, "busy")) return false;
  if (!has(c, H, "gpu")) return false;
  const std::string* vendor = value_of(c, H, "gpu.vendor");
  if (!vendor || *vendor != "nvidia") return false;
  if (!number(c, H, "gpu.vram_gb", 24, inf) || !number(c, H, "memory_gb", 64, 1024) ||
      !number(c, H, "limits.max_batch_size", -inf, 64))
    return false;
  const std::string* cuda = value_of(c, S, "cuda_version");
  auto cv = cuda ? parse_semver(*cuda) : std::nullopt;
  if (!cv || cv->major != 12 || std::pair(cv->minor, cv->patch) < std::pair(uint64_t{1}, uint64_t{0})) return false;
  if (!semver_at_least(c, S, "os_version", {22, 4, 0})) return false;
  const std::string* model = value_of(c, S, "model.0.id");
  const std::string* family = value_of(c, S, "model.0.family");
  if (!((model && (model->starts_with("meta-") || model->find("mistral") != std::string::npos)) ||
        (family && *family == "llama")))
    return false;
  if (!((has(c, S, "framework.torch") && semver_at_least(c, S, "framework.torch", {2, 1, 0})) ||
        (has(c, S, "framework.jax") && semver_at_least(c, S, "framework.jax", {0, 4, 0}))))
    return false;
  const std::string* os = value_of(c, S, "os");
  if (os && *os == "windows") return false;
  const std::string* rep = meta(c, "reputation");
  auto r = rep ? parse_capability_float(*rep) : std::nullopt;
  if (!r || !(*r >= 0.5)) return false;
  const std::string* labels = meta(c, "labels");
  if (!labels || labels->find("gpu") == std::string::npos) return false;
  return has(c, D, "camera") || !has(c, D, "mic") || has(c, TaxonomyAxis::Brimholt, "x");
}

void BM_Predicate_Planned32(benchmark::State& state) {
  const P p = condition();
  if (p.to_wire().nodes.size() != 32) state.SkipWithError("the tree is not 32 nodes");
  const Candidate c = candidate();
  PredicateContext ctx(c.tags, c.metadata);
  if (!p.evaluate(ctx)) state.SkipWithError("the condition must hold");
  for (auto _ : state) benchmark::DoNotOptimize(p.evaluate(ctx));
  state.SetItemsProcessed(state.iterations());
}
void BM_Predicate_HandWritten32(benchmark::State& state) {
  const Candidate c = candidate();
  if (!hand_written(c)) state.SkipWithError("the condition must hold");
  for (auto _ : state) {
    benchmark::DoNotOptimize(&c);
    benchmark::DoNotOptimize(hand_written(c));
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_Predicate_Unplanned32(benchmark::State& state) {
  const P p = condition();
  const Candidate c = candidate();
  PredicateContext ctx(c.tags, c.metadata);
  for (auto _ : state) benchmark::DoNotOptimize(p.evaluate_unplanned(ctx));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Predicate_Planned32);
BENCHMARK(BM_Predicate_Unplanned32);
BENCHMARK(BM_Predicate_HandWritten32);

// The same three in one run: planned beside unplanned (the plan must pay
// for itself), and each beside the hand-written check.
enum class Eval { Planned, Unplanned, HandWritten };
template <Eval Ours, Eval Other>
void BM_Predicate_Versus32(benchmark::State& state) {
  const P p = condition();
  const Candidate c = candidate();
  PredicateContext ctx(c.tags, c.metadata);
  auto run = [&](Eval e) {
    benchmark::DoNotOptimize(&c);
    switch (e) {
      case Eval::Planned: return p.evaluate(ctx);
      case Eval::Unplanned: return p.evaluate_unplanned(ctx);
      case Eval::HandWritten: return hand_written(c);
    }
    return false;
  };
  if (!run(Ours) || !run(Other)) state.SkipWithError("the condition must hold");
  bench::Versus v(state, Other == Eval::HandWritten ? "hand" : "unplanned", 64);
  for (auto _ : state) {
    v.ours([&] { benchmark::DoNotOptimize(run(Ours)); });
    v.other([&] { benchmark::DoNotOptimize(run(Other)); });
  }
  v.report(1);
}
BENCHMARK(BM_Predicate_Versus32<Eval::Planned, Eval::Unplanned>)
    ->Name("BM_Predicate32/planned_vs_unplanned")
    ->UseManualTime();
BENCHMARK(BM_Predicate_Versus32<Eval::Planned, Eval::HandWritten>)
    ->Name("BM_Predicate32/planned_vs_hand")
    ->UseManualTime();
BENCHMARK(BM_Predicate_Versus32<Eval::Unplanned, Eval::HandWritten>)
    ->Name("BM_Predicate32/unplanned_vs_hand")
    ->UseManualTime();

CapabilityAnnouncement signed_announcement(const EntityKeypair& kp) {
  CapabilityAnnouncement a;
  a.node_id = kp.node_id();
  a.entity_id = kp.entity_id();
  a.version = 3;
  a.timestamp_ns = 1700000000000000000ULL;
  a.ttl_secs = 60;
  const Candidate c = candidate();
  for (const Tag& t : c.tags) a.capabilities.tags.insert(t);
  a.capabilities.metadata = c.metadata;
  a.reflex_addr = base::SocketAddr::v4({203, 0, 113, 7}, 4433);
  a.allowed_nodes = {1, 2, 3};
  (void)a.sign(kp);
  return a;
}

EntityKeypair bench_key() {
  std::array<uint8_t, 32> seed{};
  seed[0] = 9;
  return EntityKeypair::from_bytes(seed);
}

void BM_Announcement_Verify(benchmark::State& state) {
  const CapabilityAnnouncement a = signed_announcement(bench_key());
  if (a.verify() != AnnouncementVerification::Valid) state.SkipWithError("fixture does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(a.verify());
  state.SetItemsProcessed(state.iterations());
}
void BM_Announcement_RawEd25519Verify(benchmark::State& state) {
  const CapabilityAnnouncement a = signed_announcement(bench_key());
  const std::vector<uint8_t> payload = a.signed_payload();
  for (auto _ : state)
    benchmark::DoNotOptimize(base::ed25519_verify(a.entity_id.bytes(), payload, *a.signature));
  state.SetItemsProcessed(state.iterations());
}
void BM_Announcement_SignedPayload(benchmark::State& state) {
  const CapabilityAnnouncement a = signed_announcement(bench_key());
  for (auto _ : state) benchmark::DoNotOptimize(a.signed_payload());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Announcement_Verify);
BENCHMARK(BM_Announcement_RawEd25519Verify);
BENCHMARK(BM_Announcement_SignedPayload);

}  // namespace
}  // namespace zav::zura
