// The ordering that picks an election's winner: lowest latency first, the
// own node counting as zero, then the smaller node id.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/duration.h"

namespace zav::pelox {

using PeerLatencyFn = std::function<std::optional<base::Duration>(uint64_t)>;

// `alive` says whether a peer other than the own node may stand. Peers
// without a latency sort after every peer with one.
[[nodiscard]] std::optional<uint64_t> elect(std::span<const uint64_t> peers, uint64_t own_id,
                                            const PeerLatencyFn& peer_latency,
                                            const std::function<bool(uint64_t)>& alive);

}  // namespace zav::pelox
