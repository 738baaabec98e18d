#include "ulbrin/aggregate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "base/compact_writer.h"
#include "ulbrin/join.h"
#include "ulbrin/row_view.h"

namespace zav::ulbrin {
namespace {

using base::json::Value;
using Kind = AggregateValue::Kind;

// The grouping an aggregate runs under: none, or a row-intrinsic key.
using Grouping = std::optional<GroupKey::Kind>;

base::Result<Grouping, ZuraError> grouping_of(const std::optional<JoinKeyMode>& group_by) {
  if (!group_by) return Grouping{};
  switch (group_by->kind) {
    case JoinKeyMode::Kind::Origin: return Grouping{GroupKey::Kind::Origin};
    case JoinKeyMode::Kind::Seq: return Grouping{GroupKey::Kind::Seq};
    case JoinKeyMode::Kind::OriginSeq: return Grouping{GroupKey::Kind::OriginSeq};
    case JoinKeyMode::Kind::Field:
      if (group_by->path == "origin") return Grouping{GroupKey::Kind::Origin};
      if (group_by->path == "seq") return Grouping{GroupKey::Kind::Seq};
      if (group_by->path == "origin,seq") return Grouping{GroupKey::Kind::OriginSeq};
      break;
  }
  return base::fail(ZuraError::planner("aggregate group_by on the payload field \"" + group_by->path +
                                       "\" is not supported; group by origin, seq or both"));
}

JoinKeyMode key_mode_of(GroupKey::Kind k) {
  switch (k) {
    case GroupKey::Kind::Origin: return JoinKeyMode::origin();
    case GroupKey::Kind::Seq: return JoinKeyMode::seq();
    case GroupKey::Kind::OriginSeq: return JoinKeyMode::origin_seq();
  }
  return JoinKeyMode::origin();
}

template <class Acc>
struct Group {
  std::optional<GroupKey> key;
  Acc acc{};
};

// Runs `add(acc, contribution)` for every row whose `contribute(row)` gives
// a value, one accumulator per group in key-byte order (one unkeyed group
// when there is no grouping, present even for no rows).
template <class Acc, class Contribute, class Add>
std::map<std::string, Group<Acc>> group_rows(const std::vector<ResultRow>& rows, const Grouping& grouping,
                                             Contribute&& contribute, Add&& add) {
  std::map<std::string, Group<Acc>> groups;
  if (!grouping) {
    Group<Acc>& g = groups[std::string()];
    for (const ResultRow& row : rows) {
      auto c = contribute(row);
      if (c) add(g.acc, std::move(*c));
    }
    return groups;
  }
  const JoinKeyMode mode = key_mode_of(*grouping);
  for (const ResultRow& row : rows) {
    auto c = contribute(row);
    if (!c) continue;
    auto key = try_encode_join_key(row, mode);
    if (!key) continue;
    auto [it, fresh] = groups.try_emplace(std::move(*key));
    if (fresh) it->second.key = GroupKey{*grouping, row.origin, row.seq.value};
    add(it->second.acc, std::move(*c));
  }
  return groups;
}

// Builds the output rows from the groups, `value(acc)` giving each one's value.
template <class Acc, class ValueOf>
std::vector<ResultRow> emit(std::map<std::string, Group<Acc>>& groups, ValueOf&& value) {
  std::vector<ResultRow> out;
  out.reserve(groups.size());
  for (auto& [key, g] : groups) out.push_back(encode_aggregate_payload(g.key, value(g.acc)));
  return out;
}

// A GroupKey keeps only the fields of its kind.
std::optional<GroupKey> normalised(std::optional<GroupKey> k) {
  if (k) {
    if (k->kind == GroupKey::Kind::Origin) k->seq = 0;
    if (k->kind == GroupKey::Kind::Seq) k->origin = 0;
  }
  return k;
}

struct Unit {};
std::optional<Unit> every_row(const ResultRow&) { return Unit{}; }

struct NumericAcc {
  double sum = 0;
  uint64_t n = 0;
};

// a.min(b) and a.max(b) where a NaN operand gives way to the other.
double fold_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : (b < a ? b : a); }
double fold_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : (b > a ? b : a); }

int64_t total_order_key(double d) {
  int64_t x = std::bit_cast<int64_t>(d);
  return x ^ static_cast<int64_t>(static_cast<uint64_t>(x >> 63) >> 1);
}

}  // namespace

std::optional<double> extract_numeric(const ResultRow& row, std::string_view path) {
  if (path == "seq") return static_cast<double>(row.seq.value);
  if (path == "origin") return static_cast<double>(row.origin);
  auto v = parse_payload(row);
  if (!v) return std::nullopt;
  const Value* at = walk_path(*v, path);
  if (!at) return std::nullopt;
  if (const bool* b = at->as_bool()) return *b ? 1.0 : 0.0;
  if (const uint64_t* u = at->as_u64()) return static_cast<double>(*u);
  if (const int64_t* i = at->as_i64()) return static_cast<double>(*i);
  if (const double* d = at->as_f64()) return *d;
  return std::nullopt;
}

std::optional<double> percentile_of(std::vector<double>& values, double p) {
  if (values.empty()) return std::nullopt;
  if (values.size() == 1) return values[0];
  if (!std::isnan(p)) p = std::clamp(p, 0.0, 1.0);
  std::stable_sort(values.begin(), values.end(),
                   [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  const double at = std::floor(static_cast<double>(values.size() - 1) * p);
  size_t index = 0;  // a NaN position is 0
  if (at >= static_cast<double>(std::numeric_limits<size_t>::max())) {
    index = std::numeric_limits<size_t>::max();
  } else if (at > 0) {
    index = static_cast<size_t>(at);
  }
  return values[std::min(index, values.size() - 1)];
}

AggregateResult execute_aggregate_count(std::vector<ResultRow> rows, const std::optional<JoinKeyMode>& group_by) {
  auto grouping = grouping_of(group_by);
  if (!grouping) return base::fail(std::move(grouping.error()));
  if (!*grouping) {
    return std::vector<ResultRow>{encode_aggregate_payload(std::nullopt, {Kind::Count, rows.size(), {}})};
  }
  auto groups = group_rows<uint64_t>(rows, *grouping, every_row, [](uint64_t& n, Unit) {
    if (n != std::numeric_limits<uint64_t>::max()) ++n;
  });
  return emit(groups, [](uint64_t n) { return AggregateValue{Kind::Count, n, {}}; });
}

AggregateResult execute_aggregate_numeric(std::vector<ResultRow> rows, const std::optional<JoinKeyMode>& group_by,
                                          std::string_view field_path, NumericAggregateKind kind) {
  auto grouping = grouping_of(group_by);
  if (!grouping) return base::fail(std::move(grouping.error()));
  auto groups = group_rows<NumericAcc>(
      rows, *grouping, [&](const ResultRow& r) { return extract_numeric(r, field_path); },
      [](NumericAcc& a, double x) {
        a.sum += x;
        ++a.n;
      });
  return emit(groups, [&](const NumericAcc& a) {
    if (kind == NumericAggregateKind::Sum) return AggregateValue{Kind::Sum, 0, a.sum};
    std::optional<double> avg;
    if (a.n > 0) avg = a.sum / static_cast<double>(a.n);
    return AggregateValue{Kind::Avg, 0, avg};
  });
}

AggregateResult execute_aggregate_reduction(std::vector<ResultRow> rows, const std::optional<JoinKeyMode>& group_by,
                                            std::string_view field_path, NumericReductionKind kind) {
  auto grouping = grouping_of(group_by);
  if (!grouping) return base::fail(std::move(grouping.error()));
  auto groups = group_rows<std::vector<double>>(
      rows, *grouping, [&](const ResultRow& r) { return extract_numeric(r, field_path); },
      [](std::vector<double>& v, double x) { v.push_back(x); });
  return emit(groups, [&](std::vector<double>& v) {
    switch (kind.kind) {
      case NumericReductionKind::Kind::Min:
      case NumericReductionKind::Kind::Max: {
        const bool is_min = kind.kind == NumericReductionKind::Kind::Min;
        std::optional<double> out;
        if (!v.empty()) {
          double acc = v[0];
          for (size_t i = 1; i < v.size(); ++i) acc = is_min ? fold_min(acc, v[i]) : fold_max(acc, v[i]);
          out = acc;
        }
        return AggregateValue{is_min ? Kind::Min : Kind::Max, 0, out};
      }
      case NumericReductionKind::Kind::Percentile: break;
    }
    return AggregateValue{Kind::Percentile, 0, percentile_of(v, kind.p)};
  });
}

AggregateResult execute_aggregate_distinct(const std::vector<ResultRow>& rows,
                                           const std::optional<JoinKeyMode>& group_by, std::string_view field_path) {
  auto grouping = grouping_of(group_by);
  if (!grouping) return base::fail(std::move(grouping.error()));
  auto groups = group_rows<std::set<std::string>>(
      rows, *grouping, [&](const ResultRow& r) { return extract_string_projection(r, field_path); },
      [](std::set<std::string>& s, std::string x) { s.insert(std::move(x)); });
  return emit(groups, [](const std::set<std::string>& s) { return AggregateValue{Kind::DistinctCount, s.size(), {}}; });
}

ResultRow encode_aggregate_payload(const std::optional<GroupKey>& group, const AggregateValue& value) {
  ResultRow row;
  base::compact::Writer w(row.payload);
  w.option(normalised(group), [](base::compact::Writer& w, const GroupKey& k) {
    w.enum_index(static_cast<uint32_t>(k.kind));
    if (k.kind != GroupKey::Kind::Seq) w.u64(k.origin);
    if (k.kind != GroupKey::Kind::Origin) w.u64(k.seq);
  });
  w.enum_index(static_cast<uint32_t>(value.kind));
  switch (value.kind) {
    case Kind::Count:
    case Kind::DistinctCount: w.u64(value.count); break;
    case Kind::Sum: w.f64(value.value.value_or(0.0)); break;
    default: w.option(value.value, &base::compact::Writer::f64); break;
  }
  return row;
}

base::Result<AggregateRowPayload, base::CompactError> decode_aggregate_payload(std::span<const uint8_t> payload) {
  using base::CompactError;
  using base::CompactErrorKind;
  base::compact::Reader r(payload);
  AggregateRowPayload out;
  auto present = r.u8();
  if (!present) return base::fail(present.error());
  if (*present > 1) return base::fail(CompactError{CompactErrorKind::BadOption});
  if (*present == 1) {
    auto kind = r.enum_index();
    if (!kind) return base::fail(kind.error());
    if (*kind > 2) return base::fail(CompactError{CompactErrorKind::InvalidValue});
    GroupKey k{static_cast<GroupKey::Kind>(*kind), 0, 0};
    if (k.kind != GroupKey::Kind::Seq) {
      auto o = r.u64();
      if (!o) return base::fail(o.error());
      k.origin = *o;
    }
    if (k.kind != GroupKey::Kind::Origin) {
      auto s = r.u64();
      if (!s) return base::fail(s.error());
      k.seq = *s;
    }
    out.group = k;
  }
  auto kind = r.enum_index();
  if (!kind) return base::fail(kind.error());
  if (*kind > 6) return base::fail(CompactError{CompactErrorKind::InvalidValue});
  out.value.kind = static_cast<Kind>(*kind);
  switch (out.value.kind) {
    case Kind::Count:
    case Kind::DistinctCount: {
      auto n = r.u64();
      if (!n) return base::fail(n.error());
      out.value.count = *n;
      break;
    }
    case Kind::Sum: {
      auto x = r.f64();
      if (!x) return base::fail(x.error());
      out.value.value = *x;
      break;
    }
    default: {
      auto x = r.option(&base::compact::Reader::f64);
      if (!x) return base::fail(x.error());
      out.value.value = *x;
      break;
    }
  }
  return out;
}

}  // namespace zav::ulbrin
