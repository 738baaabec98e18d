// GreedyCapability: a node's storage-cache facts, read from its brimholt-axis
// tags, and TopologyScope, how far that cache reaches.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zav::zura {

struct CapabilitySet;

enum class TopologyScope : uint8_t { Node = 0, Zone = 1, Region = 2, Zura = 3 };

// The word lower-cased (ASCII letters) and matched against "node", "zone",
// "region" and "zura"; none for the empty word or any other.
[[nodiscard]] std::optional<TopologyScope> topology_scope_parse_wire(std::string_view word);

// A value type; not thread-safe (share it only as an immutable value).
struct GreedyCapability {
  bool enabled = false;
  TopologyScope scope = TopologyScope::Zura;
  uint8_t proximity = 0;

  // Visits the tags in the set's iteration order; where several tags set
  // one field, the last visited wins.
  [[nodiscard]] static GreedyCapability from_capability_set(const CapabilitySet& set);

  friend bool operator==(const GreedyCapability&, const GreedyCapability&) = default;
};

}  // namespace zav::zura
