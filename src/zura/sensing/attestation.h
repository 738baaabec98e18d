// Readiness attestations ("beats", subprotocol 0x0C03): the signed
// statement a provider makes about one interest, its byte form (141 to 4096
// bytes), its transcript digest (what the Ed25519 signature covers and what
// the incarnation gate compares), signing, strict verification and the
// view relays work on.
//
// One set of field names for both the tables and the node's handlers:
// `interest`, `status`, `aux_duration` and `scope` (the interest digest,
// the readiness, its validity and the audience of the beat).
//
// Value types and pure functions; not thread-safe (share as immutable).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/compact_reader.h"
#include "base/error.h"
#include "zura/sensing/interest.h"

namespace zav::zura {
class EntityKeypair;
class EntityId;
}  // namespace zav::zura

namespace zav::zura::sensing {

inline constexpr std::string_view kAttestationContext = "zav.sensing.attestation.sig.v1";
static_assert(kAttestationContext.size() == 30);
inline constexpr size_t kMaxAttestation = 4096;
inline constexpr size_t kMinAttestation = 141;
// The encoding up to and including the signature's length byte.
inline constexpr size_t kMaxAttestationUnsigned = kMaxAttestation - 64;

// Six variants 0..5; only variant 1 carries a u16. Variant 5 marks a refusal.
struct StatusReason {
  uint8_t index = 0;
  uint16_t value = 0;  // variant 1 only
  [[nodiscard]] static StatusReason of(uint8_t index) { return {index, 0}; }
  [[nodiscard]] static StatusReason intermediate(uint16_t v) { return {1, v}; }
  friend bool operator==(const StatusReason&, const StatusReason&) = default;
};

inline constexpr uint8_t kRefusalStatus = 2;
inline constexpr uint8_t kRefusalReason = 5;

struct UnsignedAttestation {
  Digest256 interest{};
  uint64_t origin = 0;
  uint64_t incarnation = 0;
  CapabilityId capability;
  uint64_t generation = 0;
  uint8_t status = 0;  // 0 ready, 1 intermediate, 2 not ready
  StatusReason reason;
  std::optional<Duration> aux_duration;
  uint64_t sequence = 0;
  Duration interval;
  AudienceScopeCommitment scope{};

  [[nodiscard]] Digest256 transcript_digest() const;
  friend bool operator==(const UnsignedAttestation&, const UnsignedAttestation&) = default;
};

struct ReadinessAttestation {
  UnsignedAttestation body;
  std::array<uint8_t, 64> signature{};

  [[nodiscard]] Digest256 transcript_digest() const { return body.transcript_digest(); }
  friend bool operator==(const ReadinessAttestation&, const ReadinessAttestation&) = default;
};

enum class AttestationErrorKind : uint8_t {
  OriginMismatch,    // the claimed origin is not the signer's node id
  NoSecretKey,       // a public-only keypair cannot sign
  InvalidKey,        // the signer key is not a curve point
  InvalidSignature,  // strict verification failed
  TooLarge,          // the encoding exceeds 4096 bytes (`length` holds it)
  EncodeFailed,
  Malformed,         // the reader refused the bytes (`cause`)
  CapabilityMismatch,
  InterestMismatch,
};

struct AttestationError {
  AttestationErrorKind kind{};
  uint64_t claimed = 0;  // OriginMismatch: the attestation's origin
  uint64_t derived = 0;  // OriginMismatch: the signer's node id
  size_t length = 0;     // TooLarge
  base::CompactError cause{};

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const AttestationError&, const AttestationError&) = default;
};

[[nodiscard]] base::Result<ReadinessAttestation, AttestationError> sign_attestation(const EntityKeypair& signer,
                                                                                   UnsignedAttestation unsigned_att);
// `signer` is the 32-byte entity key the caller holds for the origin.
[[nodiscard]] base::Result<void, AttestationError> verify_attestation(const ReadinessAttestation& att,
                                                                    std::span<const uint8_t, 32> signer);

[[nodiscard]] base::Result<std::vector<uint8_t>, AttestationError> encode_capped(const ReadinessAttestation& att);
// Exact: at most 4096 bytes, every field checked, nothing after the signature.
[[nodiscard]] base::Result<ReadinessAttestation, AttestationError> decode_attestation(std::span<const uint8_t> bytes);

// An admitted attestation as relays and cells see it.
struct AttestationView {
  CapabilityId capability;
  Digest256 interest{};
  uint64_t origin = 0;
  uint64_t generation = 0;
  Duration interval;
  std::optional<Duration> aux_duration;
  uint64_t incarnation = 0;
  uint64_t sequence = 0;
  Digest256 transcript{};
  uint8_t status = 0;

  [[nodiscard]] ProviderInterestKey key() const { return {capability, interest, origin}; }
  friend bool operator==(const AttestationView&, const AttestationView&) = default;
};

// Checks capability and interest against the key (not the origin) and
// builds the view with its transcript digest.
[[nodiscard]] base::Result<AttestationView, AttestationError> semantic_attestation(const ProviderInterestKey& key,
                                                                                  const ReadinessAttestation& att);

}  // namespace zav::zura::sensing
