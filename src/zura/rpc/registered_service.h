// RegisteredRpcService: how a served service is admitted. A non-zero
// admission mode makes it protected (org-admitted, unary only); an export
// binding makes it subnet-exported as well.
//
// Immutable once built; shared between the service's registration and its
// worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/bytes.h"
#include "zura/rpc/admission_proof.h"
#include "zura/subnet/subnet_provision.h"

namespace zav::zura {

// The inbound-route registration of a service, compared by value.
struct RpcRegistration {
  uint64_t id = 0;
  friend bool operator==(const RpcRegistration&, const RpcRegistration&) = default;
};

enum class AdmissionMode : uint8_t { PublicAuthenticated = 0, SameOrg = 1, Granted = 2 };

// The provider's own acceptance rule, consulted after every other check.
using ProviderPolicy = std::function<bool(const OrgCallProof& proof)>;

// "protected registration requires an org-protected admission mode, not
// PublicAuthenticated"
struct RegisteredServiceError {
  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const RegisteredServiceError&, const RegisteredServiceError&) = default;
};

struct RegisteredRpcService {
  std::shared_ptr<const std::string> name;
  std::shared_ptr<const ProviderPolicy> provider_policy;
  RpcRegistration registration;
  std::optional<SubnetExportBinding> export_binding;
  uint8_t organisation_access = 0;
  AdmissionMode admission_mode = AdmissionMode::PublicAuthenticated;

  [[nodiscard]] static RegisteredRpcService public_service(RpcRegistration registration, std::string name);
  [[nodiscard]] static base::Result<RegisteredRpcService, RegisteredServiceError> protected_service(
      RpcRegistration registration, std::string name, AdmissionMode mode, ProviderPolicy policy);
  [[nodiscard]] static base::Result<RegisteredRpcService, RegisteredServiceError> subnet_exported(
      RpcRegistration registration, std::string name, AdmissionMode mode, SubnetExportBinding binding,
      ProviderPolicy policy);

  [[nodiscard]] bool is_protected() const { return admission_mode != AdmissionMode::PublicAuthenticated; }
};

}  // namespace zav::zura
