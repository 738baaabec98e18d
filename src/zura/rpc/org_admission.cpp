#include "zura/rpc/org_admission.h"

namespace zav::zura {

CoarseAdmissionReason coarse_reason(AdmissionDenied kind) { return org::coarse(kind); }

base::Result<AdmittedCaller, AdmissionRefusal> NoOrgAuthority::admit(const ProtectedAdmission&) {
  return base::fail(AdmissionRefusal{AdmissionDenied::ProviderAuthorityUnavailable, false});
}

}  // namespace zav::zura
