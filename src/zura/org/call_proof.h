// The proof a caller attaches to an org-protected call, the call binding it
// signs, and one consistent reading of the wall and monotonic clocks.
//
// Proof wire form (compact encoding): the certificate as a 156-byte byte
// string, the dispatcher grant as a 185-byte one, an optional 318-byte
// capability grant, the deadline (u64 Unix ns) as a varint, the 64-byte
// signature. 412..421 bytes without a capability grant, 732..741 with one.
//
// Value types.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zura/identity/entity_keypair.h"
#include "zura/org/grants.h"
#include "zura/org/membership_cert.h"

namespace zav::zura::org {

inline constexpr std::string_view kCallBindingTag = "zav-org-call-v1";
inline constexpr size_t kMaxOrgProofLen = 1024;

struct CallBinding {
  static constexpr size_t kTranscriptSize = 304;

  OrgId acting_org;
  EntityId entity;
  OrgId provider_org;
  EntityId provider;
  CapabilityAuthorityId capability;
  Bytes32 membership_hash{};
  Bytes32 dispatcher_grant_hash{};
  Bytes32 capability_grant_hash{};  // zero when the proof carries none
  Bytes32 request_digest{};
  uint64_t call_id = 0;
  uint64_t deadline_ns = 0;

  [[nodiscard]] std::array<uint8_t, kTranscriptSize> transcript() const;
  // BLAKE3 key derivation with "zav-org-call-v1" over the transcript.
  [[nodiscard]] Bytes32 transcript_hash() const;
  // The keypair must hold its secret key (the calling node's own).
  [[nodiscard]] Signature64 sign(const EntityKeypair& keypair) const;
  // Strict, under `entity`; a key that is no curve point is InvalidSignature
  // too.
  [[nodiscard]] base::Result<void, OrgError> verify(std::span<const uint8_t, 64> signature) const;
};

struct OrgCallProof {
  OrgMembershipCert membership;
  OrgDispatcherGrant dispatcher_grant;
  std::optional<OrgCapabilityGrant> capability_grant;
  uint64_t deadline_ns = 0;
  Signature64 signature{};

  [[nodiscard]] std::vector<uint8_t> encode() const;
  // None when a field is missing or malformed; bytes after the signature are
  // not examined. Checks no signature and no time.
  [[nodiscard]] static std::optional<OrgCallProof> decode(std::span<const uint8_t> bytes);
  // The binding the provider expects the caller to have signed.
  [[nodiscard]] CallBinding binding_for_verify(const OrgId& provider_org, const EntityId& provider,
                                               uint64_t call_id, const CapabilityAuthorityId& capability,
                                               const Bytes32& request_digest) const;

  friend bool operator==(const OrgCallProof&, const OrgCallProof&) = default;
};

struct ClockSample {
  using Instant = std::chrono::steady_clock::time_point;

  uint64_t wall_ns = 0;  // 0 before the epoch; saturates
  Instant monotonic{};

  [[nodiscard]] static ClockSample now() noexcept;
  // A wall-clock deadline on the monotonic clock: `monotonic` plus how far
  // the deadline lies after `wall_ns` (nothing when it is past).
  [[nodiscard]] Instant monotonic_deadline_for(uint64_t deadline_wall_ns) const noexcept;
};

// Wall nanoseconds of a system-clock reading: 0 before the epoch, saturating.
[[nodiscard]] uint64_t wall_ns_of(std::chrono::system_clock::time_point t) noexcept;

}  // namespace zav::zura::org
