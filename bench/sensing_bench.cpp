// Sensing: checking and admitting one readiness attestation, beside its
// floor (a bare libsodium Ed25519 verify plus one BLAKE3 derive-key of the
// same transcript bytes), and the relay's plan for one beat to 1024
// downstreams.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <vector>

#include "base/blake3.h"
#include "base/crypto_init.h"
#include "versus.h"
#include "zura/identity/entity_keypair.h"
#include "zura/sensing/attestation.h"
#include "zura/sensing/incarnation_gate.h"
#include "zura/sensing/relay.h"

namespace zav::zura::sensing {
namespace {

constexpr size_t kBeats = 1024;

UnsignedAttestation beat(const EntityKeypair& kp, uint64_t sequence) {
  UnsignedAttestation a;
  a.interest.fill(0x42);
  a.origin = kp.node_id();
  a.incarnation = 1;
  a.capability = "gpu.inference";
  a.generation = 1;
  a.status = 0;
  a.reason = StatusReason::of(0);
  a.aux_duration = Duration::from_secs(5);
  a.sequence = sequence;
  a.interval = Duration::from_secs(1);
  a.scope.fill(0x11);
  return a;
}

// The transcript's bytes as the floor hashes them: the same fixed layout.
std::vector<uint8_t> transcript_bytes(const UnsignedAttestation& a) {
  std::vector<uint8_t> in(a.interest.begin(), a.interest.end());
  auto le = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) in.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  le(a.origin, 8);
  le(a.incarnation, 8);
  le(a.capability.size(), 8);
  in.insert(in.end(), a.capability.begin(), a.capability.end());
  le(a.generation, 8);
  in.push_back(a.status);
  in.push_back(a.reason.index);
  le(0, 2);
  in.push_back(1);
  append_duration_nanos(in, *a.aux_duration);
  le(a.sequence, 8);
  append_duration_nanos(in, a.interval);
  in.insert(in.end(), a.scope.begin(), a.scope.end());
  return in;
}

void BM_AttestationVerifyAndAdmit(benchmark::State& state) {
  base::crypto_init();
  const auto kp = EntityKeypair::generate();
  const auto key = kp.entity_id().bytes();
  std::vector<ReadinessAttestation> beats;
  std::vector<std::vector<uint8_t>> transcripts;
  for (uint64_t s = 0; s < kBeats; ++s) {
    beats.push_back(*sign_attestation(kp, beat(kp, s)));
    transcripts.push_back(transcript_bytes(beats.back().body));
  }
  if (base::blake3_derive_key(kAttestationContext, transcripts[0]) != beats[0].transcript_digest()) {
    state.SkipWithError("floor hashes other bytes");
    return;
  }
  auto gate = std::make_unique<IncarnationSeqGate>();
  size_t next = 0;
  size_t floor_next = 0;
  bench::Versus v(state, "floor", 8);
  for (auto _ : state) {
    if (next + 8 > kBeats) {
      state.PauseTiming();
      gate = std::make_unique<IncarnationSeqGate>();
      next = 0;
      state.ResumeTiming();
    }
    v.ours([&] {
      const auto& a = beats[next++];
      if (!verify_attestation(a, key)) state.SkipWithError("attestation refused");
      const auto digest = a.transcript_digest();
      if (gate->admit(a.body.origin, a.body.interest, a.body.incarnation, a.body.sequence, digest) !=
          GateVerdict::Admitted)
        state.SkipWithError("gate refused");
    });
    v.other([&] {
      const size_t i = floor_next++ % kBeats;
      const auto digest = base::blake3_derive_key(kAttestationContext, transcripts[i]);
      const int r = crypto_sign_verify_detached(beats[i].signature.data(), digest.data(), digest.size(), key.data());
      benchmark::DoNotOptimize(r);
    });
  }
  v.report(1);
}
BENCHMARK(BM_AttestationVerifyAndAdmit)->UseManualTime();

// One admitted beat planned out to every downstream of its branch: each is
// due (its interval passed), so every one gets a delivery.
void BM_RelayPlanOneBeat(benchmark::State& state) {
  const size_t downstreams = static_cast<size_t>(state.range(0));
  SensingRelay relay(16, 3);
  const ProviderInterestKey key{"gpu.inference", Digest256{}, 9};
  const base::MonoTime t0 = base::MonoTime{} + std::chrono::seconds(1000);
  for (size_t d = 0; d < downstreams; ++d) {
    auto r = relay.register_downstream(key, DownstreamId::peer(d + 1), Duration::from_secs(1),
                                       Duration::from_secs(1'000'000'000), AudienceScopeCommitment{}, t0);
    if (!r) {
      state.SkipWithError("registration refused");
      return;
    }
  }
  AttestationView view;
  view.capability = key.capability;
  view.interest = key.interest;
  view.origin = key.provider;
  view.interval = Duration::from_secs(1);
  view.incarnation = 1;
  uint64_t sequence = 0;
  size_t delivered = 0;
  for (auto _ : state) {
    view.sequence = ++sequence;
    view.transcript[0] = static_cast<uint8_t>(sequence);
    const auto now = t0 + std::chrono::seconds(sequence);
    auto out = relay.on_attestation(now, view, true);
    delivered += out.size();
    benchmark::DoNotOptimize(out);
  }
  if (delivered != state.iterations() * downstreams) state.SkipWithError("not every downstream was due");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["beats/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Seconds per downstream, printed with its SI prefix (n for ns).
  state.counters["per_downstream"] = benchmark::Counter(static_cast<double>(state.iterations() * downstreams),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RelayPlanOneBeat)->Arg(1024);

}  // namespace
}  // namespace zav::zura::sensing
