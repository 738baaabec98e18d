// The log classes every state binding stands on: the bindings' runtime
// that blocking methods wait on, the three exception classes of the log and
// state bindings, `Pelox` (the log manager handle) and `WriteToken`.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cancel_guard.h"
#include "exceptions.h"
#include "pelox/write_token.h"
#include "registry.h"

namespace zav::pelox {
class Pelox;
}

namespace zav::python {

namespace py = pybind11;

namespace exc {
extern const ExceptionClass MirvanError;
extern const ExceptionClass ZavDbError;
extern const ExceptionClass PeloxError;
}  // namespace exc

// The process-wide runtime of the blocking log and state methods, built on
// the first call with the runtime's defaults and never shut down. Raises
// RuntimeError "failed to create the async runtime: <reason>" when it cannot
// be built (a later call tries again). Lock held.
[[nodiscard]] std::shared_ptr<GuardedRuntime> make_runtime();

// Raises PeloxError with `message`.
[[noreturn]] void raise_pelox(std::string_view message);
// True or False only (None and integers are refused), as `argument`.
[[nodiscard]] bool to_strict_bool(py::handle value, const char* argument);
// None gives nullopt.
[[nodiscard]] std::optional<uint64_t> opt_u64(py::handle value, const char* argument);

struct PyPelox {
  std::optional<std::string> persistent_dir;
  std::shared_ptr<pelox::Pelox> manager;
};

struct PyWriteToken {
  pelox::WriteToken token;
};

// The classes of this file, in registration order: the exception classes,
// WriteToken, Pelox.
void add_log_manager_classes(Registrar& r);
// PeloxFile, PeloxEvent, PeloxTailIter, AsyncPeloxFile, AsyncPeloxTailIter.
void add_log_file_classes(Registrar& r);
// TasksAdapter, Task, TaskWatchIter, AsyncTasksAdapter, AsyncTaskWatchIter.
void add_task_classes(Registrar& r);

// `_testing` hooks of the log and state bindings.
void add_log_state_testing(py::module_& testing);

}  // namespace zav::python
