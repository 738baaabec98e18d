// What a protected (org-admitted) service asks of the organisation layer,
// through one narrow interface, and what the caller is told of a refusal.
//
// `OrgAdmissionAuthority::admit` takes a protected REQUEST once the RPC
// side has checked what it can alone (origin, direct caller, local
// capability, request decoding and digest) and runs the provider-standing,
// failure-limiter and proof checks. `InstalledAuthorityAdmission` runs them
// against whatever node authority is installed when the request arrives:
// with none installed every protected call is refused as
// `ProviderAuthorityUnavailable`, which the caller sees as `Unavailable`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/slot.h"
#include "zura/identity/entity_id.h"
#include "zura/org/admission.h"
#include "zura/org/admission_denied.h"

namespace zav::zura::org {
class NodeAuthority;
}  // namespace zav::zura::org

namespace zav::zura {

struct RegisteredRpcService;

// Why an admission was refused (values 0 to 29 in their order) and the
// coarse byte the caller sees: the org area's own.
using org::AdmissionDenied;
using org::CoarseAdmissionReason;
inline constexpr size_t kAdmissionDeniedKinds = org::kAdmissionDeniedCount;

[[nodiscard]] CoarseAdmissionReason coarse_reason(AdmissionDenied kind);

// The admitted caller, handed to the unary state machine. Value type.
using org::AdmittedCaller;

// One protected REQUEST as the RPC side has checked it. The references
// stay valid for the `admit` call only.
struct ProtectedAdmission {
  const RegisteredRpcService* service = nullptr;
  uint64_t sender_node_id = 0;
  uint64_t call_id = 0;
  EntityId direct_caller;  // resolved from the delivering peer; hashes to the frame origin
  EntityId provider;       // this node
  org::CapabilityAuthorityId capability;  // of "zrpc:" + service
  org::Bytes32 request_digest{};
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

// What a node's protected services decided, by fine reason: the reasons
// stay here, only their coarse bytes leave. Safe for concurrent use.
struct AdmissionDecisionCounts {
  std::array<std::atomic<uint64_t>, kAdmissionDeniedKinds> denied{};
  std::atomic<uint64_t> admitted{0};
  std::atomic<uint64_t> throttled{0};  // refused by the failure limiter
  [[nodiscard]] uint64_t denied_for(AdmissionDenied kind) const {
    return denied[static_cast<size_t>(kind)].load(std::memory_order_relaxed);
  }
};

// The node's authority as the node holds it: loading never blocks, and an
// empty result means none is installed.
using InstalledAuthoritySource = std::function<std::shared_ptr<const org::NodeAuthority>()>;

// Admits against the installed authority, the node's replay guard and its
// failure limiter, all shared by every protected service of the node. A
// provider whose own certificate no longer verifies against its floors (or
// whose store is exhausted) serves no protected call.
class InstalledAuthorityAdmission final : public OrgAdmissionAuthority {
 public:
  InstalledAuthorityAdmission(InstalledAuthoritySource installed, std::shared_ptr<org::AdmissionReplayGuard> replay,
                              std::shared_ptr<org::AdmissionFailureLimiter> limiter,
                              std::shared_ptr<AdmissionDecisionCounts> counts = nullptr)
      : installed_(std::move(installed)),
        replay_(std::move(replay)),
        limiter_(std::move(limiter)),
        counts_(counts ? std::move(counts) : std::make_shared<AdmissionDecisionCounts>()) {}

  [[nodiscard]] base::Result<AdmittedCaller, AdmissionRefusal> admit(const ProtectedAdmission& request) override;

 private:
  // The provider's own standing last verified: for one authority and one
  // floor snapshot only the clock can change the verdict, so a call inside
  // the certificate's window (with skew) needs no signature check again.
  struct VerifiedStanding {
    std::shared_ptr<const org::NodeAuthority> authority;
    std::shared_ptr<const org::OrgRevocationState> floors;
    EntityId provider;
    uint64_t from = 0;   // Unix seconds, inclusive
    uint64_t until = 0;  // exclusive
  };
  [[nodiscard]] bool provider_standing_holds(const std::shared_ptr<const org::NodeAuthority>& authority,
                                             const std::shared_ptr<const org::OrgRevocationState>& floors,
                                             const EntityId& provider, uint64_t now);

  InstalledAuthoritySource installed_;
  std::shared_ptr<org::AdmissionReplayGuard> replay_;
  std::shared_ptr<org::AdmissionFailureLimiter> limiter_;
  std::shared_ptr<AdmissionDecisionCounts> counts_;
  base::Slot<const VerifiedStanding> standing_;
};

}  // namespace zav::zura
