// Aggregation and capacity ranking over a node's capability fold, from
// their JSON documents to Python lists of dicts.
//
// Local reads only: the interpreter lock is held throughout and the fold's
// shared lock for the walk; neither the network nor the runtime is used.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>

#include "zura.h"
#include "zura/fold/capability_fold.h"

namespace zav::python {

namespace py = pybind11;

// [{"bucket": label, "value": n}, ...] by label. The documents are parsed
// in argument order; `matcher_json` None selects every membership. A bad
// document raises ValueError "<argument> JSON: " and the reader's text; a
// regular-expression matcher raises ValueError naming the kinds available.
[[nodiscard]] py::list capability_aggregate(const zura::CapabilityFold& fold,
                                            std::optional<std::string_view> matcher_json,
                                            std::string_view group_by_json, std::string_view aggregation_json);

// The ranked capacity rows as dicts. The query is parsed before the RTT map
// (a dict of node id to milliseconds, or None) is read.
[[nodiscard]] py::list capacity_ranking(const zura::CapabilityFold& fold, std::string_view query_json,
                                        py::handle rtt_map);

// Adds capability_aggregate and capability_capacity_ranking.
void add_aggregation_methods(py::class_<PyZavZura>& c);

}  // namespace zav::python
