// Scoped discovery: a searcher's ScopeFilter, and PreparedScope, which tests
// a candidate's tag texts against it.
//
// A candidate is scoped by reserved tags: "scope:subnet-local" exactly,
// "scope:tenant:<name>" and "scope:region:<name>" (a non-empty name; byte
// comparison). Unscoped candidates pass every filter except SameSubnet;
// a tenant-scoped one is hidden from region searches and the reverse;
// subnet-local ones pass none (SameSubnet is decided by the searching node).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"

namespace zav::zura {

// A value type; not thread-safe.
struct ScopeFilter {
  struct Any {};
  struct GlobalOnly {};
  struct SameSubnet {};
  struct Tenant { std::string tenant; };
  struct Tenants { std::vector<std::string> tenants; };
  struct Region { std::string region; };
  struct Regions { std::vector<std::string> regions; };

  std::variant<Any, GlobalOnly, SameSubnet, Tenant, Tenants, Region, Regions> scope;
};

// What one search needs of its filter, computed once. Borrows the filter,
// which must outlive it. Immutable; safe for concurrent use.
class PreparedScope {
 public:
  explicit PreparedScope(const ScopeFilter& filter);
  PreparedScope(const ScopeFilter&&) = delete;

  [[nodiscard]] bool matches(std::span<const std::string> tags) const;

 private:
  const ScopeFilter* filter_;
  absl::flat_hash_set<std::string_view> tenants_;  // Tenants only
  absl::flat_hash_set<std::string_view> regions_;  // Regions only
};

}  // namespace zav::zura
