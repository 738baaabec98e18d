// SubnetRule and SubnetPolicy: derive a node's SubnetId from the texts of
// its capability tags. Each rule may set one level; rules run in the order
// they were added, and a later rule for a level overrides an earlier one
// only when it matches.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "zura/subnet/subnet_id.h"

namespace zav::zura {

struct CapabilitySet;

// A plain value; built through the consuming builders below.
struct SubnetRule {
  std::string tag_prefix;
  uint8_t level = 0;  // 0 sets level 1 (the top byte) ... 3 sets level 4
  absl::flat_hash_map<std::string, uint8_t> values;

  [[nodiscard]] static SubnetRule create(std::string tag_prefix, uint8_t level);
  // Adds or replaces value -> level_value; 0 is LevelValueReserved.
  [[nodiscard]] static base::Result<SubnetRule, SubnetError> try_map(SubnetRule rule,
                                                                     std::string value,
                                                                     uint8_t level_value);
  // As try_map; 0 ends the process.
  [[nodiscard]] static SubnetRule map(SubnetRule rule, std::string value, uint8_t level_value);
};

// Immutable once built; safe for concurrent use (assignment takes no locks).
class SubnetPolicy {
 public:
  SubnetPolicy() = default;

  // A rule level above 3 is LevelOutOfRange.
  [[nodiscard]] static base::Result<SubnetPolicy, SubnetError> try_add_rule(SubnetPolicy policy,
                                                                            SubnetRule rule);
  // As try_add_rule; an invalid rule ends the process.
  [[nodiscard]] static SubnetPolicy add_rule(SubnetPolicy policy, SubnetRule rule);

  [[nodiscard]] SubnetId assign(const CapabilitySet& capabilities) const;
  [[nodiscard]] SubnetId assign_from_rendered_tags(std::span<const std::string> tags) const;
  [[nodiscard]] SubnetId assign_from_rendered_tags(std::span<const std::string_view> tags) const;
  [[nodiscard]] bool can_assign_non_global() const;

  [[nodiscard]] const std::vector<SubnetRule>& rules() const noexcept { return rules_; }

 private:
  std::vector<SubnetRule> rules_;
};

}  // namespace zav::zura
