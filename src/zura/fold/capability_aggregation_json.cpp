// JSON forms of the aggregation queries.
#include <array>

#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "zura/fold/capability_aggregation.h"

namespace zav::zura {

namespace {

using base::JsonError;
using base::json::Reader;
using base::json::Value;
template <class T>
using R = base::Result<T, JsonError>;

// One record's members by name (object form) or position (array form).
struct Members {
  bool array = false;
  std::vector<std::pair<std::string, Value>> named;
  std::vector<Value> positional;

  const Value* get(std::string_view name, size_t position) const {
    if (array) return position < positional.size() ? &positional[position] : nullptr;
    for (const auto& [k, v] : named) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

R<Members> read_members(Reader& r, std::string_view expecting) {
  Members m;
  auto shape = r.begin_record(expecting);
  if (!shape) return base::fail(std::move(shape.error()));
  if (*shape == Reader::Shape::Array) {
    m.array = true;
    for (;;) {
      auto more = r.next_element();
      if (!more) return base::fail(std::move(more.error()));
      if (!*more) break;
      auto v = r.read_value();
      if (!v) return base::fail(std::move(v.error()));
      m.positional.push_back(std::move(*v));
    }
    return m;
  }
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) break;
    for (const auto& [k, v] : m.named) {
      if (k == key) return base::fail(r.data_error(base::json::duplicate_field(key)));
    }
    if (auto c = r.colon(); !c) return base::fail(std::move(c.error()));
    auto v = r.read_value();
    if (!v) return base::fail(std::move(v.error()));
    m.named.emplace_back(key, std::move(*v));
  }
  return m;
}

struct Fields {
  Reader& r;
  const Members& m;
  size_t offset;  // 1 for tagged arrays, whose element 0 is the kind

  R<const Value*> required(std::string_view name, size_t index) {
    const Value* v = m.get(name, index + offset);
    if (!v) return base::fail(r.data_error(base::json::missing_field(name)));
    return v;
  }
  R<std::string> string(std::string_view name, size_t index) {
    auto v = required(name, index);
    if (!v) return base::fail(std::move(v.error()));
    if (!(*v)->as_string()) return base::fail(r.data_error(base::json::invalid_type("a value", "a string") + " at `" + std::string(name) + "`"));
    return *(*v)->as_string();
  }
  // Absent or null in the object form; null in the array form.
  R<std::optional<std::string>> opt_string(std::string_view name, size_t index) {
    const Value* v = m.get(name, index + offset);
    if (!v) {
      if (m.array) return base::fail(r.data_error(base::json::missing_field(name)));
      return std::optional<std::string>();
    }
    if (v->is_null()) return std::optional<std::string>();
    if (!v->as_string()) return base::fail(r.data_error(base::json::invalid_type("a value", "a string or null")));
    return std::optional<std::string>(*v->as_string());
  }
  R<TaxonomyAxis> axis(std::string_view name, size_t index) {
    auto s = string(name, index);
    if (!s) return base::fail(std::move(s.error()));
    auto a = axis_from_name(*s);
    if (!a) return base::fail(r.data_error(base::json::unknown_variant(*s, kTaxonomyAxisNames.data(), kTaxonomyAxisNames.size())));
    return *a;
  }
};

template <size_t N>
R<std::pair<size_t, Members>> read_tagged(Reader& r, std::string_view expecting,
                                          const std::array<std::string_view, N>& kinds) {
  auto m = read_members(r, expecting);
  if (!m) return base::fail(std::move(m.error()));
  const Value* kind = m->get("kind", 0);
  if (!kind) return base::fail(r.data_error(base::json::missing_field("kind")));
  if (!kind->as_string()) return base::fail(r.data_error(base::json::invalid_type("a value", "a string")));
  for (size_t i = 0; i < N; ++i) {
    if (kinds[i] == *kind->as_string()) return std::pair{i, std::move(*m)};
  }
  return base::fail(r.data_error(base::json::unknown_variant(*kind->as_string(), kinds.data(), N)));
}

constexpr std::array<std::string_view, 6> kMatcherKinds{"exact", "prefix", "axis", "axis_key", "regex", "version_range"};
constexpr std::array<std::string_view, 6> kGroupKinds{"class", "state", "region", "publisher", "tag_stem", "tag_value"};
constexpr std::array<std::string_view, 6> kAggKinds{"count", "distinct_publishers", "distinct_values",
                                                    "sum_numeric_tag", "min_numeric_tag", "max_numeric_tag"};

#define ZAV_TRY_SET(dst, expr)                               \
  do {                                                       \
    auto _v = (expr);                                        \
    if (!_v) return base::fail(std::move(_v.error()));       \
    dst = std::move(*_v);                                    \
  } while (0)

R<TagMatcher> matcher_from(Reader& r, const std::pair<size_t, Members>& t) {
  TagMatcher m;
  m.kind = static_cast<TagMatcher::Kind>(t.first);
  Fields f{r, t.second, 1};
  switch (m.kind) {
    case TagMatcher::Kind::Exact:
    case TagMatcher::Kind::Prefix: ZAV_TRY_SET(m.value, f.string("value", 0)); break;
    case TagMatcher::Kind::Axis: ZAV_TRY_SET(m.axis, f.axis("axis", 0)); break;
    case TagMatcher::Kind::AxisKey:
      ZAV_TRY_SET(m.axis, f.axis("axis", 0));
      ZAV_TRY_SET(m.value, f.string("key", 1));
      break;
    case TagMatcher::Kind::Regex: ZAV_TRY_SET(m.value, f.string("pattern", 0)); break;
    case TagMatcher::Kind::VersionRange:
      ZAV_TRY_SET(m.value, f.string("axis_key", 0));
      ZAV_TRY_SET(m.min, f.opt_string("min", 1));
      ZAV_TRY_SET(m.max, f.opt_string("max", 2));
      break;
  }
  return m;
}

R<GroupBy> group_from(Reader& r, const std::pair<size_t, Members>& t) {
  GroupBy g;
  g.kind = static_cast<GroupBy::Kind>(t.first);
  Fields f{r, t.second, 1};
  if (g.kind == GroupBy::Kind::TagStem) ZAV_TRY_SET(g.prefix, f.string("prefix", 0));
  if (g.kind == GroupBy::Kind::TagValue) {
    ZAV_TRY_SET(g.axis, f.axis("axis", 0));
    ZAV_TRY_SET(g.key, f.string("key", 1));
  }
  return g;
}

// Re-reads a generic value as a tagged record.
template <class T, class F, size_t N>
R<T> reread(Reader& outer, const Value& v, std::string_view expecting, const std::array<std::string_view, N>& kinds,
            F from) {
  const std::string text = base::json::to_string(v);
  Reader r(text);
  // A position inside the re-serialised member would point nowhere in the
  // caller's text: the outer reader's position is the one reported.
  auto t = read_tagged(r, expecting, kinds);
  if (!t) return base::fail(outer.data_error(std::move(t.error().description)));
  auto out = from(r, *t);
  if (!out) return base::fail(outer.data_error(std::move(out.error().description)));
  return out;
}

}  // namespace

base::Result<TagMatcher, JsonError> TagMatcher::from_json(std::string_view text) {
  Reader r(text);
  auto t = read_tagged(r, "enum TagMatcher", kMatcherKinds);
  if (!t) return base::fail(std::move(t.error()));
  auto m = matcher_from(r, *t);
  if (!m) return m;
  if (auto ok = r.finish(); !ok) return base::fail(std::move(ok.error()));
  return m;
}

base::Result<GroupBy, JsonError> GroupBy::from_json(std::string_view text) {
  Reader r(text);
  auto t = read_tagged(r, "enum GroupBy", kGroupKinds);
  if (!t) return base::fail(std::move(t.error()));
  auto g = group_from(r, *t);
  if (!g) return g;
  if (auto ok = r.finish(); !ok) return base::fail(std::move(ok.error()));
  return g;
}

base::Result<Aggregation, JsonError> Aggregation::from_json(std::string_view text) {
  Reader r(text);
  auto t = read_tagged(r, "enum Aggregation", kAggKinds);
  if (!t) return base::fail(std::move(t.error()));
  Aggregation a;
  a.kind = static_cast<Aggregation::Kind>(t->first);
  Fields f{r, t->second, 1};
  if (a.kind == Aggregation::Kind::DistinctValues) {
    ZAV_TRY_SET(a.axis, f.axis("axis", 0));
    ZAV_TRY_SET(a.key, f.string("key", 1));
  } else if (a.kind != Aggregation::Kind::Count && a.kind != Aggregation::Kind::DistinctPublishers) {
    ZAV_TRY_SET(a.axis_key, f.string("axis_key", 0));
  }
  if (auto ok = r.finish(); !ok) return base::fail(std::move(ok.error()));
  return a;
}

base::Result<CapacityQuery, JsonError> CapacityQuery::from_json(std::string_view text) {
  Reader r(text);
  auto m = read_members(r, "struct CapacityQuery");
  if (!m) return base::fail(std::move(m.error()));
  Fields f{r, *m, 0};
  CapacityQuery q;
  const Value* matcher = m->get("matcher", 0);
  if (m->array && !matcher) return base::fail(r.data_error(base::json::missing_field("matcher")));
  if (matcher && !matcher->is_null()) {
    ZAV_TRY_SET(q.matcher, (reread<TagMatcher>(r, *matcher, "enum TagMatcher", kMatcherKinds, matcher_from)));
  }
  auto group = f.required("group_by", 1);
  if (!group) return base::fail(std::move(group.error()));
  ZAV_TRY_SET(q.group_by, (reread<GroupBy>(r, **group, "enum GroupBy", kGroupKinds, group_from)));
  const Value* rtt = m->get("max_rtt_ms", 2);
  if (m->array && !rtt) return base::fail(r.data_error(base::json::missing_field("max_rtt_ms")));
  if (rtt && !rtt->is_null()) {
    const uint64_t* n = rtt->as_u64();
    if (!n || *n > UINT32_MAX) return base::fail(r.data_error(base::json::invalid_type("a value", "u32")));
    q.max_rtt_ms = static_cast<uint32_t>(*n);
  }
  ZAV_TRY_SET(q.sum_axis_key, f.opt_string("sum_axis_key", 3));
  auto limit = f.required("limit", 4);
  if (!limit) return base::fail(std::move(limit.error()));
  const uint64_t* n = (*limit)->as_u64();
  if (!n) return base::fail(r.data_error(base::json::invalid_type("a value", "usize")));
  q.limit = *n;
  if (auto ok = r.finish(); !ok) return base::fail(std::move(ok.error()));
  return q;
}

}  // namespace zav::zura
