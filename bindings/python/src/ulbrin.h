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
#include <string_view>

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
void register_query_engine(Registrar& r);
void add_query_class(Registrar& r);
void add_run_classes(Registrar& r);
void add_decoded_classes(Registrar& r);
void add_builder_classes(Registrar& r);
void add_ulbrin_testing(py::module_& testing);
void add_ulbrin_run_testing(py::module_& testing);

}  // namespace zav::python
