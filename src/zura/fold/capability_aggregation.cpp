#include "zura/fold/capability_aggregation.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "base/decimal.h"
#include "base/json_reader.h"
#include "base/saturating.h"
#include "base/json_value.h"
#include "base/text_quote.h"
#include "zura/capability/tag.h"

namespace zav::zura {

namespace {

constexpr std::array<std::string_view, 4> kStateLabels{"idle", "busy", "reserved", "faulty"};

// Decimal u64: digits, one optional leading '+', no overflow.
std::optional<uint64_t> numeric_value(std::string_view v) { return base::parse_decimal<uint64_t>(v); }

bool numeric_ident(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_ident(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::vector<std::string>> idents(std::string_view s, bool pre) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!valid_ident(part)) return std::nullopt;
    if (pre && numeric_ident(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::strong_ordering compare_idents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool na = numeric_ident(a[i]), nb = numeric_ident(b[i]);
    if (na && nb) {
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      if (auto c = a[i] <=> b[i]; c != 0) return c;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<StrictSemver> StrictSemver::parse(std::string_view text) {
  StrictSemver v;
  auto plus = text.find('+');
  std::string_view core = text.substr(0, plus);
  if (plus != std::string_view::npos) {
    auto b = idents(text.substr(plus + 1), false);
    if (!b) return std::nullopt;
    v.build = std::move(*b);
  }
  auto dash = core.find('-');
  if (dash != std::string_view::npos) {
    auto p = idents(core.substr(dash + 1), true);
    if (!p) return std::nullopt;
    v.pre = std::move(*p);
    core = core.substr(0, dash);
  }
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto num = core.substr(0, dot);
    if (!numeric_ident(num) || (num.size() > 1 && num[0] == '0')) return std::nullopt;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
    if (ec != std::errc()) return std::nullopt;
    core = i < 2 ? core.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::strong_ordering operator<=>(const StrictSemver& a, const StrictSemver& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_idents(a.pre, b.pre); c != 0) return c;
  return compare_idents(a.build, b.build);
}

std::string TagMatcherError::to_string() const {
  return "TagMatcher::Regex { pattern: " + base::quoted_form(pattern) +
         " } requires the `regex` build option, which this build was made without; rebuild with that option "
         "enabled, or use a different matcher (Exact / Prefix / Axis / AxisKey / VersionRange).";
}

std::optional<std::pair<TaxonomyAxis, std::string>> split_axis_key(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto axis = axis_from_name(text.substr(0, dot));
  if (!axis) return std::nullopt;
  return std::pair{*axis, std::string(text.substr(dot + 1))};
}

std::optional<std::string> axis_value_for(std::string_view tag, TaxonomyAxis axis, std::string_view key) {
  auto t = Tag::parse(tag);
  if (!t || !t->has_value() || t->axis() != axis || t->key() != key) return std::nullopt;
  return t->value();
}

base::Result<CompiledMatcher, TagMatcherError> CompiledMatcher::compile(const TagMatcher& m) {
  CompiledMatcher c;
  switch (m.kind) {
    case TagMatcher::Kind::Exact: c.kind_ = Kind::Exact; c.text_ = m.value; break;
    case TagMatcher::Kind::Prefix: c.kind_ = Kind::Prefix; c.text_ = m.value; break;
    case TagMatcher::Kind::Axis: c.kind_ = Kind::Axis; c.axis_ = m.axis; break;
    case TagMatcher::Kind::AxisKey: c.kind_ = Kind::AxisKey; c.axis_ = m.axis; c.text_ = m.value; break;
    case TagMatcher::Kind::Regex: return base::fail(TagMatcherError{m.value});
    case TagMatcher::Kind::VersionRange: {
      auto dot = m.value.find('.');
      auto axis = dot == std::string::npos ? std::nullopt : axis_from_name(std::string_view(m.value).substr(0, dot));
      if (!axis) break;  // matches nothing
      c.kind_ = Kind::VersionRange;
      c.axis_ = *axis;
      c.text_ = std::string_view(m.value).substr(dot + 1);
      if (m.min) c.lo_ = StrictSemver::parse(*m.min);
      if (m.max) c.hi_ = StrictSemver::parse(*m.max);
      break;
    }
  }
  return c;
}

bool CompiledMatcher::matches(std::string_view tag) const {
  switch (kind_) {
    case Kind::Exact: return tag == text_;
    case Kind::Prefix: return tag.starts_with(text_);
    case Kind::Axis: {
      auto t = Tag::parse(tag);
      return t && t->is_axis() && t->axis() == axis_;
    }
    case Kind::AxisKey: {
      auto t = Tag::parse(tag);
      return t && t->addresses(axis_, text_);
    }
    case Kind::VersionRange: {
      auto v = axis_value_for(tag, axis_, text_);
      if (!v) return false;
      auto ver = StrictSemver::parse(*v);
      return ver && !(lo_ && *ver < *lo_) && !(hi_ && *ver > *hi_);
    }
    case Kind::Nothing: return false;
  }
  return false;
}

bool CompiledMatcher::matches_any(const std::vector<std::string>& tags) const {
  return std::any_of(tags.begin(), tags.end(), [&](const std::string& t) { return matches(t); });
}

std::vector<std::string> GroupBy::bucket_keys(const CapabilityMembership& m, uint64_t publisher) const {
  std::vector<std::string> out;
  switch (kind) {
    case Kind::Class: out.push_back(fmt::format("{:#x}", m.member_id)); return out;
    case Kind::State: out.emplace_back(kStateLabels[static_cast<size_t>(m.state)]); return out;
    case Kind::Region: out.push_back(m.region.value_or("(none)")); return out;
    case Kind::Publisher: out.push_back(fmt::format("{:#x}", publisher)); return out;
    case Kind::TagStem:
      for (const auto& t : m.tags) {
        if (!t.starts_with(prefix)) continue;
        if (t.size() == prefix.size()) {
          out.emplace_back("(present)");
        } else if (t[prefix.size()] == '.') {
          auto rest = std::string_view(t).substr(prefix.size() + 1);
          auto stem = rest.substr(0, rest.find_first_of(".:="));
          if (!stem.empty()) out.emplace_back(stem);
        }
      }
      break;
    case Kind::TagValue:
      for (const auto& t : m.tags) {
        if (auto v = axis_value_for(t, axis, key)) out.push_back(std::move(*v));
      }
      break;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<std::vector<std::pair<std::string, uint64_t>>, TagMatcherError> aggregate(
    const CapabilityFold& fold, const std::optional<TagMatcher>& matcher, const GroupBy& group_by,
    const Aggregation& agg) {
  std::optional<CompiledMatcher> compiled;
  if (matcher) {
    auto c = CompiledMatcher::compile(*matcher);
    if (!c) return base::fail(c.error());
    compiled = std::move(*c);
  }
  std::optional<std::pair<TaxonomyAxis, std::string>> numeric;
  const bool is_numeric = agg.kind == Aggregation::Kind::SumNumericTag || agg.kind == Aggregation::Kind::MinNumericTag ||
                          agg.kind == Aggregation::Kind::MaxNumericTag;
  if (is_numeric) numeric = split_axis_key(agg.axis_key);
  struct Accum {
    uint64_t count = 0;
    absl::flat_hash_set<uint64_t> publishers;
    absl::flat_hash_set<std::string> values;
    uint64_t sum = 0;
    std::optional<uint64_t> min, max;
  };
  absl::flat_hash_map<std::string, Accum> buckets;
  {
    auto r = fold.read_state();
    for (const auto& [key, e] : r->entries) {
      const auto& m = e.payload;
      if (compiled && !compiled->matches_any(m.tags)) continue;
      for (auto& label : group_by.bucket_keys(m, key.second)) {
        auto& a = buckets[label];
        a.count = base::saturating_add(a.count, 1);
        a.publishers.insert(key.second);
        if (agg.kind == Aggregation::Kind::DistinctValues) {
          for (const auto& t : m.tags) {
            if (auto v = axis_value_for(t, agg.axis, agg.key)) a.values.insert(std::move(*v));
          }
        } else if (numeric) {
          for (const auto& t : m.tags) {
            auto v = axis_value_for(t, numeric->first, numeric->second);
            auto n = v ? numeric_value(*v) : std::nullopt;
            if (!n) continue;
            a.sum = base::saturating_add(a.sum, *n);
            a.min = a.min ? std::min(*a.min, *n) : *n;
            a.max = a.max ? std::max(*a.max, *n) : *n;
          }
        }
      }
    }
  }
  std::vector<std::pair<std::string, uint64_t>> out;
  out.reserve(buckets.size());
  for (auto& [label, a] : buckets) {
    uint64_t v = 0;
    switch (agg.kind) {
      case Aggregation::Kind::Count: v = a.count; break;
      case Aggregation::Kind::DistinctPublishers: v = a.publishers.size(); break;
      case Aggregation::Kind::DistinctValues: v = a.values.size(); break;
      case Aggregation::Kind::SumNumericTag: v = a.sum; break;
      case Aggregation::Kind::MinNumericTag: v = a.min.value_or(0); break;
      case Aggregation::Kind::MaxNumericTag: v = a.max.value_or(0); break;
    }
    out.emplace_back(label, v);
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::vector<CapacityRow>, TagMatcherError> capacity_ranking(const CapabilityFold& fold,
                                                                         const CapacityQuery& q, const RttLookup& rtt) {
  std::optional<CompiledMatcher> compiled;
  if (q.matcher) {
    auto c = CompiledMatcher::compile(*q.matcher);
    if (!c) return base::fail(c.error());
    compiled = std::move(*c);
  }
  std::optional<std::pair<TaxonomyAxis, std::string>> sum_key;
  if (q.sum_axis_key) sum_key = split_axis_key(*q.sum_axis_key);
  absl::flat_hash_map<std::string, CapacityRow> rows;
  {
    auto r = fold.read_state();
    for (const auto& [key, e] : r->entries) {
      const auto& m = e.payload;
      if (m.state == NodeState::Faulty) continue;
      if (compiled && !compiled->matches_any(m.tags)) continue;
      if (q.max_rtt_ms) {
        auto ms = rtt ? rtt(key.second) : std::nullopt;
        if (!ms || *ms > *q.max_rtt_ms) continue;
      }
      auto labels = q.group_by.bucket_keys(m, key.second);
      if (labels.empty()) continue;
      uint64_t cap = 0;
      if (sum_key) {
        for (const auto& t : m.tags) {
          auto v = axis_value_for(t, sum_key->first, sum_key->second);
          if (auto n = v ? numeric_value(*v) : std::nullopt) cap = base::saturating_add(cap, *n);
        }
      }
      for (auto& label : labels) {
        auto& row = rows[label];
        uint64_t& slot = m.state == NodeState::Idle ? row.idle : m.state == NodeState::Busy ? row.busy : row.reserved;
        slot = base::saturating_add(slot, 1);
        if (sum_key) row.summed_capacity = base::saturating_add(row.summed_capacity.value_or(0), cap);
      }
    }
  }
  std::vector<CapacityRow> out;
  out.reserve(rows.size());
  for (auto& [label, row] : rows) {
    row.bucket = label;
    row.available = base::saturating_add(base::saturating_add(row.idle, row.busy), row.reserved);
    out.push_back(std::move(row));
  }
  std::stable_sort(out.begin(), out.end(), [](const CapacityRow& a, const CapacityRow& b) {
    if (a.available != b.available) return a.available > b.available;
    return a.bucket < b.bucket;
  });
  if (q.limit > 0 && out.size() > q.limit) out.resize(q.limit);
  return out;
}

}  // namespace zav::zura
