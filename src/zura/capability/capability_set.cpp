#include "zura/capability/capability_set.h"

#include <cctype>

#include "base/decimal.h"
#include "zura/capability/greedy_capability.h"
#include "zura/capability/modality.h"

namespace zav::zura {

CapabilitySet CapabilitySet::add_tag(std::string_view text) && {
  if (auto tag = Tag::parse_user(text)) tags.insert(std::move(*tag));
  return std::move(*this);
}

CapabilitySet CapabilitySet::remove_tag(std::string_view text) && {
  if (auto tag = Tag::parse_user(text)) tags.erase(*tag);
  return std::move(*this);
}

CapabilitySet CapabilitySet::with_metadata(std::string key, std::string value) && {
  metadata.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

CapabilitySet CapabilitySet::with_subnet_local_scope() && {
  if (auto tag = Tag::parse(kSubnetLocalScopeTag)) tags.insert(std::move(*tag));
  return std::move(*this);
}

bool CapabilitySet::has_indexed_software_value(std::string_view prefix, std::string_view field,
                                               std::string_view value) const {
  for (const Tag& t : tags) {
    if (!t.has_value() || t.axis() != TaxonomyAxis::Software || t.value() != value) continue;
    std::string_view key = t.key();
    if (!key.starts_with(prefix)) continue;
    key.remove_prefix(prefix.size());
    size_t dot = key.find('.');
    if (dot != std::string_view::npos && key.substr(dot + 1) == field) return true;
  }
  return false;
}

std::vector<Modality> modalities_from_str(std::string_view value) {
  std::vector<Modality> out;
  for (;;) {
    size_t comma = value.find(',');
    out.push_back(modality_from_str(value.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

std::optional<TopologyScope> topology_scope_parse_wire(std::string_view word) {
  static constexpr std::string_view kNames[] = {"node", "zone", "region", "zura"};
  if (word.empty()) return std::nullopt;
  for (size_t i = 0; i < std::size(kNames); ++i) {
    std::string_view n = kNames[i];
    if (n.size() != word.size()) continue;
    bool same = true;
    for (size_t j = 0; j < n.size() && same; ++j) {
      char c = word[j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == n[j];
    }
    if (same) return static_cast<TopologyScope>(i);
  }
  return std::nullopt;
}

GreedyCapability GreedyCapability::from_capability_set(const CapabilitySet& set) {
  GreedyCapability g;
  for (const Tag& t : set.tags) {
    if (!t.is_axis() || t.axis() != TaxonomyAxis::Brimholt) continue;
    if (!t.has_value()) {
      if (t.key() == "greedy.enabled") g.enabled = true;
      continue;
    }
    if (t.key() == "greedy.proximity") {
      g.proximity = base::parse_decimal<uint8_t>(t.value()).value_or(0);
    } else if (t.key() == "greedy.scope") {
      if (auto s = topology_scope_parse_wire(t.value())) g.scope = *s;
    }
  }
  return g;
}

}  // namespace zav::zura
