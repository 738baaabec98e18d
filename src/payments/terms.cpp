#include "payments/terms.h"

namespace zav::payments {

base::Result<PricingTerms, RegistryError> PricingTerms::build(
    const zura::EntityId& provider, std::string capability,
    std::vector<X402Carry<PaymentRequirements>> accepts, const AssetRegistry& registry) {
  for (const auto& carry : accepts) {
    if (auto ok = registry.check_requirements(carry.document()); !ok)
      return base::fail(std::move(ok.error()));
  }
  auto ref = registry.reference();
  if (!ref) return base::fail(std::move(ref.error()));
  PricingTerms t;
  t.object = std::string(kPricingTermsTag);
  t.provider = provider;
  t.capability = std::move(capability);
  t.accepts = std::move(accepts);
  t.asset_registry = std::move(*ref);
  return t;
}

base::Result<PricingTerms, EnvelopeError> PricingTerms::from_json(std::string_view text) {
  auto t = json::decode<PricingTerms>(text);
  if (!t) return base::fail(EnvelopeError::not_canonical(t.error().to_string()));
  if (auto ok = check_tag(kPricingTermsTag, t->object); !ok) return base::fail(std::move(ok.error()));
  return std::move(*t);
}

base::Result<std::string, EnvelopeError> PricingTerms::to_canonical_json() const {
  return canonical_bytes(*this);
}

}  // namespace zav::payments
