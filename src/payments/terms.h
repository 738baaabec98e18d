// Pricing terms: the unsigned document in which a provider names a priced
// capability, every x402 requirement it accepts for it (each carried with
// its exact bytes) and the asset registry they belong to. It travels as its
// canonical JSON text. Plain value type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "payments/canonical.h"
#include "payments/registry.h"
#include "payments/x402/carry.h"
#include "payments/x402/requirements.h"
#include "zura/identity/entity_id.h"
#include "zura/identity/entity_id_json.h"

namespace zav::payments {

inline constexpr std::string_view kPricingTermsTag = "zav.pricing.terms@1";

struct PricingTerms {
  std::string object;
  zura::EntityId provider;
  std::string capability;
  std::vector<X402Carry<PaymentRequirements>> accepts;
  RegistryRef asset_registry;
  json::Object extensions;  // unknown top-level members, kept

  // Terms for one provider and capability: every requirement must pass the
  // registry, in the order given; no extension members.
  [[nodiscard]] static base::Result<PricingTerms, RegistryError> build(
      const zura::EntityId& provider, std::string capability,
      std::vector<X402Carry<PaymentRequirements>> accepts, const AssetRegistry& registry);

  // Read from JSON text, then the tag check.
  [[nodiscard]] static base::Result<PricingTerms, EnvelopeError> from_json(std::string_view text);
  [[nodiscard]] base::Result<std::string, EnvelopeError> to_canonical_json() const;

  static constexpr auto json_record() {
    namespace j = base::json;
    using D = PricingTerms;
    return j::record<D>("struct PricingTerms", j::field("object", &D::object),
                        j::field("provider", &D::provider), j::field("capability", &D::capability),
                        j::field("accepts", &D::accepts),
                        j::field("asset_registry", &D::asset_registry))
        .keep_unknown(&D::extensions)
        .objects_only();
  }
  friend bool operator==(const PricingTerms&, const PricingTerms&) = default;
};

}  // namespace zav::payments
