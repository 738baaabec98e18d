// Aggregation and capacity ranking of the blocking mesh class.
#include "capability_aggregation.h"

#include <pybind11/pybind11.h>

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.h"
#include "zura/fold/capability_aggregation.h"
#include "zura/node/folds.h"
#include "zura/node/zura_node.h"

namespace zav::python {

namespace {

template <class T>
T parsed(base::Result<T, base::JsonError> r, const char* prefix) {
  if (!r) throw py::value_error(prefix + r.error().to_string());
  return std::move(*r);
}

[[noreturn]] void raise_matcher_error(const zura::TagMatcherError& e) { throw py::value_error(e.to_string()); }

py::object optional_u64(std::optional<uint64_t> v) {
  if (!v) return py::none();
  return py::int_(*v);
}

// The map's pairs, read from a copy of its items: converting a key or a
// value may run Python code, which could change the dict meanwhile.
absl::flat_hash_map<uint64_t, uint32_t> rtt_table(py::handle rtt_map) {
  absl::flat_hash_map<uint64_t, uint32_t> table;
  if (rtt_map.is_none()) return table;
  auto items = py::reinterpret_steal<py::object>(PyDict_Items(rtt_map.ptr()));
  if (!items) throw py::error_already_set();
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  table.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    uint64_t node = to_u64(PyTuple_GET_ITEM(pair, 0), "rtt_map");
    auto ms = to_int<uint32_t>(PyTuple_GET_ITEM(pair, 1), "rtt_map");
    table.insert_or_assign(node, ms);
  }
  return table;
}

const zura::CapabilityFold& fold_of(const zura::ZuraNode& node) { return *node.folds->capability_fold; }

}  // namespace

py::list capability_aggregate(const zura::CapabilityFold& fold, std::optional<std::string_view> matcher_json,
                              std::string_view group_by_json, std::string_view aggregation_json) {
  std::optional<zura::TagMatcher> matcher;
  if (matcher_json) matcher = parsed(zura::TagMatcher::from_json(*matcher_json), "matcher JSON: ");
  zura::GroupBy group_by = parsed(zura::GroupBy::from_json(group_by_json), "group_by JSON: ");
  zura::Aggregation aggregation = parsed(zura::Aggregation::from_json(aggregation_json), "aggregation JSON: ");
  auto rows = zura::aggregate(fold, matcher, group_by, aggregation);
  if (!rows) raise_matcher_error(rows.error());
  py::list out;
  for (const auto& [bucket, value] : *rows) {
    py::dict d;
    d["bucket"] = py::str(bucket);
    d["value"] = py::int_(value);
    out.append(std::move(d));
  }
  return out;
}

py::list capacity_ranking(const zura::CapabilityFold& fold, std::string_view query_json, py::handle rtt_map) {
  zura::CapacityQuery query = parsed(zura::CapacityQuery::from_json(query_json), "CapacityQuery JSON: ");
  const auto table = rtt_table(rtt_map);
  const zura::RttLookup lookup = [&table](uint64_t node) -> std::optional<uint32_t> {
    auto it = table.find(node);
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
  auto rows = zura::capacity_ranking(fold, query, lookup);
  if (!rows) raise_matcher_error(rows.error());
  py::list out;
  for (const auto& row : *rows) {
    py::dict d;
    d["bucket"] = py::str(row.bucket);
    d["idle"] = py::int_(row.idle);
    d["busy"] = py::int_(row.busy);
    d["reserved"] = py::int_(row.reserved);
    d["available"] = py::int_(row.available);
    d["summed_capacity"] = optional_u64(row.summed_capacity);
    out.append(std::move(d));
  }
  return out;
}

void add_aggregation_methods(py::class_<PyZavZura>& c) {
  c.def(
      "capability_aggregate",
      [](const PyZavZura& self, py::handle matcher_json, py::handle group_by_json, py::handle aggregation_json) {
        auto guard = self.borrow();
        std::optional<std::string_view> matcher;
        if (!matcher_json.is_none()) matcher = to_str(matcher_json, "matcher_json");
        std::string_view group_by = to_str(group_by_json, "group_by_json");
        std::string_view aggregation = to_str(aggregation_json, "aggregation_json");
        return capability_aggregate(fold_of(*self.node()), matcher, group_by, aggregation);
      },
      py::arg("matcher_json"), py::arg("group_by_json"), py::arg("aggregation_json"),
      "capability_aggregate($self, matcher_json, group_by_json, aggregation_json)\n--\n\n"
      "Summarise the capability memberships this node knows, by bucket.\n\n"
      "Each argument is one JSON document tagged by \"kind\":\n"
      "    matcher_json: which memberships count, or None for all: \"exact\" or\n"
      "        \"prefix\" {\"value\"}, \"axis\" {\"axis\"}, \"axis_key\" {\"axis\",\n"
      "        \"key\"}, \"version_range\" {\"axis_key\", \"min\", \"max\"}\n"
      "    group_by_json: the buckets: \"class\", \"state\", \"region\",\n"
      "        \"publisher\", \"tag_stem\" {\"prefix\"}, \"tag_value\" {\"axis\", \"key\"}\n"
      "    aggregation_json: the number per bucket: \"count\",\n"
      "        \"distinct_publishers\", \"distinct_values\" {\"axis\", \"key\"},\n"
      "        \"sum_numeric_tag\", \"min_numeric_tag\" or \"max_numeric_tag\"\n"
      "        {\"axis_key\"}\n\n"
      "Axes are \"hardware\", \"software\", \"devices\" and \"brimholt\"; an axis key\n"
      "is an axis, a dot and a key (\"hardware.memory_gb\").\n\n"
      "Returns:\n"
      "    [{\"bucket\": str, \"value\": int}, ...] sorted by bucket (byte order).\n\n"
      "Raises ValueError \"matcher JSON: \", \"group_by JSON: \" or \"aggregation\n"
      "JSON: \" for a document that does not read; regular-expression matchers\n"
      "are not available. Local only: nothing is sent.");
  c.def(
      "capability_capacity_ranking",
      [](const PyZavZura& self, py::handle query_json, py::handle rtt_map) {
        auto guard = self.borrow();
        std::string_view query = to_str(query_json, "query_json");
        if (!rtt_map.is_none() && !PyDict_Check(rtt_map.ptr())) raise_not_instance(rtt_map, "dict", "rtt_map");
        return capacity_ranking(fold_of(*self.node()), query, rtt_map);
      },
      py::arg("query_json"), py::arg("rtt_map") = py::none(),
      "capability_capacity_ranking($self, query_json, rtt_map=None)\n--\n\n"
      "Rank buckets of capability memberships by how many are usable.\n\n"
      "`query_json` is a JSON object: \"group_by\" (a grouping document as in\n"
      "`capability_aggregate`) and \"limit\" (rows kept, 0 for all) are\n"
      "required; \"matcher\", \"sum_axis_key\" (an axis key whose numeric tag\n"
      "values are summed) and \"max_rtt_ms\" are optional. With \"max_rtt_ms\",\n"
      "only publishers whose round-trip time in `rtt_map` (node id to\n"
      "milliseconds) is at most that count. Faulty memberships never count.\n\n"
      "Returns:\n"
      "    [{\"bucket\", \"idle\", \"busy\", \"reserved\", \"available\",\n"
      "    \"summed_capacity\"}, ...], most available first, then by bucket.\n\n"
      "Raises ValueError \"CapacityQuery JSON: \" for a query that does not\n"
      "read. Local only: nothing is sent.");
}

}  // namespace zav::python
