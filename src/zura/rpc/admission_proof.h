// The admission proof of an org-protected call, carried in the request
// header "zav-org-admission", and its signing by the caller.
//
// Proof layout (compact encoding: LEB128 lengths and varints):
//   9C 01 + 156-byte membership certificate
//   B9 01 + 185-byte dispatcher grant
//   00, or 01 then BE 02 + 318-byte capability grant
//   deadline, u64 Unix nanoseconds as a varint (1 to 10 bytes)
//   40 + 64-byte Ed25519 signature over the call binding
// 412 to 421 bytes without a capability grant, 732 to 741 with one; a
// value over 1024 bytes is never a proof.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/ed25519.h"
#include "base/error.h"
#include "zura/identity/entity_keypair.h"
#include "zura/identity/org_call_binding.h"
#include "zura/identity/org_membership_cert.h"
#include "zura/rpc/rpc_error.h"
#include "zura/rpc/rpc_payload.h"

namespace zav::zura {

inline constexpr size_t kMaxOrgProofLen = 1024;
inline constexpr uint64_t kMaxProofTtlSecs = 30;

// Value type.
struct OrgCallProof {
  OrgMembershipCert membership_cert;
  OrgDispatcherGrant dispatcher_grant;
  std::optional<OrgCapabilityGrant> capability_grant;
  uint64_t deadline_ns = 0;
  base::Ed25519Signature signature{};

  [[nodiscard]] base::Bytes encode() const;
  // Nothing for a value over 1024 bytes or one that does not follow the
  // layout; bytes after the signature are not examined.
  [[nodiscard]] static std::optional<OrgCallProof> decode(std::span<const uint8_t> value);
  friend bool operator==(const OrgCallProof&, const OrgCallProof&) = default;
};

// What the caller supplies for one protected call. Value type.
struct OrgProofIntent {
  Digest32 acting_org{};
  Digest32 provider_org{};
  Digest32 provider{};
  Digest32 capability{};
  uint64_t ttl_secs = 0;  // 1 to 30
  std::shared_ptr<const EntityKeypair> signer;  // must hold a secret key
  OrgMembershipCert membership_cert;
  OrgDispatcherGrant dispatcher_grant;
  std::optional<OrgCapabilityGrant> capability_grant;
};

// The one admission header of a protected call: ("zav-org-admission",
// proof), signed over the request as it is now (without the header), the
// call id and a deadline of now plus the TTL. Reads the wall clock; takes
// no lock. Every failure is `RpcError::Codec` (Encode):
//   "org admission: intent capability does not match the invoked service `{service}`"
//   "org admission: proof TTL {ttl}s out of range (1..=30)"
//   "org admission: request digest failed: {codec error}"
//   "org admission: proof encode failed: invalid wire format"
[[nodiscard]] base::Result<std::pair<std::string, base::Bytes>, RpcError> sign_admission_proof(
    const OrgProofIntent& intent, uint64_t call_id, const RpcRequestPayload& request);

}  // namespace zav::zura
