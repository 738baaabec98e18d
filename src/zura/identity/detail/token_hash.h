// Hashing of entity ids for the token maps. Subjects and issuers come from
// peers, so the map hash must be seeded rather than the id's raw bytes.
#pragma once

#include <cstddef>

#include "absl/hash/hash.h"
#include "zura/identity/entity_id.h"

namespace zav::zura::detail {

struct EntityIdHash {
  size_t operator()(const EntityId& id) const noexcept {
    return absl::Hash<std::array<uint8_t, EntityId::kSize>>{}(id.bytes());
  }
};

}  // namespace zav::zura::detail
