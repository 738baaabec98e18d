#include "zura/org/call_proof.h"

#include <cstring>
#include <limits>

#include "base/blake3.h"
#include "base/compact_reader.h"
#include "base/compact_writer.h"

namespace zav::zura::org {

namespace {

template <size_t N>
std::optional<std::span<const uint8_t>> read_exact(base::compact::Reader& r) {
  auto b = r.bytes();
  if (!b || b->size() != N) return std::nullopt;
  return *b;
}

void put32(uint8_t*& p, std::span<const uint8_t, 32> b) {
  std::memcpy(p, b.data(), 32);
  p += 32;
}

}  // namespace

std::array<uint8_t, CallBinding::kTranscriptSize> CallBinding::transcript() const {
  std::array<uint8_t, kTranscriptSize> t{};
  uint8_t* p = t.data();
  put32(p, acting_org.bytes);
  put32(p, entity.bytes());
  put32(p, provider_org.bytes);
  put32(p, provider.bytes());
  detail::put_u64le(p, call_id);
  p += 8;
  put32(p, capability.bytes);
  detail::put_u64le(p, deadline_ns);
  p += 8;
  put32(p, membership_hash);
  put32(p, dispatcher_grant_hash);
  put32(p, capability_grant_hash);
  put32(p, request_digest);
  return t;
}

Bytes32 CallBinding::transcript_hash() const { return base::blake3_derive_key(kCallBindingTag, transcript()); }

Signature64 CallBinding::sign(const EntityKeypair& keypair) const { return keypair.sign(transcript_hash()); }

base::Result<void, OrgError> CallBinding::verify(std::span<const uint8_t, 64> signature) const {
  const Bytes32 h = transcript_hash();
  if (base::ed25519_verify(entity.bytes(), h, signature) != base::VerifyOutcome::Valid)
    return base::fail(OrgError::InvalidSignature);
  return {};
}

std::vector<uint8_t> OrgCallProof::encode() const {
  std::vector<uint8_t> out;
  out.reserve(capability_grant ? 741 : 421);
  base::compact::Writer w(out);
  w.bytes(membership.to_bytes());
  w.bytes(dispatcher_grant.to_bytes());
  w.u8(capability_grant ? 1 : 0);
  if (capability_grant) w.bytes(capability_grant->to_bytes());
  w.u64(deadline_ns);
  w.bytes(signature);
  return out;
}

std::optional<OrgCallProof> OrgCallProof::decode(std::span<const uint8_t> bytes) {
  base::compact::Reader r(bytes);
  OrgCallProof p;
  auto cert = read_exact<OrgMembershipCert::kSize>(r);
  if (!cert) return std::nullopt;
  p.membership = *OrgMembershipCert::from_bytes(*cert);
  auto disp = read_exact<OrgDispatcherGrant::kSize>(r);
  if (!disp) return std::nullopt;
  auto dg = OrgDispatcherGrant::from_bytes(*disp);
  if (!dg) return std::nullopt;
  p.dispatcher_grant = std::move(*dg);
  auto flag = r.u8();
  if (!flag || *flag > 1) return std::nullopt;
  if (*flag == 1) {
    auto raw = r.bytes();
    if (!raw) return std::nullopt;
    auto cg = OrgCapabilityGrant::from_bytes(*raw);
    if (!cg) return std::nullopt;
    p.capability_grant = std::move(*cg);
  }
  auto deadline = r.u64();
  if (!deadline) return std::nullopt;
  p.deadline_ns = *deadline;
  auto sig = read_exact<64>(r);
  if (!sig) return std::nullopt;
  std::memcpy(p.signature.data(), sig->data(), 64);
  return p;
}

CallBinding OrgCallProof::binding_for_verify(const OrgId& provider_org, const EntityId& provider, uint64_t call_id,
                                             const CapabilityAuthorityId& capability,
                                             const Bytes32& request_digest) const {
  CallBinding b;
  b.acting_org = dispatcher_grant.org_id;
  b.entity = membership.member;
  b.provider_org = provider_org;
  b.provider = provider;
  b.capability = capability;
  b.membership_hash = base::blake3_hash(membership.to_bytes());
  b.dispatcher_grant_hash = base::blake3_hash(dispatcher_grant.to_bytes());
  if (capability_grant) b.capability_grant_hash = base::blake3_hash(capability_grant->to_bytes());
  b.request_digest = request_digest;
  b.call_id = call_id;
  b.deadline_ns = deadline_ns;
  return b;
}

uint64_t wall_ns_of(std::chrono::system_clock::time_point t) noexcept {
  const auto d = t.time_since_epoch();
  if (d.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(ns);
}

ClockSample ClockSample::now() noexcept {
  ClockSample s;
  s.wall_ns = wall_ns_of(std::chrono::system_clock::now());
  s.monotonic = std::chrono::steady_clock::now();
  return s;
}

ClockSample::Instant ClockSample::monotonic_deadline_for(uint64_t deadline_wall_ns) const noexcept {
  if (deadline_wall_ns <= wall_ns) return monotonic;
  const uint64_t ahead = deadline_wall_ns - wall_ns;
  using Rep = Instant::duration::rep;
  const auto room = static_cast<uint64_t>(std::numeric_limits<Rep>::max() - monotonic.time_since_epoch().count());
  const uint64_t step = ahead < room ? ahead : room;
  return monotonic + std::chrono::duration_cast<Instant::duration>(std::chrono::nanoseconds(static_cast<Rep>(step)));
}

}  // namespace zav::zura::org
