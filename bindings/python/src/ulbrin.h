// The query engine's Python face: queries built by static factories or a
// fluent builder, row predicates, the in-memory chain store, the runners,
// result rows and the decoding of sentinel rows, and `UlbrinError`.
//
// Every value class here is immutable once built, so one instance may be
// read from any number of threads under the interpreter lock; the store and
// the executor guard themselves.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "registry.h"
#include "ulbrin/executor.h"
#include "ulbrin/in_memory_store.h"
#include "ulbrin/plan.h"
#include "zura/capability/predicate.h"

namespace zav::python {

namespace py = pybind11;

// Trees are copied, printed and freed by recursion: building deeper ones is
// refused, which keeps every walk within a small, fixed stack.
inline constexpr uint32_t kMaxQueryNesting = 128;

struct PyPredicate {
  zura::Predicate tree;
  uint32_t depth = 1;
};

struct PyZuraQuery {
  ulbrin::ExecutionPlan plan;
  uint32_t depth = 1;
};

// The builder's state: empty, or the whole pipeline so far.
struct PyQueryBuilder {
  std::optional<PyZuraQuery> state;
};

struct PyLineageEntry {
  ulbrin::LineageEntry entry;
};

struct PyInMemoryChainReader {
  std::shared_ptr<ulbrin::InMemoryStore> store = std::make_shared<ulbrin::InMemoryStore>();
};

extern const ExceptionClass kUlbrinError;

// A plain UlbrinError with `message` and no `kind`.
[[noreturn]] void raise_ulbrin(std::string_view message);
// The engine's error as a ready UlbrinError instance with its `kind`.
// Interpreter lock held.
[[nodiscard]] py::object map_zura_error(const ulbrin::ZuraError& error);

// The group of the query engine: the value classes of ulbrin_run.cpp are
// added between the query classes of ulbrin.cpp.
// Argument conversion shared by the query files: a number as a double, and
// the items of a sequence argument (a single str refused), each raising
// with the note naming `argument`.
[[nodiscard]] double query_f64(py::handle value, const char* argument);
[[nodiscard]] py::list query_sequence(py::handle value, const char* argument, const char* expected);

[[nodiscard]] std::optional<std::vector<std::string>> to_group_names(py::handle value);
[[nodiscard]] std::string query_str(py::handle value, const char* argument);
[[nodiscard]] const PyZuraQuery& query_arg(py::handle value, const char* argument);

// A query of one node, and the range read (refusing an empty range).
[[nodiscard]] PyZuraQuery query_of(ulbrin::OperatorNode node, uint32_t depth = 1);
[[nodiscard]] PyZuraQuery between_read(uint64_t origin, uint64_t start, uint64_t end);

// The constructor operations, shared by the factories and the builder. Each
// takes its inputs borrowed and returns a new query or raises UlbrinError.
namespace query_ops {
[[nodiscard]] PyZuraQuery filter(const PyZuraQuery& inner, const PyPredicate& predicate);
[[nodiscard]] PyZuraQuery window(const PyZuraQuery& inner, uint64_t size);
[[nodiscard]] PyZuraQuery count(const PyZuraQuery& inner, const std::optional<std::vector<std::string>>& group_by);
[[nodiscard]] PyZuraQuery numeric_agg(const PyZuraQuery& inner, std::string field, ulbrin::NumericAggregateKind kind,
                                      const std::optional<std::vector<std::string>>& group_by);
[[nodiscard]] PyZuraQuery reduction(const PyZuraQuery& inner, std::string field, ulbrin::NumericReductionKind kind,
                                    const std::optional<std::vector<std::string>>& group_by);
// numeric_agg or reduction, by the kind's type.
[[nodiscard]] PyZuraQuery field_aggregate(const PyZuraQuery& inner, std::string field,
                                          ulbrin::NumericAggregateKind kind,
                                          const std::optional<std::vector<std::string>>& group_by);
[[nodiscard]] PyZuraQuery field_aggregate(const PyZuraQuery& inner, std::string field,
                                          ulbrin::NumericReductionKind kind,
                                          const std::optional<std::vector<std::string>>& group_by);
[[nodiscard]] PyZuraQuery percentile(const PyZuraQuery& inner, std::string field, double p,
                                     const std::optional<std::vector<std::string>>& group_by);
[[nodiscard]] PyZuraQuery distinct_count(const PyZuraQuery& inner, std::string field,
                                         const std::optional<std::vector<std::string>>& group_by);
[[nodiscard]] PyZuraQuery join(const PyZuraQuery& left, const PyZuraQuery& right, std::string_view kind,
                               const std::optional<std::string>& strategy, std::string key, double watermark_secs);
// The text form of the query (its __repr__).
[[nodiscard]] std::string text_form(const PyZuraQuery& q);
}  // namespace query_ops

// A result row as its Python object; the decoded forms of sentinel payloads
// (None when the bytes do not decode).
[[nodiscard]] py::object make_result_row(ulbrin::ResultRow row);
// "ResultRow(origin=0x..., seq=..., payload=<n bytes>)".
[[nodiscard]] std::string result_row_text(const ulbrin::ResultRow& row);
[[nodiscard]] py::object decode_aggregate_object(std::span<const uint8_t> payload);
[[nodiscard]] py::object decode_window_object(std::span<const uint8_t> payload);
[[nodiscard]] py::object decode_joined_object(std::span<const uint8_t> payload);

void register_query_engine(Registrar& r);
void add_predicate_class(Registrar& r);
void add_lineage_entry_class(Registrar& r);
void add_query_builder_class(Registrar& r);
void add_query_class(Registrar& r);
void add_run_classes(Registrar& r);
void add_decoded_classes(Registrar& r);
void add_ulbrin_testing(py::module_& testing);
void add_ulbrin_run_testing(py::module_& testing);

}  // namespace zav::python
