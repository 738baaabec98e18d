// What a protected (org-admitted) service asks of the organisation layer,
// through one narrow interface, and what the caller is told of a refusal.
//
// `OrgAdmissionAuthority::admit` takes a protected REQUEST once the RPC
// side has checked what it can alone (origin, direct caller, local
// capability, request decoding and digest) and runs the provider-standing,
// failure-limiter and proof checks. Until the organisation layer lands, the
// only implementation is `NoOrgAuthority`: no node authority is installed,
// so every protected call is refused as `ProviderAuthorityUnavailable`,
// which the caller sees as the coarse reason `Unavailable`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/org_call_binding.h"
#include "zura/org/admission_denied.h"

namespace zav::zura {

struct RegisteredRpcService;

// Why an admission was refused (values 0 to 29 in their order) and the
// coarse byte the caller sees: the org area's own.
using org::AdmissionDenied;
using org::CoarseAdmissionReason;
inline constexpr size_t kAdmissionDeniedKinds = org::kAdmissionDeniedCount;

[[nodiscard]] CoarseAdmissionReason coarse_reason(AdmissionDenied kind);

// The admitted caller, handed to the unary state machine. Value type.
struct AdmittedCaller {
  Digest32 entity{};
  Digest32 acting_org{};
  Digest32 provider_org{};
  Digest32 provider{};
  Digest32 capability{};
  friend bool operator==(const AdmittedCaller&, const AdmittedCaller&) = default;
};

// One protected REQUEST as the RPC side has checked it. The references
// stay valid for the `admit` call only.
struct ProtectedAdmission {
  const RegisteredRpcService* service = nullptr;
  uint64_t sender_node_id = 0;
  uint64_t call_id = 0;
  EntityId direct_caller;  // resolved from the delivering peer; hashes to the frame origin
  EntityId provider;       // this node
  Digest32 capability{};   // of "zrpc:" + service
  Digest32 request_digest{};
  bool unary = true;       // neither 0x02 nor 0x10 in the request flags
  std::vector<base::Bytes> proofs;  // every "zav-org-admission" value, in header order
  uint64_t wall_ns = 0;
  base::MonoTime mono{};
  // For a subnet-exported service: whether the export checked before the
  // admission still holds. The authority makes it part of its freshness
  // check (false refuses as `AuthorityChanged`). Empty for other services.
  std::function<bool()> export_is_current;
};

struct AdmissionRefusal {
  AdmissionDenied kind = AdmissionDenied::ProviderAuthorityUnavailable;
  // The failure limiter refused the sender before any proof was looked at;
  // the service counts it in `capability_denied_total`.
  bool limited = false;
};

// Implementations are safe for concurrent use and never wait.
class OrgAdmissionAuthority {
 public:
  virtual ~OrgAdmissionAuthority() = default;
  [[nodiscard]] virtual base::Result<AdmittedCaller, AdmissionRefusal> admit(const ProtectedAdmission& request) = 0;
};

// No node authority installed: refuses everything as
// `ProviderAuthorityUnavailable`. Immutable.
class NoOrgAuthority final : public OrgAdmissionAuthority {
 public:
  [[nodiscard]] base::Result<AdmittedCaller, AdmissionRefusal> admit(const ProtectedAdmission& request) override;
};

}  // namespace zav::zura
