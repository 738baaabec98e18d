#include "rpc_options.h"

#include <chrono>
#include <limits>
#include <string>

#include "base/clock.h"
#include "cancel_guard.h"
#include "convert.h"
#include "exceptions.h"
#include "rpc_common.h"
#include "rpc_errors.h"
#include "zura/node/zura_node.h"

namespace zav::python {
namespace {

// The value under `key`, or nothing when absent. None counts as present.
std::optional<py::handle> lookup(py::handle opts, const char* key) {
  if (opts.is_none()) return std::nullopt;
  PyObject* v = PyDict_GetItemString(opts.ptr(), key);
  if (v == nullptr) return std::nullopt;
  return py::handle(v);
}

// The same, with None counting as absent.
std::optional<py::handle> lookup_not_none(py::handle opts, const char* key) {
  auto v = lookup(opts, key);
  if (v && v->is_none()) return std::nullopt;
  return v;
}

// Runs `convert`; a conversion error becomes TypeError `prefix` followed by
// that error's own "Type: message".
template <class F>
auto converted(const std::string& prefix, F&& convert) {
  try {
    return convert();
  } catch (py::error_already_set& e) {
    std::string text = exception_text(e.value());
    raise(PyExc_TypeError, prefix + text);
  }
}

std::optional<uint32_t> window(py::handle opts, const char* key, const char* alias) {
  const char* used = key;
  auto v = lookup(opts, key);
  if (!v) {
    used = alias;
    v = lookup(opts, alias);
  }
  if (!v) return std::nullopt;
  return converted(std::string(used) + " must be int: ", [&] { return to_int<uint32_t>(*v, used); });
}

std::optional<base::MonoTime> deadline_after(uint64_t ms) {
  const base::MonoTime now = base::mono_now();
  using Rep = base::MonoTime::duration::rep;
  const Rep now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const Rep room_ms = (std::numeric_limits<Rep>::max() - now_ns) / 1'000'000;
  // Past the clock's range: a deadline that never comes is no deadline.
  if (ms > static_cast<uint64_t>(room_ms)) return std::nullopt;
  return now + std::chrono::milliseconds(static_cast<int64_t>(ms));
}

zura::RpcHeaders request_headers(py::handle value) {
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence of (str, bytes) tuples", Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
  }
  auto seq = py::reinterpret_steal<py::object>(PySequence_Fast(value.ptr(), "expected a sequence"));
  if (!seq) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  zura::RpcHeaders out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
    if (!PyTuple_Check(item)) {
      PyErr_Format(PyExc_TypeError, "'%s' object is not a tuple", Py_TYPE(item)->tp_name);
      throw py::error_already_set();
    }
    if (PyTuple_GET_SIZE(item) != 2) {
      PyErr_Format(PyExc_TypeError, "expected a tuple of length 2, got one of length %zd", PyTuple_GET_SIZE(item));
      throw py::error_already_set();
    }
    std::string_view name = to_str(PyTuple_GET_ITEM(item, 0), "request_headers");
    out.push_back(zura::RpcHeader{std::string(name), bytes_like(PyTuple_GET_ITEM(item, 1))});
  }
  return out;
}

void check_cancel_keys_exclusive(py::handle opts) {
  if (lookup_not_none(opts, "cancel") && lookup_not_none(opts, "cancel_token")) {
    raise(PyExc_ValueError, "opts['cancel'] and opts['cancel_token'] are mutually exclusive; pass one or the other");
  }
}

py::object extract_cancellable(py::handle opts) {
  auto v = lookup_not_none(opts, "cancel");
  if (!v) return py::none();
  if (!py::isinstance<PyCancellable>(*v)) {
    std::string type = py::str(py::type::handle_of(*v).attr("__name__"));
    raise(PyExc_TypeError, "opts['cancel'] must be a zav.Cancellable: '" + type +
                               "' object is not an instance of 'Cancellable'");
  }
  return py::reinterpret_borrow<py::object>(*v);
}

std::optional<uint64_t> extract_cancel_token(py::handle opts) {
  auto v = lookup_not_none(opts, "cancel_token");
  if (!v) return std::nullopt;
  uint64_t token = converted("opts['cancel_token'] must be a non-negative int: ",
                             [&] { return to_u64(*v, "cancel_token"); });
  if (token == 0) {
    raise(PyExc_ValueError,
          "opts['cancel_token'] == 0 is the 'no token' sentinel; pass None or omit the key instead");
  }
  return token;
}


constexpr const char* kCancellableDoc =
    "Cancellable()\n"
    "--\n"
    "\n"
    "A caller-side cancel handle for RPC calls.\n"
    "\n"
    "Pass it as ``opts={'cancel': c}`` to a `ZuraRpc` call; another thread may\n"
    "then call ``c.cancel()`` to abort the call mid-flight: CANCEL goes to the\n"
    "server and a unary call raises `RpcCancelledError`, a stream ends. One\n"
    "object controls the call it was armed by last. Once cancelled it stays\n"
    "cancelled: every later call given it is cancelled at once.";

}  // namespace

PyCancellable::~PyCancellable() {
  std::optional<std::pair<std::shared_ptr<zura::ZuraNode>, uint64_t>> armed;
  {
    std::lock_guard lock(mu_);
    armed.swap(armed_);
  }
  if (armed) release_unlocked(armed->first);
}

void PyCancellable::cancel() {
  pre_cancelled_.store(true, std::memory_order_release);
  std::optional<std::pair<std::shared_ptr<zura::ZuraNode>, uint64_t>> armed;
  {
    std::lock_guard lock(mu_);
    armed.swap(armed_);
    if (armed) armed->first->cancel(armed->second);
  }
  if (armed) release_unlocked(armed->first);
}

uint64_t PyCancellable::arm(const std::shared_ptr<zura::ZuraNode>& node) {
  const uint64_t token = next_cancel_token();
  if (is_cancelled()) {
    node->cancel(token);
    return token;
  }
  std::optional<std::pair<std::shared_ptr<zura::ZuraNode>, uint64_t>> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(armed_, std::pair{node, token});
  }
  if (previous) release_unlocked(previous->first);
  return token;
}

void PyCancellable::disarm(uint64_t token) {
  std::optional<std::pair<std::shared_ptr<zura::ZuraNode>, uint64_t>> armed;
  {
    std::lock_guard lock(mu_);
    if (armed_ && armed_->second == token) armed.swap(armed_);
  }
  if (armed) release_unlocked(armed->first);
}

void check_opts_type(py::handle opts) {
  if (!opts.is_none() && !PyDict_Check(opts.ptr())) raise_not_instance(opts, "dict", "opts");
}

zura::CallOptions call_options_from_dict(py::handle opts) {
  zura::CallOptions out;
  if (opts.is_none()) return out;
  if (auto v = lookup(opts, "deadline_ms")) {
    const uint64_t ms = converted("deadline_ms must be int: ", [&] { return to_u64(*v, "deadline_ms"); });
    out.deadline = deadline_after(ms);
  }
  out.stream_window_initial = window(opts, "stream_window_initial", "stream_window");
  out.request_window_initial = window(opts, "request_window_initial", "request_window");
  if (auto v = lookup(opts, "request_headers")) {
    out.headers = converted("request_headers must be List[Tuple[str, bytes]]: ", [&] { return request_headers(*v); });
  }
  return out;
}

void BlockingCallOptions::disarm() const {
  if (!cancellable.is_none()) cancellable.cast<PyCancellable&>().disarm(token);
}

BlockingCallOptions parse_blocking_options(const std::shared_ptr<zura::ZuraNode>& node, py::handle opts) {
  check_opts_type(opts);
  check_cancel_keys_exclusive(opts);
  BlockingCallOptions out;
  out.cancellable = extract_cancellable(opts);
  std::optional<uint64_t> token = extract_cancel_token(opts);
  out.options = call_options_from_dict(opts);
  if (token) {
    out.options.cancel_token = *token;
    out.token = *token;
  }
  if (!out.cancellable.is_none()) {
    out.token = out.cancellable.cast<PyCancellable&>().arm(node);
    out.options.cancel_token = out.token;
  }
  return out;
}

void add_cancellable_class(Registrar& r) {
  r.add_class<PyCancellable>("Cancellable", [](auto& c) {
    c.attr("__doc__") = kCancellableDoc;
    c.def(py::init<>());
    c.def("cancel", &PyCancellable::cancel,
          "cancel($self)\n--\n\n"
          "Cancel the call this object was armed by last, and every later call\n"
          "given it. Idempotent; never raises.");
    c.def("is_cancelled", &PyCancellable::is_cancelled,
          "is_cancelled($self)\n--\n\n``True`` once `cancel()` has been called.");
  });
}

}  // namespace zav::python
