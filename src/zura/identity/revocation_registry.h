// Per issuer, the lowest issuer generation still accepted (its floor).
// Raising an issuer's floor to N revokes, at the next verification, every
// token it signed under a generation below N and every chain through one.
#pragma once

#include <cstdint>
#include <functional>

#include "base/sharded_map.h"
#include "zura/identity/detail/token_hash.h"
#include "zura/identity/entity_id.h"

namespace zav::zura {

// Safe for concurrent use. Floors only rise, so raises commute and repeat
// harmlessly; a concurrent raise is seen by the next read.
class RevocationRegistry {
 public:
  RevocationRegistry() = default;
  RevocationRegistry(const RevocationRegistry&) = delete;
  RevocationRegistry& operator=(const RevocationRegistry&) = delete;

  // 0 for an issuer never revoked.
  [[nodiscard]] uint32_t floor(const EntityId& issuer) const;
  // floor = max(floor, generation).
  void revoke_below(const EntityId& issuer, uint32_t generation);
  // Everything the issuer signed at generation 0.
  void revoke(const EntityId& issuer) { revoke_below(issuer, 1); }

 private:
  base::ShardedMap<EntityId, uint32_t, detail::EntityIdHash, std::equal_to<EntityId>> floors_;
};

}  // namespace zav::zura
