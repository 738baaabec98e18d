// The static factories of `ZuraQuery` and the constructor operations they
// share with the builder.
//
// The factories run with the interpreter lock held: they convert their
// arguments in signature order, check them, and build one node around deep
// copies of their inputs, which stay untouched and usable.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/text_debug.h"
#include "base/text_float.h"
#include "base/text_quote.h"
#include "convert.h"
#include "ulbrin.h"

namespace zav::python {

using ulbrin::ExecutionPlan;
using ulbrin::JoinKeyMode;
using ulbrin::NodeBox;
using ulbrin::OperatorNode;

namespace {

uint32_t query_depth_after(uint32_t inner) {
  if (inner >= kMaxQueryNesting) raise_ulbrin("query nesting exceeds 128 levels");
  return inner + 1;
}

NodeBox query_copy_root(const PyZuraQuery& q) { return NodeBox(q.plan.root); }

std::optional<JoinKeyMode> parse_group_by(const std::optional<std::vector<std::string>>& names) {
  if (!names || names->empty()) return std::nullopt;
  if (names->size() == 1) {
    const std::string& n = names->front();
    if (n == "origin") return JoinKeyMode::origin();
    if (n == "seq") return JoinKeyMode::seq();
    raise_ulbrin("group_by field '" + n + "' is not a row-intrinsic key; only 'origin' / 'seq' supported");
  }
  if (names->size() == 2 && (*names)[0] == "origin" && (*names)[1] == "seq") return JoinKeyMode::origin_seq();
  std::vector<std::string> quoted;
  quoted.reserve(names->size());
  for (const auto& n : *names) quoted.push_back(base::quoted_form(n));
  raise_ulbrin("group_by shape " + base::debug_list(quoted) +
               " not supported; use [], ['origin'], ['seq'], or ['origin', 'seq']");
}

}  // namespace

PyZuraQuery query_of(OperatorNode node, uint32_t depth) { return {ExecutionPlan{std::move(node), {}}, depth}; }

// The constructor operations, shared by the factories and the builder. Each
// takes its input borrowed and returns a new query or raises.
namespace query_ops {

PyZuraQuery filter(const PyZuraQuery& inner, const PyPredicate& predicate) {
  const uint32_t depth = query_depth_after(inner.depth);
  return query_of(ulbrin::Filter{query_copy_root(inner), predicate.tree.to_wire()}, depth);
}

PyZuraQuery window(const PyZuraQuery& inner, uint64_t size) {
  if (size == 0) raise_ulbrin("window: size must be >= 1");
  const uint32_t depth = query_depth_after(inner.depth);
  return query_of(ulbrin::Window{query_copy_root(inner), ulbrin::WindowSpec{size}}, depth);
}

PyZuraQuery count(const PyZuraQuery& inner, const std::optional<std::vector<std::string>>& group_by) {
  auto group = parse_group_by(group_by);
  const uint32_t depth = query_depth_after(inner.depth);
  return query_of(ulbrin::AggregateCount{query_copy_root(inner), std::move(group)}, depth);
}

PyZuraQuery numeric_agg(const PyZuraQuery& inner, std::string field, ulbrin::NumericAggregateKind kind,
                        const std::optional<std::vector<std::string>>& group_by) {
  auto group = parse_group_by(group_by);
  const uint32_t depth = query_depth_after(inner.depth);
  return query_of(ulbrin::AggregateNumeric{query_copy_root(inner), std::move(group), std::move(field), kind}, depth);
}

PyZuraQuery reduction(const PyZuraQuery& inner, std::string field, ulbrin::NumericReductionKind kind,
                      const std::optional<std::vector<std::string>>& group_by) {
  auto group = parse_group_by(group_by);
  const uint32_t depth = query_depth_after(inner.depth);
  return query_of(ulbrin::AggregateReduction{query_copy_root(inner), std::move(group), std::move(field), kind}, depth);
}

PyZuraQuery field_aggregate(const PyZuraQuery& inner, std::string field, ulbrin::NumericAggregateKind kind,
                            const std::optional<std::vector<std::string>>& group_by) {
  return numeric_agg(inner, std::move(field), kind, group_by);
}

PyZuraQuery field_aggregate(const PyZuraQuery& inner, std::string field, ulbrin::NumericReductionKind kind,
                            const std::optional<std::vector<std::string>>& group_by) {
  return reduction(inner, std::move(field), kind, group_by);
}

PyZuraQuery percentile(const PyZuraQuery& inner, std::string field, double p,
                       const std::optional<std::vector<std::string>>& group_by) {
  if (!(std::isfinite(p) && p >= 0.0 && p <= 1.0))
    raise_ulbrin("percentile: p must be in [0.0, 1.0], got " + base::float_display(p));
  return reduction(inner, std::move(field), ulbrin::NumericReductionKind::percentile(p), group_by);
}

PyZuraQuery distinct_count(const PyZuraQuery& inner, std::string field,
                           const std::optional<std::vector<std::string>>& group_by) {
  auto group = parse_group_by(group_by);
  const uint32_t depth = query_depth_after(inner.depth);
  return query_of(ulbrin::AggregateDistinct{query_copy_root(inner), std::move(group), std::move(field)}, depth);
}

PyZuraQuery join(const PyZuraQuery& left, const PyZuraQuery& right, std::string_view kind,
                 const std::optional<std::string>& strategy, std::string key, double watermark_secs) {
  ulbrin::JoinKind k{};
  if (kind == "inner") {
    k = ulbrin::JoinKind::Inner;
  } else if (kind == "left_outer") {
    k = ulbrin::JoinKind::LeftOuter;
  } else if (kind == "right_outer") {
    k = ulbrin::JoinKind::RightOuter;
  } else if (kind == "full_outer") {
    k = ulbrin::JoinKind::FullOuter;
  } else {
    raise_ulbrin("join kind '" + std::string(kind) +
                 "' not recognised; expected one of: inner, left_outer, right_outer, full_outer");
  }
  ulbrin::JoinStrategy s = ulbrin::JoinStrategy::HashBroadcast;
  if (strategy && *strategy == "sort_merge") {
    s = ulbrin::JoinStrategy::SortMerge;
  } else if (strategy && *strategy != "hash_broadcast") {
    raise_ulbrin("join strategy '" + *strategy + "' not recognised; expected one of: hash_broadcast, sort_merge");
  }
  JoinKeyMode mode = key == "origin"       ? JoinKeyMode::origin()
                     : key == "seq"        ? JoinKeyMode::seq()
                     : key == "origin,seq" ? JoinKeyMode::origin_seq()
                                           : JoinKeyMode::field(std::move(key));
  base::Duration watermark = base::Duration::from_secs(5);
  if (std::isfinite(watermark_secs) && watermark_secs >= 0.0) {
    // 2^64 seconds and beyond have no duration: refused rather than wrapped.
    if (watermark_secs >= 18446744073709551616.0)
      raise_ulbrin("join: watermark_secs out of range: " + base::float_display(watermark_secs));
    watermark = base::Duration::from_secs_f64(watermark_secs);
  }
  const uint32_t depth = query_depth_after(std::max(left.depth, right.depth));
  return query_of(
      ulbrin::HashJoin{query_copy_root(left), query_copy_root(right), std::move(mode), k, s, watermark}, depth);
}

std::string text_form(const PyZuraQuery& q) {
  return std::visit(
      [&](const auto& op) -> std::string {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, ulbrin::AtRead>) {
          return "ZuraQuery.at(origin=" + base::hex_id16(op.origin) + ", seq=" + std::to_string(op.seq.value) + ")";
        } else if constexpr (std::is_same_v<T, ulbrin::BetweenRead>) {
          return "ZuraQuery.between(origin=" + base::hex_id16(op.origin) + ", start=" +
                 std::to_string(op.start.value) + ", end=" + std::to_string(op.end.value) + ")";
        } else if constexpr (std::is_same_v<T, ulbrin::LatestRead>) {
          return "ZuraQuery.latest(origin=" + base::hex_id16(op.origin) + ")";
        } else if constexpr (std::is_same_v<T, ulbrin::Filter>) {
          return "ZuraQuery.filter(...)";
        } else if constexpr (std::is_same_v<T, ulbrin::LineageEmit>) {
          return "ZuraQuery.lineage_emit(origin=" + base::hex_id(op.origin) + ", direction=" +
                 (op.direction == ulbrin::LineageDirection::Back ? "Back" : "Forward") + ", entries=<" +
                 std::to_string(op.entries.size()) + " entries>)";
        } else if constexpr (std::is_same_v<T, ulbrin::AggregateCount>) {
          return "ZuraQuery.count(...)";
        } else if constexpr (std::is_same_v<T, ulbrin::AggregateNumeric>) {
          return std::string(op.kind == ulbrin::NumericAggregateKind::Sum ? "ZuraQuery.sum" : "ZuraQuery.avg") +
                 "(field=" + base::quoted_form(op.field_path) + ")";
        } else if constexpr (std::is_same_v<T, ulbrin::AggregateReduction>) {
          using K = ulbrin::NumericReductionKind::Kind;
          if (op.kind.kind == K::Percentile)
            return "ZuraQuery.percentile(field=" + base::quoted_form(op.field_path) +
                   ", p=" + base::float_display(op.kind.p) + ")";
          return std::string(op.kind.kind == K::Min ? "ZuraQuery.min" : "ZuraQuery.max") +
                 "(field=" + base::quoted_form(op.field_path) + ")";
        } else if constexpr (std::is_same_v<T, ulbrin::AggregateDistinct>) {
          return "ZuraQuery.distinct_count(field=" + base::quoted_form(op.field_path) + ")";
        } else if constexpr (std::is_same_v<T, ulbrin::Window>) {
          return "ZuraQuery.window(size=" + std::to_string(op.spec.size) + ")";
        } else if constexpr (std::is_same_v<T, ulbrin::HashJoin>) {
          static constexpr const char* kNames[] = {"Inner", "LeftOuter", "RightOuter", "FullOuter"};
          return std::string("ZuraQuery.join(kind=") + kNames[static_cast<int>(op.kind)] + ")";
        } else {
          return "ZuraQuery(<" + q.plan.root.debug_string() + ">)";
        }
      },
      q.plan.root.op);
}

}  // namespace query_ops

PyZuraQuery between_read(uint64_t origin, uint64_t start, uint64_t end) {
  if (start >= end)
    raise_ulbrin("between: start (" + std::to_string(start) + ") must be < end (" + std::to_string(end) + ")");
  return query_of(ulbrin::BetweenRead{origin, ulbrin::SeqNum(start), ulbrin::SeqNum(end)});
}

namespace {

PyZuraQuery lineage_emit_query(py::handle origin_arg, py::handle entries_arg, py::handle direction_arg) {
  const uint64_t origin = to_u64(origin_arg, "origin");
  std::vector<ulbrin::LineageEntry> entries;
  for (py::handle item : query_sequence(entries_arg, "entries", "Sequence"))
    entries.push_back(to_instance<PyLineageEntry>(item, "LineageEntry", "entries").entry);
  const std::string direction = query_str(direction_arg, "direction");
  ulbrin::LineageDirection d{};
  if (direction == "back") {
    d = ulbrin::LineageDirection::Back;
  } else if (direction == "forward") {
    d = ulbrin::LineageDirection::Forward;
  } else {
    raise_ulbrin("lineage direction '" + direction + "' not recognised; expected 'back' or 'forward'");
  }
  return query_of(ulbrin::LineageEmit{origin, d, std::move(entries)});
}

void add_zura_query_class_impl(Registrar& r) {
  namespace ops = query_ops;
  r.add_class<PyZuraQuery>("ZuraQuery", [](auto& c) {
    c.doc() =
        "One query of the query engine, as a one-to-one surface of its operator tree: it is constructed "
        "through static factory methods that mirror the `OperatorPlan` variants.\n\n"
        "Internally it carries a fully planned `OperatorNode`, so the runner does not plan again.";
    c.def_static(
        "at",
        [](py::handle origin, py::handle seq) {
          const uint64_t o = to_u64(origin, "origin");
          return query_of(ulbrin::AtRead{o, ulbrin::SeqNum(to_u64(seq, "seq"))});
        },
        py::arg("origin"), py::arg("seq"), "at(origin, seq)\n--\n\nReads the event at `seq` from chain `origin`.");
    c.def_static(
        "between",
        [](py::handle origin, py::handle start, py::handle end) {
          const uint64_t o = to_u64(origin, "origin");
          const uint64_t s = to_u64(start, "start");
          return between_read(o, s, to_u64(end, "end"));
        },
        py::arg("origin"), py::arg("start"), py::arg("end"),
        "between(origin, start, end)\n--\n\nReads the events of chain `origin` in the half-open sequence range "
        "from `start` up to, not including, `end`.");
    c.def_static(
        "latest", [](py::handle origin) { return query_of(ulbrin::LatestRead{to_u64(origin, "origin")}); },
        py::arg("origin"), "latest(origin)\n--\n\nReads the tip event of chain `origin`.");
    c.def_static(
        "builder", [] { return PyQueryBuilder{}; },
        "builder()\n--\n\nStarts a fluent builder: a new `QueryBuilder` with no source, whose chainable methods "
        "compose into a `ZuraQuery` through its `build`.");
    c.def_static(
        "filter",
        [](py::handle inner, py::handle predicate) {
          const auto& q = query_arg(inner, "inner");
          return ops::filter(q, to_instance<PyPredicate>(predicate, "Predicate", "predicate"));
        },
        py::arg("inner"), py::arg("predicate"),
        "filter(inner, predicate)\n--\n\nKeeps the rows of `inner` for which `predicate` (a `Predicate`) "
        "evaluates true against the engine's per-row tag view of origin, seq and the flattened JSON payload "
        "fields; rows pass unchanged. Rows whose payload is not JSON can still be filtered on origin and seq; "
        "payload field references simply do not match them.");
    c.def_static(
        "window",
        [](py::handle inner, py::handle size) {
          const auto& q = query_arg(inner, "inner");
          return ops::window(q, to_u64(size, "size"));
        },
        py::arg("inner"), py::arg("size"),
        "window(inner, size)\n--\n\nTumbling window on seq with bucket `size`: one sentinel row per non-empty "
        "bucket, decoded with `ResultRow.decode_window`.");
    c.def_static(
        "count",
        [](py::handle inner, py::handle group_by) {
          const auto& q = query_arg(inner, "inner");
          return ops::count(q, to_group_names(group_by));
        },
        py::arg("inner"), py::arg("group_by") = py::none(),
        "count(inner, group_by=None)\n--\n\nCounts rows. `group_by` None or [] gives a single bucket; "
        "[\"origin\"], [\"seq\"] or [\"origin\", \"seq\"] give per-group counts.");
    // sum, avg, min and max: a field, an optional grouping, and the kind.
    auto field_aggregate = [&c](const char* name, auto kind, const char* doc) {
      c.def_static(
          name,
          [kind](py::handle inner, py::handle field, py::handle group_by) {
            const auto& q = query_arg(inner, "inner");
            std::string f = query_str(field, "field");
            return ops::field_aggregate(q, std::move(f), kind, to_group_names(group_by));
          },
          py::arg("inner"), py::arg("field"), py::arg("group_by") = py::none(), doc);
    };
    field_aggregate("sum", ulbrin::NumericAggregateKind::Sum,
                    "sum(inner, field, group_by=None)\n--\n\nSum of a numeric field; `field` is \"origin\", "
                    "\"seq\" or a dotted JSON path.");
    field_aggregate("avg", ulbrin::NumericAggregateKind::Avg,
                    "avg(inner, field, group_by=None)\n--\n\nArithmetic mean over the rows whose field resolves to a "
                    "number; rows where it is missing or not numeric count in neither numerator nor denominator.");
    field_aggregate("min", ulbrin::NumericReductionKind::min(),
           "min(inner, field, group_by=None)\n--\n\nMinimum of a numeric field; `max` is its mirror, and "
           "`percentile` gives any rank in between.");
    field_aggregate("max", ulbrin::NumericReductionKind::max(), "max(inner, field, group_by=None)\n--\n\n");
    c.def_static(
        "percentile",
        [](py::handle inner, py::handle field, py::handle p, py::handle group_by) {
          const auto& q = query_arg(inner, "inner");
          std::string f = query_str(field, "field");
          const double pv = query_f64(p, "p");
          return ops::percentile(q, std::move(f), pv, to_group_names(group_by));
        },
        py::arg("inner"), py::arg("field"), py::arg("p"), py::arg("group_by") = py::none(),
        "percentile(inner, field, p, group_by=None)\n--\n\nNearest-rank exact percentile at p in [0.0, 1.0], "
        "with the same field extraction as the numeric aggregates.");
    c.def_static(
        "distinct_count",
        [](py::handle inner, py::handle field, py::handle group_by) {
          const auto& q = query_arg(inner, "inner");
          std::string f = query_str(field, "field");
          return ops::distinct_count(q, std::move(f), to_group_names(group_by));
        },
        py::arg("inner"), py::arg("field"), py::arg("group_by") = py::none(),
        "distinct_count(inner, field, group_by=None)\n--\n\nExact distinct count over the canonical string "
        "form of a row-intrinsic or JSON field, bounded by the executor's per-query memory budget.");
    c.def_static("lineage_emit", &lineage_emit_query, py::arg("origin"), py::arg("entries"), py::arg("direction"),
                 "lineage_emit(origin, entries, direction)\n--\n\nEmits a lineage walk that the caller performed "
                 "as one result row per entry, with origin = the entry's origin, seq = the entry's tip_seq or 0 "
                 "and an empty payload. `direction` is \"back\" or \"forward\". Fetch event content with `at` "
                 "or `between`.");
    c.def_static(
        "join",
        [](py::handle left, py::handle right, py::handle kind, py::handle key, py::handle strategy,
           py::handle watermark) {
          const auto& l = query_arg(left, "left");
          const auto& rq = query_arg(right, "right");
          std::string k = query_str(kind, "kind");
          std::string ky = query_str(key, "key");
          auto st = to_optional_str(strategy, "strategy");
          const double w = query_f64(watermark, "watermark_secs");
          return ops::join(l, rq, k, st, std::move(ky), w);
        },
        py::arg("left"), py::arg("right"), py::arg("kind"), py::arg("key"), py::arg("strategy") = py::none(),
        py::arg("watermark_secs") = 5.0,
        "join(left, right, kind, key, strategy=None, watermark_secs=5.0)\n--\n\nInner or outer hash join on "
        "`key`: the row-intrinsic key names map to the typed key modes, anything else is a JSON payload path. "
        "`strategy` is \"hash_broadcast\" (the default) or \"sort_merge\". `watermark_secs` is informational "
        "under snapshot semantics and is stored on the operator.");
    c.def("__repr__", &ops::text_form);
  });
}

}  // namespace

void add_query_class(Registrar& r) { add_zura_query_class_impl(r); }

}  // namespace zav::python
