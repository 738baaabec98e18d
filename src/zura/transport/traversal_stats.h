// Counters a mesh node keeps about NAT traversal, and their snapshot.
//
// Each field is its own atomic; a snapshot is consistent per field but not a
// cut across fields. The port-mapping fields describe a gateway mapping the
// node does not maintain, so they stay false, absent and 0 unless set.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/slot.h"
#include "base/socket_addr.h"

namespace zav::zura {

// Plain copy, fields in reporting order.
struct TraversalStatsSnapshot {
  uint64_t punches_attempted = 0;
  uint64_t punches_succeeded = 0;
  uint64_t punches_failed = 0;  // attempted - succeeded, 0 when that would be negative
  uint64_t relay_fallbacks = 0;
  uint64_t punch_timeouts = 0;
  uint64_t punch_rejections = 0;
  uint64_t rendezvous_no_relay = 0;
  uint64_t upgrades_attempted = 0;
  uint64_t upgrades_succeeded = 0;
  uint64_t upgrades_deferred_busy = 0;
  bool port_mapping_active = false;
  std::optional<base::SocketAddr> port_mapping_external;
  uint64_t port_mapping_renewals = 0;
  friend bool operator==(const TraversalStatsSnapshot&, const TraversalStatsSnapshot&) = default;
};

// Safe for concurrent use.
struct TraversalStats {
  std::atomic<uint64_t> punches_attempted{0};
  std::atomic<uint64_t> punches_succeeded{0};
  std::atomic<uint64_t> relay_fallbacks{0};
  std::atomic<uint64_t> punch_timeouts{0};
  std::atomic<uint64_t> punch_rejections{0};
  std::atomic<uint64_t> rendezvous_no_relay{0};
  std::atomic<uint64_t> upgrades_attempted{0};
  std::atomic<uint64_t> upgrades_succeeded{0};
  std::atomic<uint64_t> upgrades_deferred_busy{0};
  std::atomic<bool> port_mapping_active{false};
  base::Slot<const base::SocketAddr> port_mapping_external;
  std::atomic<uint64_t> port_mapping_renewals{0};

  [[nodiscard]] TraversalStatsSnapshot snapshot() const;
};

}  // namespace zav::zura
