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
#include "base/error.h"
#include "zura/identity/entity_keypair.h"
#include "zura/org/call_proof.h"
#include "zura/rpc/rpc_error.h"
#include "zura/rpc/rpc_payload.h"

namespace zav::zura {

inline constexpr uint64_t kMaxProofTtlSecs = 30;

using org::kMaxOrgProofLen;
using org::OrgCallProof;

// What the caller supplies for one protected call. Value type.
struct OrgProofIntent {
  org::OrgId acting_org;
  org::OrgId provider_org;
  EntityId provider;
  org::CapabilityAuthorityId capability;
  uint64_t ttl_secs = 0;  // 1 to 30
  std::shared_ptr<const EntityKeypair> signer;  // must hold a secret key
  org::OrgMembershipCert membership_cert;
  org::OrgDispatcherGrant dispatcher_grant;
  std::optional<org::OrgCapabilityGrant> capability_grant;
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
