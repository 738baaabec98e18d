// Queries and predicates: the static factories of `ZuraQuery` and
// `Predicate`, `LineageEntry`, the fluent `QueryBuilder`, and the error
// class every failure of the query binding is raised as.
//
// The factories run with the interpreter lock held: they convert their
// arguments in signature order, check them, and build one node around deep
// copies of their inputs, which stay untouched and usable.
#include "ulbrin.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/text_debug.h"
#include "base/text_float.h"
#include "base/text_quote.h"
#include "convert.h"

namespace zav::python {

using ulbrin::ExecutionPlan;
using ulbrin::JoinKeyMode;
using ulbrin::NodeBox;
using ulbrin::OperatorNode;
using zura::Predicate;
using zura::TagKey;

const ExceptionClass kUlbrinError{
    "UlbrinError",
    "Ulbrin query failure \xe2\x80\x94 covers planner / executor / cache errors.\n\n"
    "The string form mirrors the display text of the core `ZuraError`."};

void raise_ulbrin(std::string_view message) { raise(kUlbrinError.get(), message); }

py::object map_zura_error(const ulbrin::ZuraError& error) {
  py::object exc = make_exception(kUlbrinError.get(), error.to_string());
  const std::string_view kind = error.binding_kind();
  py::str kind_text(kind.data(), kind.size());
  // The query's failure matters more than a failure to label it.
  if (PyObject_SetAttrString(exc.ptr(), "kind", kind_text.ptr()) != 0) PyErr_Clear();
  return exc;
}

namespace {

// ---- argument conversion ----

double query_f64(py::handle value, const char* argument) {
  double v = PyFloat_AsDouble(value.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    add_argument_note(argument);
    throw py::error_already_set();
  }
  return v;
}

// The items of a sequence argument, refusing a single str.
py::list query_sequence(py::handle value, const char* argument, const char* expected) {
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) raise_not_instance(value, expected, argument);
  PyObject* list = PySequence_List(value.ptr());
  if (list == nullptr) {
    add_argument_note(argument);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::list>(list);
}

std::optional<std::vector<std::string>> to_group_names(py::handle value) {
  if (value.is_none()) return std::nullopt;
  std::vector<std::string> names;
  for (py::handle item : query_sequence(value, "group_by", "Sequence")) names.emplace_back(to_str(item, "group_by"));
  return names;
}

// ---- shared pieces of the factories ----

uint32_t query_depth_after(uint32_t inner) {
  if (inner >= kMaxQueryNesting) raise_ulbrin("query nesting exceeds 128 levels");
  return inner + 1;
}

uint32_t predicate_depth(uint32_t inner) {
  if (inner >= kMaxQueryNesting) raise_ulbrin("predicate nesting exceeds 128 levels");
  return inner + 1;
}

PyZuraQuery query_of(OperatorNode node, uint32_t depth = 1) { return {ExecutionPlan{std::move(node), {}}, depth}; }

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
  return query_of(ulbrin::HashJoin{query_copy_root(left), query_copy_root(right), std::move(mode), k, s, watermark}, depth);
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

namespace {

// ---- Predicate ----

TagKey pred_row_key(py::handle field) { return TagKey{zura::TaxonomyAxis::Brimholt, std::string(to_str(field, "field"))}; }

PyPredicate pred_leaf(Predicate p) { return {std::move(p), 1}; }

PyPredicate pred_combine(py::handle predicates, bool all) {
  std::vector<Predicate> children;
  uint32_t deepest = 0;
  py::list items = query_sequence(predicates, "predicates", "Sequence");
  children.reserve(items.size());
  for (py::handle item : items) {
    const auto& p = to_instance<PyPredicate>(item, "Predicate", "predicates");
    deepest = std::max(deepest, p.depth);
  }
  const uint32_t depth = predicate_depth(deepest);
  for (py::handle item : items) children.push_back(item.cast<const PyPredicate&>().tree);
  return {all ? Predicate::all(std::move(children)) : Predicate::any(std::move(children)), depth};
}

void add_predicate_class(Registrar& r) {
  r.add_class<PyPredicate>("Predicate", [](auto& c) {
    c.doc() =
        "Constructs predicates for `ZuraQuery.filter`. Wraps the system's `Predicate` tree with factory "
        "methods for the kinds useful for filtering rows against the synthetic per-row tag view.\n\n"
        "Field paths target the synthetic storage axis: a row-intrinsic name such as \"origin\" or \"seq\" "
        "resolves to the same key as the join and aggregate keying; a JSON path such as \"severity\" or "
        "\"a.b.c\" targets the flattened JSON-object payload field.\n\n"
        "And, Or and Not compose by passing already built predicates to the factory methods; there is no "
        "operator overloading.";
    c.def_static(
        "exists", [](py::handle field) { return pred_leaf(Predicate::Exists{pred_row_key(field)}); }, py::arg("field"),
        "exists(field)\n--\n\nThe field is present, with any value.");
    c.def_static(
        "equals",
        [](py::handle field, py::handle value) {
          TagKey key = pred_row_key(field);
          return pred_leaf(Predicate::Equals{std::move(key), std::string(to_str(value, "value"))});
        },
        py::arg("field"), py::arg("value"), "equals(field, value)\n--\n\nThe field equals `value` (string equality).");
    c.def_static(
        "numeric_at_least",
        [](py::handle field, py::handle threshold) {
          TagKey key = pred_row_key(field);
          return pred_leaf(Predicate::NumericAtLeast{std::move(key), query_f64(threshold, "threshold")});
        },
        py::arg("field"), py::arg("threshold"),
        "numeric_at_least(field, threshold)\n--\n\nfield >= threshold, compared as numbers.");
    c.def_static(
        "numeric_at_most",
        [](py::handle field, py::handle threshold) {
          TagKey key = pred_row_key(field);
          return pred_leaf(Predicate::NumericAtMost{std::move(key), query_f64(threshold, "threshold")});
        },
        py::arg("field"), py::arg("threshold"),
        "numeric_at_most(field, threshold)\n--\n\nfield <= threshold, compared as numbers.");
    c.def_static(
        "numeric_in_range",
        [](py::handle field, py::handle min_arg, py::handle max_arg) {
          TagKey key = pred_row_key(field);
          const double lo = query_f64(min_arg, "min");
          const double hi = query_f64(max_arg, "max");
          if (!(std::isfinite(lo) && std::isfinite(hi) && lo <= hi))
            raise_ulbrin("numeric_in_range: requires finite min <= max (got min=" + base::float_display(lo) +
                         ", max=" + base::float_display(hi) + ")");
          return pred_leaf(Predicate::NumericInRange{std::move(key), lo, hi});
        },
        py::arg("field"), py::arg("min"), py::arg("max"),
        "numeric_in_range(field, min, max)\n--\n\nmin <= field <= max, compared as numbers; both bounds "
        "inclusive.");
    c.def_static(
        "semver_at_least",
        [](py::handle field, py::handle version) {
          TagKey key = pred_row_key(field);
          return pred_leaf(Predicate::SemverAtLeast{std::move(key), std::string(to_str(version, "version"))});
        },
        py::arg("field"), py::arg("version"),
        "semver_at_least(field, version)\n--\n\nfield >= version, compared as semantic versions.");
    c.def_static(
        "string_prefix",
        [](py::handle field, py::handle prefix) {
          TagKey key = pred_row_key(field);
          return pred_leaf(Predicate::StringPrefix{std::move(key), std::string(to_str(prefix, "prefix"))});
        },
        py::arg("field"), py::arg("prefix"), "string_prefix(field, prefix)\n--\n\nThe field starts with `prefix`.");
    c.def_static(
        "string_matches",
        [](py::handle field, py::handle pattern) {
          TagKey key = pred_row_key(field);
          return pred_leaf(Predicate::StringMatches{std::move(key), std::string(to_str(pattern, "pattern"))});
        },
        py::arg("field"), py::arg("pattern"),
        "string_matches(field, pattern)\n--\n\n`pattern` occurs in the field (a plain substring test).");
    c.def_static(
        "and_", [](py::handle predicates) { return pred_combine(predicates, true); }, py::arg("predicates"),
        "and_(predicates)\n--\n\nConjunction; an empty list evaluates to true.");
    c.def_static(
        "or_", [](py::handle predicates) { return pred_combine(predicates, false); }, py::arg("predicates"),
        "or_(predicates)\n--\n\nDisjunction; an empty list evaluates to false.");
    c.def_static(
        "not_",
        [](py::handle predicate) {
          const auto& p = to_instance<PyPredicate>(predicate, "Predicate", "predicate");
          const uint32_t depth = predicate_depth(p.depth);
          return PyPredicate{Predicate::negate(p.tree), depth};
        },
        py::arg("predicate"), "not_(predicate)\n--\n\nNegation.");
    c.def("__repr__", [](const PyPredicate& p) { return "Predicate(" + p.tree.debug_string() + ")"; });
  });
}

// ---- LineageEntry ----

struct PyLineageEntry {
  ulbrin::LineageEntry entry;
};

void add_lineage_entry_class(Registrar& r) {
  r.add_class<PyLineageEntry>("LineageEntry", [](auto& c) {
    c.doc() =
        "LineageEntry(origin, depth, tip_seq=None)\n--\n\n"
        "One chain reached by a lineage walk the caller performed itself. Hand the entries, in walk order "
        "(index 0 is the start origin with depth 0, then its ancestors or descendants), to "
        "`ZuraQuery.lineage_emit`.";
    c.def(py::init([](py::handle origin, py::handle depth, py::handle tip_seq) {
            PyLineageEntry e;
            e.entry.origin = to_u64(origin, "origin");
            e.entry.depth = to_int<uint32_t>(depth, "depth");
            if (!tip_seq.is_none()) e.entry.tip_seq = ulbrin::SeqNum(to_u64(tip_seq, "tip_seq"));
            return e;
          }),
          py::arg("origin"), py::arg("depth"), py::arg("tip_seq") = py::none());
    c.def_property_readonly(
        "origin", [](const PyLineageEntry& e) { return e.entry.origin; }, "Chain origin hash (substrate `u64`).");
    c.def_property_readonly(
        "depth", [](const PyLineageEntry& e) { return e.entry.depth; },
        "Hops from the walk's start. `0` for the start origin.");
    c.def_property_readonly(
        "tip_seq",
        [](const PyLineageEntry& e) -> py::object {
          return e.entry.tip_seq ? py::object(py::int_(e.entry.tip_seq->value)) : py::none();
        },
        "Best-known tip sequence number of the chain; it surfaces as the emitted row's `seq`, which is 0 "
        "when this is `None`.");
    c.def("__repr__", [](const PyLineageEntry& e) {
      std::string out = "LineageEntry(origin=" + base::hex_id(e.entry.origin) + ", depth=" + std::to_string(e.entry.depth);
      if (e.entry.tip_seq) out += ", tip_seq=" + std::to_string(e.entry.tip_seq->value);
      return out + ")";
    });
  });
}

// ---- ZuraQuery ----

const PyZuraQuery& query_arg(py::handle value, const char* argument) {
  return to_instance<PyZuraQuery>(value, "ZuraQuery", argument);
}

std::string query_str(py::handle value, const char* argument) { return std::string(to_str(value, argument)); }

PyZuraQuery between_read(uint64_t origin, uint64_t start, uint64_t end) {
  if (start >= end)
    raise_ulbrin("between: start (" + std::to_string(start) + ") must be < end (" + std::to_string(end) + ")");
  return query_of(ulbrin::BetweenRead{origin, ulbrin::SeqNum(start), ulbrin::SeqNum(end)});
}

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

// The builder's state: empty, or the whole pipeline so far.
struct PyQueryBuilder {
  std::optional<PyZuraQuery> state;
};

constexpr const char* kNoSource =
    ": builder has no source \xe2\x80\x94 call .at(...), .between(...), or .latest(...) first";

const PyZuraQuery& builder_state(const PyQueryBuilder& b, const char* method) {
  if (!b.state) raise_ulbrin(std::string(method) + kNoSource);
  return *b.state;
}

PyQueryBuilder builder_of(PyZuraQuery q) { return PyQueryBuilder{std::move(q)}; }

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
    auto numeric = [&c](const char* name, ulbrin::NumericAggregateKind kind, const char* doc) {
      c.def_static(
          name,
          [kind](py::handle inner, py::handle field, py::handle group_by) {
            const auto& q = query_arg(inner, "inner");
            std::string f = query_str(field, "field");
            return ops::numeric_agg(q, std::move(f), kind, to_group_names(group_by));
          },
          py::arg("inner"), py::arg("field"), py::arg("group_by") = py::none(), doc);
    };
    numeric("sum", ulbrin::NumericAggregateKind::Sum,
            "sum(inner, field, group_by=None)\n--\n\nSum of a numeric field; `field` is \"origin\", \"seq\" or a "
            "dotted JSON path.");
    numeric("avg", ulbrin::NumericAggregateKind::Avg,
            "avg(inner, field, group_by=None)\n--\n\nArithmetic mean over the rows whose field resolves to a "
            "number; rows where it is missing or not numeric count in neither numerator nor denominator.");
    auto reduce = [&c](const char* name, ulbrin::NumericReductionKind kind, const char* doc) {
      c.def_static(
          name,
          [kind](py::handle inner, py::handle field, py::handle group_by) {
            const auto& q = query_arg(inner, "inner");
            std::string f = query_str(field, "field");
            return ops::reduction(q, std::move(f), kind, to_group_names(group_by));
          },
          py::arg("inner"), py::arg("field"), py::arg("group_by") = py::none(), doc);
    };
    reduce("min", ulbrin::NumericReductionKind::min(),
           "min(inner, field, group_by=None)\n--\n\nMinimum of a numeric field; `max` is its mirror, and "
           "`percentile` gives any rank in between.");
    reduce("max", ulbrin::NumericReductionKind::max(), "max(inner, field, group_by=None)\n--\n\n");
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

void add_query_builder_class(Registrar& r) {
  namespace ops = query_ops;
  r.add_class<PyQueryBuilder>("QueryBuilder", [](auto& c) {
    c.doc() =
        "Fluent composition of a `ZuraQuery`: each chainable method returns a fresh builder and leaves the "
        "receiver as it was.\n\n"
        "The source operators (`at`, `between`, `latest`) seed the pipeline; the pipeline operators "
        "(`filter`, `count`, the numeric aggregates, `window`, `join`) require a seeded state and raise "
        "`UlbrinError` on an empty builder; `build()` turns the builder into a `ZuraQuery`.";
    c.def(
        "at",
        [](const PyQueryBuilder&, py::handle origin, py::handle seq) {
          const uint64_t o = to_u64(origin, "origin");
          return builder_of(query_of(ulbrin::AtRead{o, ulbrin::SeqNum(to_u64(seq, "seq"))}));
        },
        py::arg("origin"), py::arg("seq"), "at($self, origin, seq)\n--\n\nSeeds the pipeline with a point read.");
    c.def(
        "between",
        [](const PyQueryBuilder&, py::handle origin, py::handle start, py::handle end) {
          const uint64_t o = to_u64(origin, "origin");
          const uint64_t s = to_u64(start, "start");
          return builder_of(between_read(o, s, to_u64(end, "end")));
        },
        py::arg("origin"), py::arg("start"), py::arg("end"),
        "between($self, origin, start, end)\n--\n\nSeeds the pipeline with the range read of [start, end).");
    c.def(
        "latest",
        [](const PyQueryBuilder&, py::handle origin) {
          return builder_of(query_of(ulbrin::LatestRead{to_u64(origin, "origin")}));
        },
        py::arg("origin"), "latest($self, origin)\n--\n\nSeeds the pipeline with a tip read.");
    c.def(
        "filter",
        [](const PyQueryBuilder& b, py::handle predicate) {
          const auto& p = to_instance<PyPredicate>(predicate, "Predicate", "predicate");
          return builder_of(ops::filter(builder_state(b, "filter"), p));
        },
        py::arg("predicate"), "filter($self, predicate)\n--\n\n");
    c.def(
        "count",
        [](const PyQueryBuilder& b, py::handle group_by) {
          auto g = to_group_names(group_by);
          return builder_of(ops::count(builder_state(b, "count"), g));
        },
        py::arg("group_by") = py::none(), "count($self, group_by=None)\n--\n\n");
    auto numeric = [&c](const char* name, ulbrin::NumericAggregateKind kind, const char* doc) {
      c.def(
          name,
          [kind, name](const PyQueryBuilder& b, py::handle field, py::handle group_by) {
            std::string f = query_str(field, "field");
            auto g = to_group_names(group_by);
            return builder_of(ops::numeric_agg(builder_state(b, name), std::move(f), kind, g));
          },
          py::arg("field"), py::arg("group_by") = py::none(), doc);
    };
    numeric("sum", ulbrin::NumericAggregateKind::Sum, "sum($self, field, group_by=None)\n--\n\n");
    numeric("avg", ulbrin::NumericAggregateKind::Avg, "avg($self, field, group_by=None)\n--\n\n");
    auto reduce = [&c](const char* name, ulbrin::NumericReductionKind kind, const char* doc) {
      c.def(
          name,
          [kind, name](const PyQueryBuilder& b, py::handle field, py::handle group_by) {
            std::string f = query_str(field, "field");
            auto g = to_group_names(group_by);
            return builder_of(ops::reduction(builder_state(b, name), std::move(f), kind, g));
          },
          py::arg("field"), py::arg("group_by") = py::none(), doc);
    };
    reduce("min", ulbrin::NumericReductionKind::min(), "min($self, field, group_by=None)\n--\n\n");
    reduce("max", ulbrin::NumericReductionKind::max(), "max($self, field, group_by=None)\n--\n\n");
    c.def(
        "percentile",
        [](const PyQueryBuilder& b, py::handle field, py::handle p, py::handle group_by) {
          std::string f = query_str(field, "field");
          const double pv = query_f64(p, "p");
          auto g = to_group_names(group_by);
          return builder_of(ops::percentile(builder_state(b, "percentile"), std::move(f), pv, g));
        },
        py::arg("field"), py::arg("p"), py::arg("group_by") = py::none(),
        "percentile($self, field, p, group_by=None)\n--\n\n");
    c.def(
        "distinct_count",
        [](const PyQueryBuilder& b, py::handle field, py::handle group_by) {
          std::string f = query_str(field, "field");
          auto g = to_group_names(group_by);
          return builder_of(ops::distinct_count(builder_state(b, "distinct_count"), std::move(f), g));
        },
        py::arg("field"), py::arg("group_by") = py::none(), "distinct_count($self, field, group_by=None)\n--\n\n");
    c.def(
        "window",
        [](const PyQueryBuilder& b, py::handle size) {
          const uint64_t s = to_u64(size, "size");
          return builder_of(ops::window(builder_state(b, "window"), s));
        },
        py::arg("size"), "window($self, size)\n--\n\n");
    c.def(
        "join",
        [](const PyQueryBuilder& b, py::handle right, py::handle kind, py::handle key, py::handle strategy,
           py::handle watermark) {
          const auto& rq = query_arg(right, "right");
          std::string k = query_str(kind, "kind");
          std::string ky = query_str(key, "key");
          auto st = to_optional_str(strategy, "strategy");
          const double w = query_f64(watermark, "watermark_secs");
          return builder_of(ops::join(builder_state(b, "join"), rq, k, st, std::move(ky), w));
        },
        py::arg("right"), py::arg("kind"), py::arg("key"), py::arg("strategy") = py::none(),
        py::arg("watermark_secs") = 5.0,
        "join($self, right, kind, key, strategy=None, watermark_secs=5.0)\n--\n\nThe pipeline is the left "
        "input.");
    c.def(
        "build", [](const PyQueryBuilder& b) { return builder_state(b, "build"); },
        "build($self)\n--\n\nA new `ZuraQuery` holding a copy of the pipeline.");
    c.def("__repr__", [](const PyQueryBuilder& b) {
      return b.state ? "QueryBuilder(state=" + ops::text_form(*b.state) + ")" : std::string("QueryBuilder(empty)");
    });
  });
}

}  // namespace

void add_query_class(Registrar& r) { add_zura_query_class_impl(r); }

void add_builder_classes(Registrar& r) {
  add_lineage_entry_class(r);
  add_predicate_class(r);
  add_query_builder_class(r);
}

// One engine error of each kind, as the runners would raise it: most kinds
// have no query of this binding that provokes them.
void add_ulbrin_testing(py::module_& testing) {
  testing.def("ulbrin_error", [](int position) {
    using E = ulbrin::ZuraError;
    using ulbrin::SeqNum;
    using ulbrin::SeqRange;
    static const std::vector<E> kSamples = {
        E::HistoricalRangeUnavailable{
            0x1f, SeqRange{SeqNum(5), SeqNum(9)}, {SeqRange{SeqNum(0), SeqNum(4)}, SeqRange{SeqNum(7), SeqNum(12)}}},
        E::LineageMaxDepthExceeded{42, 8},
        E::LineageCycleDetected{42, {1, 2, 3}},
        E::JoinMemoryExceeded{1024, "broadcast-hash"},
        E::QueryBudgetExceeded{ulbrin::BudgetMetric::MaxRows, 11, 10},
        E::PartialResult{{}, "peer left", ""},
        E::planner("no plan"),
        E::ExecutorError{0xab, "read failed"},
        E::NoCapableHolder{7, "gpu"},
        E::AmbiguousDiscovery{{1, 2}, "tag:x"},
        E::cancelled(),
        E::Unauthorized{},
    };
    return map_zura_error(kSamples.at(static_cast<size_t>(position)));
  });
  add_ulbrin_run_testing(testing);
}

void register_query_engine(Registrar& r) {
  add_query_class(r);
  add_run_classes(r);
  add_decoded_classes(r);
  add_builder_classes(r);
  r.add_exception(kUlbrinError);
}

}  // namespace zav::python
