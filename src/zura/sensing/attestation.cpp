#include "zura/sensing/attestation.h"

#include <fmt/format.h>

#include "base/blake3.h"
#include "base/compact_writer.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/entity_keypair.h"
#include "zura/sensing/wire.h"

namespace zav::zura::sensing {

namespace {

using base::CompactError;
using base::CompactErrorKind;
using Reader = base::compact::Reader;
using Writer = base::compact::Writer;

AttestationError malformed(CompactErrorKind k) {
  return AttestationError{.kind = AttestationErrorKind::Malformed, .cause = CompactError{k}};
}

void write_body(Writer& w, const UnsignedAttestation& a) {
  write_digest(w, a.interest);
  w.u64(a.origin);
  w.u64(a.incarnation);
  w.str(a.capability);
  w.u64(a.generation);
  w.enum_index(a.status);
  w.enum_index(a.reason.index);
  if (a.reason.index == 1) w.u16(a.reason.value);
  w.option(a.aux_duration, [](Writer& wr, const Duration& d) { wr.duration(d); });
  w.u64(a.sequence);
  w.duration(a.interval);
  write_digest(w, a.scope);
}

base::Result<UnsignedAttestation, CompactError> read_body(Reader& r) {
  UnsignedAttestation a;
#define ZAV_TRY(var, expr) \
  auto var = (expr);       \
  if (!var) return std::unexpected(var.error())
  ZAV_TRY(interest, read_digest(r));
  a.interest = *interest;
  ZAV_TRY(origin, r.u64());
  a.origin = *origin;
  ZAV_TRY(incarnation, r.u64());
  a.incarnation = *incarnation;
  ZAV_TRY(capability, r.str());
  a.capability = std::move(*capability);
  ZAV_TRY(generation, r.u64());
  a.generation = *generation;
  ZAV_TRY(status, r.u8());
  if (*status > 2) return std::unexpected(CompactError{CompactErrorKind::InvalidValue});
  a.status = *status;
  ZAV_TRY(reason, r.u8());
  if (*reason > 5) return std::unexpected(CompactError{CompactErrorKind::InvalidValue});
  a.reason.index = *reason;
  if (*reason == 1) {
    ZAV_TRY(v, r.u16());
    a.reason.value = *v;
  }
  ZAV_TRY(aux, r.option(&Reader::duration));
  a.aux_duration = *aux;
  ZAV_TRY(sequence, r.u64());
  a.sequence = *sequence;
  ZAV_TRY(interval, r.duration());
  a.interval = *interval;
  ZAV_TRY(scope, read_digest(r));
  a.scope = *scope;
#undef ZAV_TRY
  return a;
}

}  // namespace

Digest256 UnsignedAttestation::transcript_digest() const {
  std::vector<uint8_t> in;
  in.reserve(200 + capability.size());
  in.insert(in.end(), interest.begin(), interest.end());
  put_le<uint64_t>(in, origin);
  put_le<uint64_t>(in, incarnation);
  put_le<uint64_t>(in, capability.size());
  in.insert(in.end(), capability.begin(), capability.end());
  put_le<uint64_t>(in, generation);
  in.push_back(status);
  in.push_back(reason.index);
  put_le<uint16_t>(in, reason.index == 1 ? reason.value : 0);
  in.push_back(aux_duration ? 1 : 0);
  append_duration_nanos(in, aux_duration.value_or(Duration::zero()));
  put_le<uint64_t>(in, sequence);
  append_duration_nanos(in, interval);
  in.insert(in.end(), scope.begin(), scope.end());
  return base::blake3_derive_key(kAttestationContext, in);
}

std::string AttestationError::to_string() const {
  switch (kind) {
    case AttestationErrorKind::OriginMismatch:
      return fmt::format("attestation: origin mismatch: claimed {:#x}, signer {:#x}", claimed, derived);
    case AttestationErrorKind::NoSecretKey: return "attestation: keypair has no secret key";
    case AttestationErrorKind::InvalidKey: return "attestation: invalid signer key";
    case AttestationErrorKind::InvalidSignature: return "attestation: invalid signature";
    case AttestationErrorKind::TooLarge: return fmt::format("attestation: too large: {} bytes", length);
    case AttestationErrorKind::EncodeFailed: return "attestation: encoding failed";
    case AttestationErrorKind::Malformed: return "attestation: malformed: " + cause.to_string();
    case AttestationErrorKind::CapabilityMismatch: return "attestation: capability mismatch";
    case AttestationErrorKind::InterestMismatch: return "attestation: interest digest mismatch";
  }
  return "attestation: unknown";
}

base::Result<ReadinessAttestation, AttestationError> sign_attestation(const EntityKeypair& signer,
                                                                     UnsignedAttestation unsigned_att) {
  if (signer.node_id() != unsigned_att.origin) {
    return base::fail(AttestationError{.kind = AttestationErrorKind::OriginMismatch,
                                       .claimed = unsigned_att.origin,
                                       .derived = signer.node_id()});
  }
  const Digest256 digest = unsigned_att.transcript_digest();
  auto sig = signer.try_sign(digest);
  if (!sig) return base::fail(AttestationError{.kind = AttestationErrorKind::NoSecretKey});
  return ReadinessAttestation{std::move(unsigned_att), *sig};
}

base::Result<void, AttestationError> verify_attestation(const ReadinessAttestation& att,
                                                        std::span<const uint8_t, 32> signer) {
  const EntityId id(signer);
  const uint64_t derived = id.node_id();
  if (derived != att.body.origin) {
    return base::fail(AttestationError{
        .kind = AttestationErrorKind::OriginMismatch, .claimed = att.body.origin, .derived = derived});
  }
  const Digest256 digest = att.transcript_digest();
  switch (id.verify(digest, att.signature)) {
    case base::VerifyOutcome::Valid: return {};
    case base::VerifyOutcome::KeyInvalid: return base::fail(AttestationError{.kind = AttestationErrorKind::InvalidKey});
    case base::VerifyOutcome::SignatureInvalid: break;
  }
  return base::fail(AttestationError{.kind = AttestationErrorKind::InvalidSignature});
}

base::Result<std::vector<uint8_t>, AttestationError> encode_capped(const ReadinessAttestation& att) {
  std::vector<uint8_t> out;
  out.reserve(kMinAttestation + att.body.capability.size() + 32);
  Writer w(out);
  write_body(w, att.body);
  w.usize(att.signature.size());
  if (out.size() > kMaxAttestationUnsigned)
    return base::fail(AttestationError{.kind = AttestationErrorKind::TooLarge, .length = out.size() + 64});
  w.raw(att.signature);
  return out;
}

base::Result<ReadinessAttestation, AttestationError> decode_attestation(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxAttestation)
    return base::fail(AttestationError{.kind = AttestationErrorKind::TooLarge, .length = bytes.size()});
  Reader r(bytes);
  auto body = read_body(r);
  if (!body) return base::fail(malformed(body.error().kind));
  auto sig = r.bytes();
  if (!sig) return base::fail(malformed(sig.error().kind));
  if (sig->size() != 64) return base::fail(malformed(CompactErrorKind::InvalidValue));
  if (auto done = r.finish(); !done) return base::fail(malformed(done.error().kind));
  ReadinessAttestation att{std::move(*body), {}};
  std::copy(sig->begin(), sig->end(), att.signature.begin());
  return att;
}

base::Result<AttestationView, AttestationError> semantic_attestation(const ProviderInterestKey& key,
                                                                    const ReadinessAttestation& att) {
  const auto& b = att.body;
  if (b.capability != key.capability) return base::fail(AttestationError{.kind = AttestationErrorKind::CapabilityMismatch});
  if (b.interest != key.interest) return base::fail(AttestationError{.kind = AttestationErrorKind::InterestMismatch});
  return AttestationView{b.capability, key.interest, b.origin,    b.generation, b.interval,
                         b.aux_duration, b.incarnation, b.sequence, att.transcript_digest(), b.status};
}

}  // namespace zav::zura::sensing
