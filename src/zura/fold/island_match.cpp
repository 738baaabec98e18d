#include "zura/fold/island_match.h"

#include <algorithm>
#include <cmath>

namespace zav::zura {

namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Orders a before b; an unordered pair (a NaN) ties and goes by id.
int compare_f(float a, float b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

}  // namespace

std::optional<SelectionPolicy> selection_policy_from_name(std::string_view name) {
  if (name == "least_loaded") return SelectionPolicy::LeastLoaded;
  if (name == "pack") return SelectionPolicy::Pack;
  if (name == "load_band") return SelectionPolicy::LoadBand;
  if (name == "lowest_id") return SelectionPolicy::LowestId;
  return std::nullopt;
}

CapabilityQuery MatchCriteria::host_query() const {
  fold::CapabilityFilter f;
  f.tags_all = tags_all;
  f.tags_any = tags_any;
  f.tag_groups_all = tag_groups_all;
  f.region = region;
  return CapabilityQuery{CapabilityQuery::Composite{std::move(f)}};
}

std::vector<IslandRecord> match_island_records(const CapabilityFold& capabilities, const IslandTopologyFold& islands,
                                               const MatchCriteria& c, const CapabilityQuery& host_query,
                                               const HostIdSet& excluded) {
  IslandFoldKind::Query hosts;
  for (const auto& [key, m] : capabilities.query(host_query)) hosts.hosts.insert(key.second);
  for (uint64_t x : excluded) hosts.hosts.erase(x);
  if (hosts.hosts.empty()) return {};
  auto records = islands.query(hosts);
  std::erase_if(records, [&](const IslandRecord& r) {
    if (r.units.size() < c.min_units) return true;
    if (c.max_load && r.load > *c.max_load) return true;
    if (c.max_p50_latency_us && r.p50_latency_us > *c.max_p50_latency_us) return true;
    for (const auto& s : c.require_all) {
      if (!contains(r.capabilities, s)) return true;
    }
    if (!c.require_any.empty() &&
        std::none_of(c.require_any.begin(), c.require_any.end(), [&](const auto& s) { return contains(r.capabilities, s); }))
      return true;
    return false;
  });
  return records;
}

std::vector<uint64_t> select_islands(std::vector<IslandRecord> records, SelectionPolicy policy, float target) {
  auto by = [&](const IslandRecord& a, const IslandRecord& b) {
    int c = 0;
    switch (policy) {
      case SelectionPolicy::LeastLoaded: c = compare_f(a.load, b.load); break;
      case SelectionPolicy::Pack: c = compare_f(b.load, a.load); break;
      case SelectionPolicy::LoadBand: c = compare_f(std::fabs(a.load - target), std::fabs(b.load - target)); break;
      case SelectionPolicy::LowestId: break;
    }
    if (c != 0) return c < 0;
    return a.id < b.id;
  };
  std::stable_sort(records.begin(), records.end(), by);
  std::vector<uint64_t> ids;
  ids.reserve(records.size());
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

std::vector<uint64_t> match_islands(const CapabilityFold& capabilities, const IslandTopologyFold& islands,
                                    const MatchCriteria& c, const HostIdSet& excluded) {
  auto records = match_island_records(capabilities, islands, c, excluded);
  if (!c.prefer_capability) return select_islands(std::move(records), c.selection, c.load_band_target);
  std::vector<IslandRecord> preferred, rest;
  for (auto& r : records) (contains(r.capabilities, *c.prefer_capability) ? preferred : rest).push_back(std::move(r));
  auto out = select_islands(std::move(preferred), c.selection, c.load_band_target);
  auto tail = select_islands(std::move(rest), c.selection, c.load_band_target);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace zav::zura
