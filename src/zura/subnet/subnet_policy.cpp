#include "zura/subnet/subnet_policy.h"

#include <array>
#include <optional>

#include "zura/capability/capability_set.h"

namespace zav::zura {

SubnetRule SubnetRule::create(std::string tag_prefix, uint8_t level) {
  SubnetRule r;
  r.tag_prefix = std::move(tag_prefix);
  r.level = level;
  return r;
}

base::Result<SubnetRule, SubnetError> SubnetRule::try_map(SubnetRule rule, std::string value,
                                                          uint8_t level_value) {
  if (level_value == 0) return base::fail(SubnetError{SubnetLevelValueReserved{}});
  rule.values.insert_or_assign(std::move(value), level_value);
  return rule;
}

SubnetRule SubnetRule::map(SubnetRule rule, std::string value, uint8_t level_value) {
  auto r = try_map(std::move(rule), std::move(value), level_value);
  if (!r) base::fatal("SubnetRule::map: level_value 0 is reserved (use try_map for fallible)");
  return std::move(*r);
}

base::Result<SubnetPolicy, SubnetError> SubnetPolicy::try_add_rule(SubnetPolicy policy,
                                                                   SubnetRule rule) {
  if (rule.level > 3) return base::fail(SubnetError{SubnetLevelOutOfRange{rule.level}});
  policy.rules_.push_back(std::move(rule));
  return policy;
}

SubnetPolicy SubnetPolicy::add_rule(SubnetPolicy policy, SubnetRule rule) {
  auto r = try_add_rule(std::move(policy), std::move(rule));
  if (!r) base::fatal("SubnetPolicy::add_rule: invalid rule (use try_add_rule for fallible)");
  return std::move(*r);
}

namespace {

// The value the rule maps `tag` to, or 0 when the tag does not match.
uint8_t match(const SubnetRule& rule, std::string_view tag) {
  if (tag.empty() || rule.values.empty() || !tag.starts_with(rule.tag_prefix)) return 0;
  const std::string_view rest = tag.substr(rule.tag_prefix.size());
  auto it = rule.values.find(absl::string_view(rest.data(), rest.size()));
  return it == rule.values.end() ? 0 : it->second;
}

template <class S>
SubnetId assign_texts(const std::vector<SubnetRule>& rules, std::span<const S> tags) {
  if (rules.empty() || tags.empty()) return SubnetId::global();
  std::array<uint8_t, 4> levels{};
  for (const SubnetRule& rule : rules) {
    std::optional<std::string_view> best;
    uint8_t best_value = 0;
    for (const S& t : tags) {
      std::string_view text(t);
      const uint8_t v = match(rule, text);
      // string_view ordering is byte-wise with the shorter prefix first, so
      // the smallest text wins whatever the visiting order.
      if (v != 0 && (!best || text < *best)) {
        best = text;
        best_value = v;
      }
    }
    if (best) levels[rule.level] = best_value;
  }
  return SubnetId((uint32_t{levels[0]} << 24) | (uint32_t{levels[1]} << 16) |
                  (uint32_t{levels[2]} << 8) | levels[3]);
}

}  // namespace

SubnetId SubnetPolicy::assign(const CapabilitySet& capabilities) const {
  if (rules_.empty()) return SubnetId::global();
  std::vector<std::string> texts;
  texts.reserve(capabilities.tags.size());
  for (const Tag& t : capabilities.tags) texts.push_back(t.to_string());
  return assign_from_rendered_tags(std::span<const std::string>(texts));
}

SubnetId SubnetPolicy::assign_from_rendered_tags(std::span<const std::string> tags) const {
  return assign_texts(rules_, tags);
}

SubnetId SubnetPolicy::assign_from_rendered_tags(std::span<const std::string_view> tags) const {
  return assign_texts(rules_, tags);
}

bool SubnetPolicy::can_assign_non_global() const {
  for (const SubnetRule& r : rules_)
    for (const auto& [key, value] : r.values)
      if (value != 0 && !(r.tag_prefix.empty() && key.empty())) return true;
  return false;
}

}  // namespace zav::zura
