// Org admission of a valid proof (Granted service, capability grant
// presented) against the floor of what it must do anyway: the four strict
// Ed25519 verifications (certificate, dispatcher grant, capability grant,
// call binding) and the BLAKE3 work (three document hashes, the transcript
// derivation, the replay key), called bare through libsodium and BLAKE3.
#include <sodium.h>

#include <vector>

#include "base/blake3.h"
#include "base/ed25519.h"
#include "versus.h"
#include "zura/identity/entity_keypair.h"
#include "zura/org/admission.h"

namespace zav::bench {
namespace {

using namespace zura::org;

constexpr uint64_t kNb = 1'700'000'000;
constexpr size_t kProofs = 4096;

std::array<uint8_t, 32> filled(uint8_t b) {
  std::array<uint8_t, 32> s;
  s.fill(b);
  return s;
}

struct Setup {
  base::Ed25519Keypair org_a = base::Ed25519Keypair::from_seed(filled(1));
  base::Ed25519Keypair org_b = base::Ed25519Keypair::from_seed(filled(3));
  zura::EntityKeypair member = zura::EntityKeypair::from_bytes(filled(2));
  zura::EntityKeypair provider = zura::EntityKeypair::from_bytes(filled(4));
  CapabilityAuthorityId capability = CapabilityAuthorityId::for_tag("zrpc:echo");
  AdmissionContext ctx;
  std::vector<std::vector<uint8_t>> wires;
  std::vector<OrgCallProof> proofs;
  OrgRevocationState floors;

  Setup() {
    OrgMembershipCert cert;
    cert.org_id = OrgId{org_a.public_key()};
    cert.member = member.entity_id();
    cert.not_before = kNb;
    cert.not_after = kNb + 86400;
    cert.member_generation = 1;
    cert.signature = org_a.sign(cert.signing_input());
    OrgDispatcherGrant disp;
    disp.org_id = cert.org_id;
    disp.dispatcher = member.entity_id();
    disp.scope = DispatcherScopeCapability{capability};
    disp.not_before = kNb;
    disp.not_after = kNb + 3600;
    disp.signature = org_a.sign(disp.signing_input());
    OrgCapabilityGrant grant;
    grant.grant_id = filled(0x11);
    grant.issuer_org = OrgId{org_b.public_key()};
    grant.grantee_org = cert.org_id;
    grant.capability = capability;
    grant.rights = kRightInvoke;
    grant.target = GrantTargetNode{provider.entity_id()};
    grant.not_before = kNb;
    grant.not_after = kNb + 86400;
    grant.signature = org_b.sign(grant.signing_input());

    ctx.provider_org = grant.issuer_org;
    ctx.capability = capability;
    ctx.request_digest = filled(0x44);
    ctx.caller = member.entity_id();
    ctx.provider = provider.entity_id();
    ctx.revocation = &floors;
    ctx.mode = static_cast<uint8_t>(AdmissionMode::Granted);
    for (size_t i = 0; i < kProofs; ++i) {
      OrgCallProof p{cert, disp, grant, (kNb + 60) * 1'000'000'000ull, {}};
      p.signature =
          p.binding_for_verify(ctx.provider_org, ctx.provider, i, capability, ctx.request_digest).sign(member);
      wires.push_back(p.encode());
      proofs.push_back(std::move(p));
    }
  }
};

void BM_OrgAdmission_ValidProof(benchmark::State& state) {
  (void)sodium_init();
  Setup s;
  ClockSample clock;
  clock.wall_ns = (kNb + 30) * 1'000'000'000ull;
  auto guard = std::move(*AdmissionReplayGuard::create({}));
  const std::function<bool()> current = [] { return true; };
  const std::function<bool(const OrgCallProof&)> policy = [](const OrgCallProof&) { return true; };
  Versus v(state, "floor", 1);
  size_t i = 0;
  bool ok = true;
  for (auto _ : state) {
    if (i == kProofs) {
      state.PauseTiming();
      guard = std::move(*AdmissionReplayGuard::create({}));
      i = 0;
      state.ResumeTiming();
    }
    const OrgCallProof& p = s.proofs[i];
    v.ours([&] {
      AdmissionContext ctx = s.ctx;
      ctx.call_id = i;
      const std::span<const uint8_t> header(s.wires[i]);
      auto r = verify_org_admission(ctx, {&header, 1}, *guard, clock, current, policy);
      ok = ok && std::holds_alternative<AdmittedCaller>(r);
    });
    v.other([&] {
      const auto cert = p.membership.to_bytes();
      const auto disp = p.dispatcher_grant.to_bytes();
      const auto grant = p.capability_grant->to_bytes();
      int bad = 0;
      bad |= crypto_sign_verify_detached(p.membership.signature.data(), p.membership.signing_input().data(),
                                         OrgMembershipCert::kSigningInputSize, p.membership.org_id.bytes.data());
      bad |= crypto_sign_verify_detached(p.dispatcher_grant.signature.data(),
                                         p.dispatcher_grant.signing_input().data(),
                                         OrgDispatcherGrant::kSigningInputSize, p.dispatcher_grant.org_id.bytes.data());
      bad |= crypto_sign_verify_detached(p.capability_grant->signature.data(),
                                         p.capability_grant->signing_input().data(),
                                         OrgCapabilityGrant::kSigningInputSize,
                                         p.capability_grant->issuer_org.bytes.data());
      CallBinding b;
      b.acting_org = p.dispatcher_grant.org_id;
      b.entity = p.membership.member;
      b.provider_org = s.ctx.provider_org;
      b.provider = s.ctx.provider;
      b.capability = s.capability;
      b.membership_hash = base::blake3_hash(cert);
      b.dispatcher_grant_hash = base::blake3_hash(disp);
      b.capability_grant_hash = base::blake3_hash(grant);
      b.request_digest = s.ctx.request_digest;
      b.call_id = i;
      b.deadline_ns = p.deadline_ns;
      const auto h = b.transcript_hash();
      bad |= crypto_sign_verify_detached(p.signature.data(), h.data(), h.size(), b.entity.bytes().data());
      auto key = base::blake3_hash(p.signature);
      benchmark::DoNotOptimize(key);
      ok = ok && bad == 0;
    });
    ++i;
  }
  if (!ok) state.SkipWithError("a proof was not admitted or did not verify");
  v.report(1);
}
BENCHMARK(BM_OrgAdmission_ValidProof)->UseManualTime();

}  // namespace
}  // namespace zav::bench
