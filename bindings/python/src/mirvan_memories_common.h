// What the blocking and awaitable state adapter classes share about their
// opens and waits: the file configuration, the outcome of a blocking wait,
// the zero-deadline token check and the texts of failed waits.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "blocking_wait.h"
#include "exceptions.h"
#include "mirvan/adapter.h"
#include "mirvan/error.h"
#include "mirvan/model_snapshot.h"
#include "pelox.h"
#include "pelox/write_token.h"

namespace zav::python::state {

namespace py = pybind11;

[[noreturn]] inline void raise_mirvan(std::string_view message) { raise(exc::MirvanError.get(), message); }

inline pelox::PeloxFileConfig file_config(bool persistent) {
  pelox::PeloxFileConfig c;
  c.persistent = persistent;
  return c;
}

// The task's outcome once the wait finished; an interrupted wait raises the
// pending Python exception, a runtime refusal RuntimeError.
template <class T>
T waited_or_raise(Waited<T>&& waited) {
  if (waited.end != WaitEnd::finished) throw py::error_already_set();
  auto& outcome = *waited.outcome;
  if (!outcome) raise(PyExc_RuntimeError, outcome.error().to_string());
  return std::move(*outcome);
}

// Blocks on the bindings' runtime with the interpreter lock let go.
template <class T>
T block_on(const std::shared_ptr<GuardedRuntime>& runtime, rt::Task<T> task) {
  return waited_or_raise(wait_checking_signals(runtime->get(), std::move(task), {}, Gil::release));
}

// Opens an adapter; a refusal raises MirvanError with `prefix`.
template <class Adapter>
Adapter open_or_raise(const std::shared_ptr<GuardedRuntime>& runtime,
                      rt::Task<base::Result<Adapter, mirvan::MirvanAdapterError>> op, const char* prefix) {
  auto r = block_on(runtime, std::move(op));
  if (!r) raise_mirvan(prefix + r.error().to_string());
  return std::move(*r);
}

// A command's log seq; a refusal raises MirvanError with `prefix`.
inline uint64_t command(base::Result<uint64_t, mirvan::MirvanAdapterError> r, const char* prefix) {
  if (!r) raise_mirvan(prefix + r.error().to_string());
  return *r;
}

inline std::string some_or_none(const std::optional<uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

inline std::string wait_seq_text(const mirvan::FoldStopped& e) {
  return "wait_for_seq: fold task stopped; folded_through=" + some_or_none(e.applied_through);
}
inline std::string wait_token_text(const mirvan::WaitForTokenError& e) { return "wait_for_token: " + e.to_string(); }

// The token check of a zero deadline, made at once from the adapter's
// watermarks; it takes no place among the bounded waits.
inline base::Result<void, mirvan::WaitForTokenError> poll_token(const mirvan::AdapterHandle& core,
                                                                pelox::WriteToken t) {
  using mirvan::WaitForTokenError;
  using mirvan::WaitForTokenErrorKind;
  if (t.origin_hash != core.origin_hash()) {
    return base::fail(WaitForTokenError{WaitForTokenErrorKind::WrongOrigin, t.origin_hash, core.origin_hash(), {}});
  }
  auto covered = [&] {
    auto at = core.applied_through();
    return t.seq < core.start() || (at && *at >= t.seq);
  };
  if (covered()) return {};
  if (core.is_running()) return base::fail(WaitForTokenError{WaitForTokenErrorKind::Timeout, 0, 0, {}});
  if (covered()) return {};  // the fold may have moved on just before it ended
  return base::fail(WaitForTokenError{WaitForTokenErrorKind::Stopped, 0, 0, core.applied_through()});
}

inline rt::Task<base::Result<void, mirvan::WaitForTokenError>> ready_token(
    base::Result<void, mirvan::WaitForTokenError> r) {
  co_return r;
}

inline py::tuple snapshot_tuple(const mirvan::ModelSnapshot& s) {
  py::object last = s.last_seq ? py::object(py::int_(*s.last_seq)) : py::object(py::none());
  return py::make_tuple(py::bytes(reinterpret_cast<const char*>(s.state_bytes.data()), s.state_bytes.size()), last);
}

}  // namespace zav::python::state
