// What the blob bindings share: the BlobError exception class, the Python
// value of a blob reference and the runtime of the blocking entry points.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "brimholt/blob_ref.h"
#include "brimholt/error.h"
#include "exceptions.h"
#include "registry.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace zav::python {

namespace exc {
extern const ExceptionClass BlobError;
// Every failure of the blob and directory transfer functions.
extern const ExceptionClass TransferError;
}

// The Python `BlobRef`: one immutable core reference.
struct PyBlobRef {
  brimholt::BlobRef ref;
  friend bool operator==(const PyBlobRef&, const PyBlobRef&) = default;
};

// The Python `Encoding`: kind "replicated" or "reed_solomon" with k and m.
struct PyEncoding {
  std::string kind;
  std::optional<uint8_t> k, m;
  friend bool operator==(const PyEncoding&, const PyEncoding&) = default;
};

// A new BlobRef object holding a copy of `ref`. Interpreter lock held.
[[nodiscard]] py::object wrap_blob_ref(brimholt::BlobRef ref);

// A bytes, bytearray or sequence of ints 0..255 (not a str), copied; a
// refusal carries the note naming `argument`.
[[nodiscard]] base::Bytes bytes_like_arg(py::handle value, const char* argument);

// Raises the core error as BlobError, its display text unchanged.
[[noreturn]] void raise_blob_error(const brimholt::BlobError& err);

// The runtime the blocking blob entry points drive their work on: built on
// first use, kept for the life of the process. Safe from any thread; raises
// MirvanError when the runtime cannot be built (lock held).
[[nodiscard]] std::shared_ptr<rt::Runtime> blob_runtime();

// Drives `task` on `runtime` from this thread with the interpreter lock
// released; no time-out and no signal checks, as the work cannot be
// cancelled halfway. Raises RuntimeError on a runtime worker thread.
template <class T>
T run_with_lock_released(const std::shared_ptr<rt::Runtime>& runtime, rt::Task<T> task) {
  if (rt::Runtime::in_runtime()) {
    raise(PyExc_RuntimeError, "a blocking blob call cannot wait on a runtime worker thread");
  }
  base::Result<T, rt::BlockOnError> waited = base::fail(rt::BlockOnError{});
  {
    py::gil_scoped_release unlocked;
    waited = rt::spawn(runtime, std::move(task)).wait();
  }
  if (!waited) raise(PyExc_RuntimeError, "blob task failed: " + waited.error().to_string());
  return std::move(*waited);
}

// The same on the blob runtime.
template <class T>
T run_on_blob_runtime(rt::Task<T> task) {
  return run_with_lock_released(blob_runtime(), std::move(task));
}

void add_blob_value_classes(Registrar& r);
void add_blob_adapter_functions(Registrar& r);
void add_zura_blob_adapter_classes(Registrar& r);
void add_transfer_items(Registrar& r);
void add_blob_transfer_functions(Registrar& r);
void add_dir_transfer_functions(Registrar& r);
// The `_testing` hooks of the blob bindings.
void add_blob_testing(py::module_& testing);
// Drops every registration of the shared adapter registry; the exit hook.
void drain_blob_registry();

}  // namespace zav::python
