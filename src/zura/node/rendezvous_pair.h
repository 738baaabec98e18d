// What two nodes' NAT classes allow between them: a plain handshake to the
// peer's public address, a coordinated hole punch first, or only the
// routed path. The table is symmetric in its two arguments, and an unknown
// class never rules a pair out. Pure functions.
#pragma once

#include <cstdint>

#include "base/duration.h"
#include "zura/node/traversal.h"

namespace zav::zura {

enum class NatPairClass : uint8_t { Direct, Punch, RoutedOnly };

[[nodiscard]] NatPairClass classify_nat_pair(NatClass own, NatClass peer) noexcept;

// How long the upgrade loop leaves a pair that needs more than a plain
// handshake: 30 s for a punch pair, 300 s for a routed-only one, each less
// a deterministic jitter below a quarter of it. Zero for a direct pair.
[[nodiscard]] base::Duration nat_pair_deferral(NatPairClass pair, uint64_t own_node_id,
                                               uint64_t peer_node_id) noexcept;

}  // namespace zav::zura
