#include "zura/capability/placement_registry.h"

namespace zav::zura {

PlacementFilterRegistry& PlacementFilterRegistry::global() {
  // Leaked on purpose: filters may be looked up while the process exits.
  static PlacementFilterRegistry* instance = new PlacementFilterRegistry();
  return *instance;
}

bool PlacementFilterRegistry::register_filter(std::string id, RegisteredEntry entry) {
  return entries_.insert(std::move(id), std::move(entry));
}

bool PlacementFilterRegistry::contains(std::string_view id) const { return entries_.contains(id); }

bool PlacementFilterRegistry::remove(std::string_view id) { return entries_.remove(id).has_value(); }

}  // namespace zav::zura
