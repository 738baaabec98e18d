#include "zura/identity/revocation_registry.h"

#include <algorithm>

namespace zav::zura {

uint32_t RevocationRegistry::floor(const EntityId& issuer) const {
  return floors_.get(issuer).value_or(0);
}

void RevocationRegistry::revoke_below(const EntityId& issuer, uint32_t generation) {
  // An unrevoked issuer has floor 0 already; no entry is needed for it.
  if (generation == 0) return;
  floors_.upsert(issuer, [] { return uint32_t{0}; },
                 [generation](uint32_t& floor) { floor = std::max(floor, generation); });
}

}  // namespace zav::zura
