#include "zura/fold/capability_index.h"

#include "zura/capability/tag.h"

namespace zav::zura {

namespace {

// The part between `prefix` and the next '.', and whether what follows that
// '.' is exactly `field`.
bool indexed_field(std::string_view key, std::string_view prefix, std::string_view field) {
  if (!key.starts_with(prefix)) return false;
  auto rest = key.substr(prefix.size());
  auto dot = rest.find('.');
  return dot != std::string_view::npos && rest.substr(dot + 1) == field;
}

template <class Map, class V>
void add_posting(Map& m, const V& value, const CapabilityKey& key) {
  m[value].insert(key);
}

template <class Map, class V>
void remove_posting(Map& m, const V& value, const CapabilityKey& key) {
  auto it = m.find(value);
  if (it == m.end()) return;
  it->second.erase(key);
  if (it->second.empty()) m.erase(it);
}

template <class Map, class V>
const PostingSet* find_set(const Map& m, const V& v) {
  auto it = m.find(v);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<std::string> derive_synthetic_index_tags(const CapabilityMembership& m) {
  std::vector<std::string> out;
  for (const auto& text : m.tags) {
    auto tag = Tag::parse(text);
    if (!tag || !tag->is_axis() || tag->axis() != TaxonomyAxis::Software) continue;
    const std::string& k = tag->key();
    if (indexed_field(k, "model.", "id")) {
      out.push_back("model:" + tag->value());
    } else if (indexed_field(k, "tool.", "tool_id")) {
      out.push_back("tool:" + tag->value());
    }
  }
  if (m.hardware && (m.hardware->gpu_vendor || m.hardware->gpu_count > 0)) {
    out.emplace_back("gpu:present");
    if (m.hardware->gpu_vendor) out.push_back("gpu:vendor:" + *m.hardware->gpu_vendor);
  }
  return out;
}

void CapabilityIndexInner::on_insert(const CapabilityKey& key, const FoldEntry<CapabilityMembership>& entry) {
  const auto& m = entry.payload;
  for (const auto& t : m.tags) add_posting(literal, t, key);
  for (const auto& t : derive_synthetic_index_tags(m)) add_posting(synthetic, t, key);
  if (m.region) add_posting(region, *m.region, key);
  add_posting(state, m.state, key);
}

void CapabilityIndexInner::on_remove(const CapabilityKey& key, const FoldEntry<CapabilityMembership>& entry) {
  const auto& m = entry.payload;
  for (const auto& t : m.tags) remove_posting(literal, t, key);
  for (const auto& t : derive_synthetic_index_tags(m)) remove_posting(synthetic, t, key);
  if (m.region) remove_posting(region, *m.region, key);
  remove_posting(state, m.state, key);
}

bool CapabilityIndexInner::index_payload_equivalent(const FoldEntry<CapabilityMembership>& a,
                                                    const FoldEntry<CapabilityMembership>& b) {
  const auto& x = a.payload;
  const auto& y = b.payload;
  return x.state == y.state && x.region == y.region && x.tags == y.tags && x.hardware == y.hardware;
}

const PostingSet* CapabilityIndexInner::literal_set(std::string_view t) const {
  return find_set(literal, absl::string_view(t.data(), t.size()));
}
const PostingSet* CapabilityIndexInner::synthetic_set(std::string_view t) const {
  return find_set(synthetic, absl::string_view(t.data(), t.size()));
}
const PostingSet* CapabilityIndexInner::region_set(std::string_view r) const {
  return find_set(region, absl::string_view(r.data(), r.size()));
}
const PostingSet* CapabilityIndexInner::state_set(NodeState s) const { return find_set(state, s); }

}  // namespace zav::zura
