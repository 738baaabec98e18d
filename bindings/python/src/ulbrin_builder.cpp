// The fluent `QueryBuilder`: each step applies the constructor operation of
// the `ZuraQuery` factory of its name to a copy of the pipeline.
#include <string>
#include <utility>

#include "convert.h"
#include "ulbrin.h"

namespace zav::python {

namespace {

constexpr const char* kNoSource =
    ": builder has no source \xe2\x80\x94 call .at(...), .between(...), or .latest(...) first";

const PyZuraQuery& builder_state(const PyQueryBuilder& b, const char* method) {
  if (!b.state) raise_ulbrin(std::string(method) + kNoSource);
  return *b.state;
}

PyQueryBuilder builder_of(PyZuraQuery q) { return PyQueryBuilder{std::move(q)}; }
void add_query_builder_class_impl(Registrar& r) {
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
    // sum, avg, min and max: a field, an optional grouping, and the kind.
    auto field_aggregate = [&c](const char* name, auto kind, const char* doc) {
      c.def(
          name,
          [kind, name](const PyQueryBuilder& b, py::handle field, py::handle group_by) {
            std::string f = query_str(field, "field");
            auto g = to_group_names(group_by);
            return builder_of(ops::field_aggregate(builder_state(b, name), std::move(f), kind, g));
          },
          py::arg("field"), py::arg("group_by") = py::none(), doc);
    };
    field_aggregate("sum", ulbrin::NumericAggregateKind::Sum, "sum($self, field, group_by=None)\n--\n\n");
    field_aggregate("avg", ulbrin::NumericAggregateKind::Avg, "avg($self, field, group_by=None)\n--\n\n");
    field_aggregate("min", ulbrin::NumericReductionKind::min(), "min($self, field, group_by=None)\n--\n\n");
    field_aggregate("max", ulbrin::NumericReductionKind::max(), "max($self, field, group_by=None)\n--\n\n");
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

void add_query_builder_class(Registrar& r) { add_query_builder_class_impl(r); }

}  // namespace zav::python
