// The values around a query: row predicates and lineage entries, which it is
// built from, and the decoded forms of its sentinel rows.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "base/text_debug.h"
#include "base/text_float.h"
#include "convert.h"
#include "ulbrin.h"
#include "ulbrin/aggregate.h"
#include "ulbrin/join.h"
#include "ulbrin/window.h"

namespace zav::python {

using zura::Predicate;
using zura::TagKey;

namespace {

uint32_t predicate_depth(uint32_t inner) {
  if (inner >= kMaxQueryNesting) raise_ulbrin("predicate nesting exceeds 128 levels");
  return inner + 1;
}

// ---- Predicate ----

TagKey pred_row_key(py::handle field) {
  return TagKey{zura::TaxonomyAxis::Brimholt, std::string(to_str(field, "field"))};
}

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

void add_predicate_class_impl(Registrar& r) {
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

void add_lineage_entry_class_impl(Registrar& r) {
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
      std::string out =
          "LineageEntry(origin=" + base::hex_id(e.entry.origin) + ", depth=" + std::to_string(e.entry.depth);
      if (e.entry.tip_seq) out += ", tip_seq=" + std::to_string(e.entry.tip_seq->value);
      return out + ")";
    });
  });
}

// ---- decoded sentinel rows ----

struct PyGroupKey {
  ulbrin::GroupKey key;
};

struct PyAggregateResult {
  ulbrin::AggregateRowPayload value;
};

struct PyWindowBoundary {
  ulbrin::WindowBoundary window;
};

struct PyJoinedRow {
  ulbrin::JoinedRowPayload joined;
};


std::string group_text(const ulbrin::GroupKey& g) {
  using K = ulbrin::GroupKey::Kind;
  switch (g.kind) {
    case K::Origin:
      return "GroupKey(origin=" + base::hex_id(g.origin) + ")";
    case K::Seq:
      return "GroupKey(seq=" + std::to_string(g.seq) + ")";
    case K::OriginSeq:
      break;
  }
  return "GroupKey(origin=" + base::hex_id(g.origin) + ", seq=" + std::to_string(g.seq) + ")";
}

constexpr const char* kAggregateKinds[] = {"count", "sum", "avg", "min", "max", "distinct_count", "percentile"};

std::optional<double> aggregate_number(const ulbrin::AggregateValue& v) {
  using K = ulbrin::AggregateValue::Kind;
  if (v.kind == K::Count || v.kind == K::DistinctCount) return static_cast<double>(v.count);
  return v.value;
}

py::object decoded_float(std::optional<double> v) { return v ? py::object(py::float_(*v)) : py::none(); }


py::object row_or_none(const std::optional<ulbrin::ResultRow>& r) { return r ? make_result_row(*r) : py::none(); }

}  // namespace

std::string result_row_text(const ulbrin::ResultRow& r) {
  return "ResultRow(origin=" + base::hex_id16(r.origin) + ", seq=" + std::to_string(r.seq.value) + ", payload=<" +
         std::to_string(r.payload.size()) + " bytes>)";
}


py::object decode_aggregate_object(std::span<const uint8_t> payload) {
  auto v = ulbrin::decode_aggregate_payload(payload);
  return v ? py::cast(PyAggregateResult{std::move(*v)}) : py::none();
}

py::object decode_window_object(std::span<const uint8_t> payload) {
  auto v = ulbrin::decode_window_boundary(payload);
  return v ? py::cast(PyWindowBoundary{std::move(*v)}) : py::none();
}

py::object decode_joined_object(std::span<const uint8_t> payload) {
  auto v = ulbrin::decode_joined_row(payload);
  return v ? py::cast(PyJoinedRow{std::move(*v)}) : py::none();
}

void add_decoded_classes(Registrar& r) {
  r.add_class<PyAggregateResult>("AggregateResult", [](auto& c) {
    c.doc() = "One aggregate output row, decoded from its sentinel payload.";
    c.def_property_readonly(
        "kind", [](const PyAggregateResult& a) { return kAggregateKinds[static_cast<int>(a.value.value.kind)]; });
    c.def_property_readonly("group", [](const PyAggregateResult& a) -> py::object {
      return a.value.group ? py::cast(PyGroupKey{*a.value.group}) : py::none();
    });
    c.def_property_readonly("value",
                            [](const PyAggregateResult& a) { return decoded_float(aggregate_number(a.value.value)); });
    c.def_property_readonly("count", [](const PyAggregateResult& a) -> py::object {
      using K = ulbrin::AggregateValue::Kind;
      const auto& v = a.value.value;
      return v.kind == K::Count || v.kind == K::DistinctCount ? py::object(py::int_(v.count)) : py::none();
    });
    c.def("__repr__", [](const PyAggregateResult& a) {
      auto number = aggregate_number(a.value.value);
      return std::string("AggregateResult(kind=\"") + kAggregateKinds[static_cast<int>(a.value.value.kind)] +
             "\", group=" + (a.value.group ? group_text(*a.value.group) : std::string("None")) +
             ", value=" + (number ? base::float_display(*number) : std::string("None")) + ")";
    });
  });

  r.add_class<PyGroupKey>("GroupKey", [](auto& c) {
    using K = ulbrin::GroupKey::Kind;
    c.doc() = "The group an aggregate row summarises.";
    c.def_property_readonly("kind", [](const PyGroupKey& g) {
      static constexpr const char* kNames[] = {"origin", "seq", "origin_seq"};
      return kNames[static_cast<int>(g.key.kind)];
    });
    c.def_property_readonly("origin", [](const PyGroupKey& g) -> py::object {
      return g.key.kind == K::Seq ? py::none() : py::object(py::int_(g.key.origin));
    });
    c.def_property_readonly("seq", [](const PyGroupKey& g) -> py::object {
      return g.key.kind == K::Origin ? py::none() : py::object(py::int_(g.key.seq));
    });
    c.def("__repr__", [](const PyGroupKey& g) { return group_text(g.key); });
  });

  r.add_class<PyJoinedRow>("JoinedRow", [](auto& c) {
    c.doc() = "One join output row: the left and right input rows, either absent for an outer join's "
              "unmatched side.";
    c.def_property_readonly("left", [](const PyJoinedRow& j) { return row_or_none(j.joined.left); });
    c.def_property_readonly("right", [](const PyJoinedRow& j) { return row_or_none(j.joined.right); });
    c.def("__repr__", [](const PyJoinedRow& j) {
      auto side = [](const std::optional<ulbrin::ResultRow>& r) {
        return r ? result_row_text(*r) : std::string("None");
      };
      return "JoinedRow(left=" + side(j.joined.left) + ", right=" + side(j.joined.right) + ")";
    });
  });

  r.add_class<PyWindowBoundary>("WindowBoundary", [](auto& c) {
    c.doc() = "One tumbling-window bucket: [start, end) and the rows that fell into it, by ascending seq.";
    c.def_property_readonly("start", [](const PyWindowBoundary& w) { return w.window.start; });
    c.def_property_readonly("end", [](const PyWindowBoundary& w) { return w.window.end; });
    c.def_property_readonly("rows", [](const PyWindowBoundary& w) {
      py::list out(w.window.rows.size());
      for (size_t i = 0; i < w.window.rows.size(); ++i) out[i] = make_result_row(w.window.rows[i]);
      return out;
    });
    c.def("__repr__", [](const PyWindowBoundary& w) {
      return "WindowBoundary(start=" + std::to_string(w.window.start) + ", end=" + std::to_string(w.window.end) +
             ", rows=<" + std::to_string(w.window.rows.size()) + " rows>)";
    });
  });
}


void add_predicate_class(Registrar& r) { add_predicate_class_impl(r); }
void add_lineage_entry_class(Registrar& r) { add_lineage_entry_class_impl(r); }

}  // namespace zav::python
