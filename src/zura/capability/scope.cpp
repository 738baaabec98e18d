#include "zura/capability/scope.h"

namespace zav::zura {
namespace {

constexpr std::string_view kSubnetLocal = "scope:subnet-local";
constexpr std::string_view kTenantPrefix = "scope:tenant:";
constexpr std::string_view kRegionPrefix = "scope:region:";

}  // namespace

PreparedScope::PreparedScope(const ScopeFilter& filter) : filter_(&filter) {
  if (const auto* t = std::get_if<ScopeFilter::Tenants>(&filter.scope))
    tenants_.insert(t->tenants.begin(), t->tenants.end());
  if (const auto* r = std::get_if<ScopeFilter::Regions>(&filter.scope))
    regions_.insert(r->regions.begin(), r->regions.end());
}

bool PreparedScope::matches(std::span<const std::string> tags) const {
  const auto& scope = filter_->scope;
  if (std::holds_alternative<ScopeFilter::SameSubnet>(scope)) return false;
  const auto* tenant = std::get_if<ScopeFilter::Tenant>(&scope);
  const auto* region = std::get_if<ScopeFilter::Region>(&scope);
  const bool tenants = std::holds_alternative<ScopeFilter::Tenants>(scope);
  const bool regions = std::holds_alternative<ScopeFilter::Regions>(scope);
  bool has_tenant = false, tenant_matched = false;
  bool has_region = false, region_matched = false;
  for (std::string_view t : tags) {
    if (t == kSubnetLocal) return false;
    if (t.starts_with(kTenantPrefix) && t.size() > kTenantPrefix.size()) {
      has_tenant = true;
      std::string_view v = t.substr(kTenantPrefix.size());
      if (!tenant_matched)
        tenant_matched = (tenant && v == tenant->tenant) || (tenants && tenants_.contains(v));
    } else if (t.starts_with(kRegionPrefix) && t.size() > kRegionPrefix.size()) {
      has_region = true;
      std::string_view v = t.substr(kRegionPrefix.size());
      if (!region_matched)
        region_matched = (region && v == region->region) || (regions && regions_.contains(v));
    }
  }
  switch (scope.index()) {
    case 0: return true;
    case 1: return !has_tenant && !has_region;
    case 3:
    case 4: return has_tenant ? tenant_matched : !has_region;
    default: return has_region ? region_matched : !has_tenant;
  }
}

}  // namespace zav::zura
