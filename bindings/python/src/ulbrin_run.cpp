// Running queries: the in-memory chain reader, the blocking and awaitable
// runners with their options and cache policy, result rows, and the value
// classes that sentinel rows decode into.
//
// The engine's executor is synchronous and never waits, so the blocking
// runner evaluates on the caller's own thread with the interpreter lock
// released, and the awaitable one on the shared runtime's blocking pool.
// QueryRows stay C++ values until the lock is held again to build the list.
#include <fmt/format.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "awaitable_method.h"
#include "base/text_debug.h"
#include "base/text_float.h"
#include "convert.h"
#include "ulbrin.h"

namespace zav::python {

using ulbrin::ResultRow;
using ulbrin::ZuraError;

namespace {

// ---- reader ----

// The store under a constant epoch: the runners' cached answers are bounded
// by the caller's cache policy alone, never retired by an append.
class UnversionedReader final : public ulbrin::ChainReader {
 public:
  explicit UnversionedReader(std::shared_ptr<ulbrin::InMemoryStore> store) : store_(std::move(store)) {}
  std::optional<ulbrin::SeqNum> latest_seq(uint64_t origin) const override { return store_->latest_seq(origin); }
  std::optional<std::vector<uint8_t>> read_one(uint64_t origin, ulbrin::SeqNum seq) const override {
    return store_->read_one(origin, seq);
  }
  std::vector<ResultRow> read_range(uint64_t origin, ulbrin::SeqNum start, ulbrin::SeqNum end) const override {
    return store_->read_range(origin, start, end);
  }
  uint64_t epoch() const override { return 0; }

 private:
  std::shared_ptr<ulbrin::InMemoryStore> store_;
};

// A bytes-like object or a sequence of ints 0..255, never a str.
std::vector<uint8_t> chain_payload_bytes(py::handle value) {
  if (PyUnicode_Check(value.ptr())) raise_not_instance(value, "bytes", "payload");
  if (PyObject_CheckBuffer(value.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) {
      add_argument_note("payload");
      throw py::error_already_set();
    }
    const auto* p = static_cast<const uint8_t*>(view.buf);
    std::vector<uint8_t> out(p, p + view.len);
    PyBuffer_Release(&view);
    return out;
  }
  if (!PySequence_Check(value.ptr())) raise_not_instance(value, "bytes", "payload");
  std::vector<uint8_t> out;
  PyObject* list = PySequence_List(value.ptr());
  if (list == nullptr) {
    add_argument_note("payload");
    throw py::error_already_set();
  }
  auto items = py::reinterpret_steal<py::list>(list);
  out.reserve(items.size());
  for (py::handle item : items) out.push_back(to_int<uint8_t>(item, "payload"));
  return out;
}

// ---- rows ----

// ---- options ----

struct PyCachePolicy {
  ulbrin::CachePolicy policy = ulbrin::CachePolicy::permanent();
};

struct PyExecuteOptions {
  ulbrin::ExecuteOptions options;
};

std::string policy_text(const ulbrin::CachePolicy& p) {
  if (p.is_permanent()) return "CachePolicy.permanent()";
  return fmt::format("CachePolicy.time_bound({:.3f})", p.ttl()->as_secs_f64());
}

bool query_bool(py::handle value, const char* argument) {
  if (!PyBool_Check(value.ptr())) raise_not_instance(value, "bool", argument);
  return value.ptr() == Py_True;
}

ulbrin::CachePolicy time_bound_policy(py::handle seconds_arg) {
  double seconds = PyFloat_AsDouble(seconds_arg.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) {
    add_argument_note("seconds");
    throw py::error_already_set();
  }
  if (!std::isfinite(seconds) || seconds < 0.0) seconds = 5.0;
  // 2^64 seconds and beyond have no duration: refused rather than wrapped.
  if (seconds >= 18446744073709551616.0) {
    const std::string msg = "time_bound: seconds out of range: " + base::float_display(seconds);
    PyErr_SetString(PyExc_OverflowError, msg.c_str());
    add_argument_note("seconds");
    throw py::error_already_set();
  }
  return ulbrin::CachePolicy::time_bound(base::Duration::from_secs_f64(seconds));
}

// ---- runners ----

using QueryRows = std::vector<ResultRow>;
using QueryExecutor = ulbrin::LocalZuraQueryExecutor;

std::shared_ptr<const QueryExecutor> make_executor(const PyInMemoryChainReader& reader, bool enable_cache) {
  std::shared_ptr<ulbrin::ResultCache> cache;
  if (enable_cache) {
    cache = std::make_shared<ulbrin::LruResultCache>(ulbrin::LruResultCache::kDefaultMaxEntries,
                                                     ulbrin::LruResultCache::kDefaultMaxBytes);
  }
  return std::make_shared<const QueryExecutor>(std::make_shared<UnversionedReader>(reader.store), std::move(cache));
}

// The whole result, or the first failure with nothing gathered before it.
base::Result<QueryRows, ZuraError> run_plan(const QueryExecutor& executor, ulbrin::ExecutionPlan plan,
                                       const ulbrin::ExecuteOptions& options) {
  auto handle = executor.execute_with(std::move(plan), options);
  if (!handle) return base::fail(std::move(handle.error()));
  QueryRows rows;
  rows.reserve(handle->rows().size_hint().first);
  while (auto item = handle->rows().next()) {
    if (!*item) return base::fail(std::move(item->error()));
    rows.push_back(std::move(**item));
  }
  return rows;
}

py::list rows_to_list(QueryRows rows) {
  py::list out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) out[i] = make_result_row(std::move(rows[i]));
  return out;
}

struct QueryExecution {
  ulbrin::ExecutionPlan plan;
  ulbrin::ExecuteOptions options;
};

QueryExecution execution_args(py::handle query, py::handle options) {
  const auto& q = to_instance<PyZuraQuery>(query, "ZuraQuery", "query");
  ulbrin::ExecuteOptions opts;
  if (!options.is_none()) opts = to_instance<PyExecuteOptions>(options, "ExecuteOptions", "options").options;
  return {q.plan, opts};
}

struct PyZuraQueryRunner {
  std::shared_ptr<const QueryExecutor> executor;
};

struct PyAsyncZuraQueryRunner {
  std::shared_ptr<const QueryExecutor> executor;
};

py::list execute_blocking(const PyZuraQueryRunner& self, py::handle query, py::handle options) {
  QueryExecution e = execution_args(query, options);
  std::optional<base::Result<QueryRows, ZuraError>> outcome;
  {
    py::gil_scoped_release unlocked;
    outcome.emplace(run_plan(*self.executor, std::move(e.plan), e.options));
  }
  if (!*outcome) raise_instance(map_zura_error(outcome->error()));
  return rows_to_list(std::move(**outcome));
}

rt::Task<base::Result<QueryRows, ZuraError>> execute_on_pool(std::shared_ptr<const QueryExecutor> executor,
                                                             QueryExecution e) {
  auto job = rt::spawn_blocking([executor = std::move(executor), e = std::move(e)]() mutable {
    return run_plan(*executor, std::move(e.plan), e.options);
  });
  auto joined = co_await job.join();
  if (!joined) throw std::runtime_error("query evaluation did not run to its end");
  co_return std::move(*joined);
}

py::object execute_awaitable(const PyAsyncZuraQueryRunner& self, py::handle query, py::handle options) {
  QueryExecution e = execution_args(query, options);
  return method_awaitable(self.executor, execute_on_pool(self.executor, std::move(e)),
                          [](QueryRows&& rows) -> py::object { return rows_to_list(std::move(rows)); },
                          [](ZuraError&& error) { return map_zura_error(error); });
}

constexpr const char* kExecuteDoc =
    "execute($self, query, options=None)\n--\n\nRuns `query` over the reader's chains and returns its rows, "
    "in the order the engine produced them.";
constexpr const char* kAsyncExecuteDoc =
    "execute($self, query, options=None)\n--\n\nAwaitable form of `ZuraQueryRunner.execute`: resolves to the "
    "list of `ResultRow`.";

// ---- ResultRow ----
//
// A type of the C interface rather than a bound class: queries hand out
// rows by the million, and a plain object holding the row is several times
// cheaper to make than an instance the binding layer tracks.

struct ResultRowObject {
  PyObject_HEAD
  ResultRow row;
};

const ResultRow& row_of(PyObject* self) { return reinterpret_cast<ResultRowObject*>(self)->row; }

void result_row_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&reinterpret_cast<ResultRowObject*>(self)->row);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* result_row_origin(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(row_of(self).origin); }
PyObject* result_row_seq(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(row_of(self).seq.value); }
PyObject* result_row_payload(PyObject* self, void*) {
  const auto& p = row_of(self).payload;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p.data()), static_cast<Py_ssize_t>(p.size()));
}

PyObject* result_row_repr(PyObject* self) {
  const std::string text = result_row_text(row_of(self));
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The decoded value as a new reference, or null with the error set.
template <class Decode>
PyObject* decoded(Decode decode) {
  try {
    return decode().release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

PyObject* result_row_decode_aggregate(PyObject* self, PyObject*) {
  return decoded([self] { return decode_aggregate_object(row_of(self).payload); });
}

PyObject* result_row_decode_window(PyObject* self, PyObject*) {
  return decoded([self] { return decode_window_object(row_of(self).payload); });
}

PyObject* result_row_decode_joined(PyObject* self, PyObject*) {
  return decoded([self] { return decode_joined_object(row_of(self).payload); });
}

PyGetSetDef result_row_fields[] = {
    {"origin", result_row_origin, nullptr, "The chain origin of the row.", nullptr},
    {"seq", result_row_seq, nullptr, "The row's sequence number.", nullptr},
    {"payload", result_row_payload, nullptr, "The row's payload, as a new bytes object on every read.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef result_row_methods[] = {
    {"decode_aggregate", result_row_decode_aggregate, METH_NOARGS,
     "decode_aggregate($self)\n--\n\nDecodes the payload as an aggregate row; None for rows that are not "
     "aggregate sentinels."},
    {"decode_window", result_row_decode_window, METH_NOARGS,
     "decode_window($self)\n--\n\nDecodes the payload as a window bucket; None when the bytes do not decode."},
    {"decode_joined", result_row_decode_joined, METH_NOARGS,
     "decode_joined($self)\n--\n\nDecodes the payload as a joined row; None when the bytes do not decode."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot result_row_slots[] = {
    {Py_tp_doc, const_cast<char*>("One query result row: origin, seq and payload. The payload is an event body for "
                                  "plain reads, an encoded sentinel record for aggregate, window and join rows, "
                                  "and empty for lineage rows.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&result_row_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&result_row_repr)},
    {Py_tp_getset, result_row_fields},
    {Py_tp_methods, result_row_methods},
    {0, nullptr},
};

// Made once per process and kept; without tp_new Python cannot call it.
PyTypeObject* result_row_type() {
  static PyTypeObject* type = [] {
    PyType_Spec spec{"zav._zav.ResultRow", static_cast<int>(sizeof(ResultRowObject)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, result_row_slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (t == nullptr) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

}  // namespace

py::object make_result_row(ResultRow row) {
  PyTypeObject* type = result_row_type();
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) throw py::error_already_set();
  std::construct_at(&reinterpret_cast<ResultRowObject*>(obj)->row, std::move(row));
  return py::reinterpret_steal<py::object>(obj);
}

void add_run_classes(Registrar& r) {
  r.add_type("ResultRow", reinterpret_cast<PyObject*>(result_row_type()));

  r.add_class<PyExecuteOptions>("ExecuteOptions", [](auto& c) {
    c.doc() = "ExecuteOptions(bypass_cache=False, cache_policy=None)\n--\n\nOptions of one execution: skip the "
              "result cache, and the policy a stored result is kept under (5 seconds when None).";
    c.def(py::init([](py::handle bypass, py::handle policy) {
            PyExecuteOptions o;
            o.options.bypass_cache = query_bool(bypass, "bypass_cache");
            if (!policy.is_none())
              o.options.cache_policy = to_instance<PyCachePolicy>(policy, "CachePolicy", "cache_policy").policy;
            return o;
          }),
          py::arg("bypass_cache") = false, py::arg("cache_policy") = py::none());
    c.def_property_readonly("bypass_cache", [](const PyExecuteOptions& o) { return o.options.bypass_cache; });
    c.def("__repr__", [](const PyExecuteOptions& o) {
      return std::string("ExecuteOptions(bypass_cache=") + (o.options.bypass_cache ? "true" : "false") +
             ", cache_policy=" + policy_text(o.options.cache_policy) + ")";
    });
  });

  r.add_class<PyCachePolicy>("CachePolicy", [](auto& c) {
    c.doc() = "How long a cached query result may be served: until evicted, or for a time.";
    c.def_static(
        "permanent", [] { return PyCachePolicy{ulbrin::CachePolicy::permanent()}; },
        "permanent()\n--\n\nKeep the result until the cache evicts it. Meant for answers that cannot change, "
        "such as point reads and range reads over a closed range: a result stored this way never sees later "
        "appends.");
    c.def_static(
        "time_bound", [](py::handle seconds) { return PyCachePolicy{time_bound_policy(seconds)}; },
        py::arg("seconds") = 5.0,
        "time_bound(seconds=5.0)\n--\n\nExpire the result once its age reaches `seconds`. A negative or "
        "non-finite value gives 5 seconds; 0 stores results that every later lookup misses.");
    c.def("__repr__", [](const PyCachePolicy& p) { return policy_text(p.policy); });
  });

  r.add_class<PyInMemoryChainReader>("InMemoryChainReader", [](auto& c) {
    c.doc() = "InMemoryChainReader()\n--\n\nChains of events held in this process, for the query runners: "
              "for each origin the payloads by sequence number.";
    c.def(py::init([] { return PyInMemoryChainReader{}; }));
    c.def(
        "append",
        [](const PyInMemoryChainReader& self, py::handle origin, py::handle seq, py::handle payload) {
          const uint64_t o = to_u64(origin, "origin");
          const uint64_t s = to_u64(seq, "seq");
          std::vector<uint8_t> bytes = chain_payload_bytes(payload);
          self.store->append(o, ulbrin::SeqNum(s), bytes);
        },
        py::arg("origin"), py::arg("seq"), py::arg("payload"),
        "append($self, origin, seq, payload)\n--\n\nStores `payload` at `seq` of chain `origin`, replacing what "
        "was stored there.");
    c.def(
        "latest_seq",
        [](const PyInMemoryChainReader& self, py::handle origin) -> py::object {
          auto s = self.store->latest_seq(to_u64(origin, "origin"));
          return s ? py::object(py::int_(s->value)) : py::none();
        },
        py::arg("origin"), "latest_seq($self, origin)\n--\n\nThe highest seq held for `origin`, or None.");
    c.def("__repr__", [](const PyInMemoryChainReader& self) {
      return "InMemoryChainReader(chains=" + std::to_string(self.store->chain_count()) + ")";
    });
  });

  r.add_class<PyZuraQueryRunner>("ZuraQueryRunner", [](auto& c) {
    c.doc() = "ZuraQueryRunner(reader, enable_cache=False)\n--\n\nRuns queries over an `InMemoryChainReader`, "
              "blocking the calling thread. Awaitable equivalent: :class:`AsyncZuraQueryRunner`.";
    c.def(py::init([](py::handle reader, py::handle enable_cache) {
            const auto& rd = to_instance<PyInMemoryChainReader>(reader, "InMemoryChainReader", "reader");
            return PyZuraQueryRunner{make_executor(rd, query_bool(enable_cache, "enable_cache"))};
          }),
          py::arg("reader"), py::arg("enable_cache") = false);
    c.def("execute", &execute_blocking, py::arg("query"), py::arg("options") = py::none(), kExecuteDoc);
  });

  r.add_class<PyAsyncZuraQueryRunner>("AsyncZuraQueryRunner", [](auto& c) {
    c.doc() = "AsyncZuraQueryRunner(reader, enable_cache=False)\n--\n\nAwaitable sibling of "
              ":class:`ZuraQueryRunner`.";
    c.def(py::init([](py::handle reader, py::handle enable_cache) {
            const auto& rd = to_instance<PyInMemoryChainReader>(reader, "InMemoryChainReader", "reader");
            return PyAsyncZuraQueryRunner{make_executor(rd, query_bool(enable_cache, "enable_cache"))};
          }),
          py::arg("reader"), py::arg("enable_cache") = false);
    c.def_static(
        "from_sync",
        [](py::handle runner) {
          return PyAsyncZuraQueryRunner{to_instance<PyZuraQueryRunner>(runner, "ZuraQueryRunner", "runner").executor};
        },
        py::arg("runner"),
        "from_sync(runner)\n--\n\nA runner sharing `runner`'s executor: the same cache and query numbering.");
    c.def("execute", &execute_awaitable, py::arg("query"), py::arg("options") = py::none(), kAsyncExecuteDoc);
  });
}

// The same execution without Python: what a benchmark compares the runner
// with. The number of rows, or the engine's error raised.
void add_ulbrin_run_testing(py::module_& testing) {
  testing.def("ulbrin_execute_native", [](py::handle runner, py::handle query) {
    const auto& rn = to_instance<PyZuraQueryRunner>(runner, "ZuraQueryRunner", "runner");
    QueryExecution e = execution_args(query, py::none());
    std::optional<base::Result<QueryRows, ZuraError>> outcome;
    {
      py::gil_scoped_release unlocked;
      outcome.emplace(run_plan(*rn.executor, std::move(e.plan), e.options));
    }
    if (!*outcome) raise_instance(map_zura_error(outcome->error()));
    return (*outcome)->size();
  });
}

}  // namespace zav::python
