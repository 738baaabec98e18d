#include "zura/rpc/registered_service.h"

namespace zav::zura {

std::string RegisteredServiceError::to_string() const {
  return "protected registration requires an org-protected admission mode, not PublicAuthenticated";
}

RegisteredRpcService RegisteredRpcService::public_service(RpcRegistration registration, std::string name) {
  RegisteredRpcService s;
  s.name = std::make_shared<const std::string>(std::move(name));
  // Never consulted: public services admit no org proof.
  s.provider_policy = std::make_shared<const ProviderPolicy>([](const OrgCallProof&) { return false; });
  s.registration = registration;
  return s;
}

base::Result<RegisteredRpcService, RegisteredServiceError> RegisteredRpcService::protected_service(
    RpcRegistration registration, std::string name, AdmissionMode mode, ProviderPolicy policy) {
  if (mode == AdmissionMode::PublicAuthenticated) return base::fail(RegisteredServiceError{});
  RegisteredRpcService s;
  s.name = std::make_shared<const std::string>(std::move(name));
  s.provider_policy = std::make_shared<const ProviderPolicy>(std::move(policy));
  s.registration = registration;
  s.admission_mode = mode;
  return s;
}

base::Result<RegisteredRpcService, RegisteredServiceError> RegisteredRpcService::subnet_exported(
    RpcRegistration registration, std::string name, AdmissionMode mode, SubnetExportBinding binding,
    ProviderPolicy policy) {
  auto s = protected_service(registration, std::move(name), mode, std::move(policy));
  if (s) s->export_binding = binding;
  return s;
}

}  // namespace zav::zura
