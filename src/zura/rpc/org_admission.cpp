#include "zura/rpc/org_admission.h"

namespace zav::zura {

CoarseAdmissionReason coarse_reason(AdmissionDenied kind) {
  switch (kind) {
    case AdmissionDenied::StreamingUnsupported: return CoarseAdmissionReason::NotSupported;
    case AdmissionDenied::ProviderAuthorityUnavailable:
    case AdmissionDenied::AuthorityChanged:
    case AdmissionDenied::ReplayCapacity:
    case AdmissionDenied::PerCallerReplayCapacity:
    case AdmissionDenied::PerOrganizationReplayCapacity:
    case AdmissionDenied::ExternalPoolReplayCapacity: return CoarseAdmissionReason::Unavailable;
    default: return CoarseAdmissionReason::Denied;
  }
}

base::Result<AdmittedCaller, AdmissionRefusal> NoOrgAuthority::admit(const ProtectedAdmission&) {
  return base::fail(AdmissionRefusal{AdmissionDenied::ProviderAuthorityUnavailable, false});
}

}  // namespace zav::zura
