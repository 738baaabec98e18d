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
#include <vector>

#include "blocking_wait.h"
#include "bridge.h"
#include "convert.h"
#include "exceptions.h"
#include "mirvan/adapter.h"
#include "mirvan/error.h"
#include "mirvan/model_snapshot.h"
#include "pelox.h"
#include "pelox/manager.h"
#include "pelox/write_token.h"
#include "registry.h"
#include "watch_inner.h"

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

// A list or tuple whose items `item(handle, argument)` converts; a str is
// refused rather than read as a sequence of characters.
template <class Item>
std::vector<Item> sequence_arg(py::handle value, const char* argument, Item (*item)(py::handle, const char*)) {
  if (PyUnicode_Check(value.ptr())) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    add_argument_note(argument);
    throw py::error_already_set();
  }
  if (!PySequence_Check(value.ptr())) raise_not_instance(value, "Sequence", argument);
  auto seq = py::reinterpret_borrow<py::sequence>(value);
  std::vector<Item> out;
  out.reserve(seq.size());
  for (py::handle v : seq) out.push_back(item(v, argument));
  return out;
}

// The static opens of an adapter class `Py` ({core adapter, runtime}) over
// the core class `Core`, arguments converted in signature order.
template <class Py, class Core>
Py open_adapter(py::handle pelox_obj, py::handle origin_hash, py::handle persistent, const char* prefix) {
  const PyPelox& p = to_instance<PyPelox>(pelox_obj, "Pelox", "pelox");
  const uint64_t origin = to_u64(origin_hash, "origin_hash");
  const bool persist = to_strict_bool(persistent, "persistent");
  auto runtime = make_runtime();
  auto a = open_or_raise(runtime, Core::open_with_config(p.manager, origin, file_config(persist)), prefix);
  return Py{std::move(a), std::move(runtime)};
}

template <class Py, class Core>
Py open_adapter_from_snapshot(py::handle pelox_obj, py::handle origin_hash, py::handle state_bytes,
                              py::handle last_seq, py::handle persistent, const char* prefix) {
  const PyPelox& p = to_instance<PyPelox>(pelox_obj, "Pelox", "pelox");
  const uint64_t origin = to_u64(origin_hash, "origin_hash");
  std::string_view bytes = to_bytes(state_bytes, "state_bytes");
  const std::optional<uint64_t> last = opt_u64(last_seq, "last_seq");
  const bool persist = to_strict_bool(persistent, "persistent");
  auto runtime = make_runtime();
  auto a = open_or_raise(runtime,
                         Core::open_from_snapshot_with_config(p.manager, origin,
                                                              std::vector<uint8_t>(bytes.begin(), bytes.end()), last,
                                                              file_config(persist)),
                         prefix);
  return Py{std::move(a), std::move(runtime)};
}

inline pelox::WriteToken token_arg(py::handle token) {
  return to_instance<PyWriteToken>(token, "WriteToken", "token").token;
}

// `wait_for_seq` blocking on `Self::runtime` with the lock let go.
template <class C, class Self>
void add_blocking_wait_for_seq(C& c, const char* doc) {
  c.def(
      "wait_for_seq",
      [](const Self& s, py::handle seq) {
        const uint64_t n = to_u64(seq, "seq");
        auto r = block_on(s.runtime, s.adapter.wait_for_seq(n));
        if (!r) raise_mirvan(wait_seq_text(r.error()));
      },
      py::arg("seq"), doc);
}

// `wait_for_seq` and `wait_for_token`, blocking.
template <class C, class Self>
void add_blocking_waits(C& c, const char* seq_doc, const char* token_doc) {
  add_blocking_wait_for_seq<C, Self>(c, seq_doc);
  c.def(
      "wait_for_token",
      [](const Self& s, py::handle token, py::handle deadline_ms) {
        const pelox::WriteToken t = token_arg(token);
        const uint64_t ms = to_u64(deadline_ms, "deadline_ms");
        auto r = ms == 0 ? poll_token(s.adapter.adapter(), t)
                         : block_on(s.runtime, s.adapter.wait_for_token(t, base::Duration::from_millis(ms)));
        if (!r) raise_mirvan(wait_token_text(r.error()));
      },
      py::arg("token"), py::arg("deadline_ms") = 1000, token_doc);
}

// `wait_for_seq` and `wait_for_token` as awaitables of the shared runtime.
template <class C, class Self>
void add_async_waits(C& c, const char* seq_doc, const char* token_doc) {
  c.def(
      "wait_for_seq",
      [](const Self& s, py::handle seq) {
        const uint64_t n = to_u64(seq, "seq");
        return awaitable(s.adapter.wait_for_seq(n), [](base::Result<void, mirvan::FoldStopped> r) -> py::object {
          if (!r) raise_mirvan(wait_seq_text(r.error()));
          return py::none();
        });
      },
      py::arg("seq"), seq_doc);
  c.def(
      "wait_for_token",
      [](const Self& s, py::handle token, py::handle deadline_ms) {
        const pelox::WriteToken t = token_arg(token);
        const uint64_t ms = to_u64(deadline_ms, "deadline_ms");
        auto op = ms == 0 ? ready_token(poll_token(s.adapter.adapter(), t))
                          : s.adapter.wait_for_token(t, base::Duration::from_millis(ms));
        return awaitable(std::move(op), [](base::Result<void, mirvan::WaitForTokenError> r) -> py::object {
          if (!r) raise_mirvan(wait_token_text(r.error()));
          return py::none();
        });
      },
      py::arg("token"), py::arg("deadline_ms") = 1000, token_doc);
}

// A watch's source: the core's stream of whole result lists, which end
// without an error.
template <class Stream, class List>
struct ListSource {
  static constexpr bool kLatestWins = true;  // a newer list replaces an older one

  Stream stream;

  rt::Task<Pulled<List>> pull() {
    auto list = co_await stream.next();
    if (!list) co_return Pulled<List>{};
    co_return Pulled<List>{std::move(*list), std::nullopt};
  }
};

inline void no_watch_error(const std::string&) {}

// The watch iterators over one kind of list: the blocking one waits on the
// runtime of the adapter that opened it, the awaitable one on the shared
// runtime. `to_python` turns a list into the Python list.
template <class Inner>
struct BlockingWatchIter {
  std::shared_ptr<Inner> inner;
  std::shared_ptr<GuardedRuntime> runtime;
};

template <class Inner>
struct AsyncWatchIter {
  std::shared_ptr<Inner> inner;
};

template <class Inner, class List>
void add_blocking_watch_iter_class(Registrar& r, const char* name, const char* doc,
                                   py::object (*to_python)(List&&)) {
  using Iter = BlockingWatchIter<Inner>;
  r.add_class<Iter>(name, [doc, to_python](auto& c) {
    c.doc() = doc;
    c.def("__iter__", [](py::object self) { return self; });
    c.def("__next__", [to_python](const Iter& s) {
      return blocking_next(s.inner, s.runtime->get(), to_python, &no_watch_error);
    });
    c.def(
        "close", [](const Iter& s) { s.inner->close(); }, "close($self)\n--\n\n");
  });
}

template <class Inner, class List>
void add_async_watch_iter_class(Registrar& r, const char* name, const char* doc, const char* close_doc,
                                const char* aclose_doc, py::object (*to_python)(List&&)) {
  using Iter = AsyncWatchIter<Inner>;
  r.add_class<Iter>(name, [=](auto& c) {
    c.doc() = doc;
    c.def("__aiter__", [](py::object self) { return self; });
    c.def("__anext__", [to_python](const Iter& s) { return async_next(s.inner, to_python, &no_watch_error); });
    c.def(
        "close", [](const Iter& s) { s.inner->close(); }, close_doc);
    c.def(
        "aclose",
        [](const Iter& s) {
          s.inner->close();
          return closed_awaitable();
        },
        aclose_doc);
  });
}

}  // namespace zav::python::state
