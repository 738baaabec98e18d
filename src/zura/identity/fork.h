// Forking an entity: a fresh keypair for the forked daemon and the record
// that ties it to its parent. The keypair is random, so every fork is a new
// entity, while its first link's parent hash is reproducible from the
// parent's origin and the fork point.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zura/identity/causal_link.h"
#include "zura/identity/entity_keypair.h"

namespace zav::zura {

// Plain value types.
struct ForkRecord {
  uint64_t original_origin = 0;
  uint64_t forked_origin = 0;
  uint64_t fork_seq = 0;
  std::optional<uint64_t> from_snapshot_seq;  // absent when made by fork_entity
  CausalLink genesis;
  friend bool operator==(const ForkRecord&, const ForkRecord&) = default;
};

// Where the new entity's chain starts.
struct ChainState {
  uint64_t origin_hash = 0;
  CausalLink head;
  std::vector<uint8_t> state;
  friend bool operator==(const ChainState&, const ChainState&) = default;
};

struct ForkedEntity {
  EntityKeypair keypair;
  ForkRecord record;
  ChainState chain;
};

// XXH3-64 (seed 0) of original_origin LE ‖ fork_seq LE ‖ "fork".
[[nodiscard]] uint64_t fork_hash(uint64_t original_origin, uint64_t fork_seq) noexcept;

[[nodiscard]] ForkedEntity fork_entity(uint64_t original_origin, uint64_t fork_seq);

}  // namespace zav::zura
