#include "pelox/replication_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/text_float.h"

namespace zav::pelox {

namespace {

std::string fraction_text(float v) {
  std::string s;
  base::append_float_display(s, v);
  return s;
}

base::Result<void, ReplicationConfigError> config_refusal(ReplicationConfigErrorKind kind, std::string message) {
  return base::fail(ReplicationConfigError{kind, std::move(message)});
}

}  // namespace

base::Result<void, ReplicationConfigError> ReplicationConfig::validate() const {
  using K = ReplicationConfigErrorKind;
  if (factor == 0) return config_refusal(K::FactorTooSmall, fmt::format("replication factor {} below minimum {}", 0, 1));
  if (factor > kMaxReplicationFactor) {
    return config_refusal(K::FactorTooLarge,
                  fmt::format("replication factor {} above maximum {}", factor, kMaxReplicationFactor));
  }
  if (heartbeat_ms < kMinHeartbeatMs) {
    return config_refusal(K::HeartbeatTooShort,
                  fmt::format("heartbeat_ms {} below minimum {} ms", heartbeat_ms, kMinHeartbeatMs));
  }
  if (heartbeat_ms > kMaxHeartbeatMs) {
    return config_refusal(K::HeartbeatTooLong,
                  fmt::format("heartbeat_ms {} above maximum {} ms", heartbeat_ms, kMaxHeartbeatMs));
  }
  // Comparisons with NaN are false, so these forms also refuse it; -0.0 is
  // not above 0.
  if (!std::isfinite(replication_budget_fraction) || !(replication_budget_fraction > 0.0f) ||
      replication_budget_fraction > 1.0f) {
    return config_refusal(K::BudgetFraction, fmt::format("replication_budget_fraction {} outside (0.0, 1.0] or non-finite",
                                                 fraction_text(replication_budget_fraction)));
  }
  if (!std::isfinite(background_fraction) || background_fraction < 0.0f || background_fraction >= 1.0f) {
    return config_refusal(K::BackgroundFraction,
                  fmt::format("background_fraction {} outside [0.0, 1.0) or non-finite", fraction_text(background_fraction)));
  }
  if (placement.kind != PlacementStrategy::Kind::Pinned) return {};
  const auto& nodes = placement.pinned;
  if (nodes.empty()) return config_refusal(K::PinnedEmpty, "PlacementStrategy::Pinned must list at least one NodeId");
  if (nodes.size() > kMaxPinnedNodes) {
    return config_refusal(K::PinnedTooMany, fmt::format("PlacementStrategy::Pinned has {} nodes; ceiling is {}", nodes.size(),
                                                kMaxPinnedNodes));
  }
  auto sorted = nodes;
  std::sort(sorted.begin(), sorted.end());
  if (auto dup = std::adjacent_find(sorted.begin(), sorted.end()); dup != sorted.end()) {
    return config_refusal(K::PinnedDuplicate, fmt::format("PlacementStrategy::Pinned contains duplicate NodeId {:#x}", *dup));
  }
  if (leader_pinned && std::find(nodes.begin(), nodes.end(), *leader_pinned) == nodes.end()) {
    return config_refusal(K::LeaderNotPinned,
                  fmt::format("leader_pinned {:#x} is not in the PlacementStrategy::Pinned set", *leader_pinned));
  }
  return {};
}

}  // namespace zav::pelox
