// How every awaitable method of the async classes is built (AsyncZavZura,
// AsyncZavStream, and the async RPC classes that come later), on top of the
// bridge of bridge.h:
//
//   py::object connect(const PyAsyncZavZura& self, py::handle addr, ...) {
//     PeerHandshake peer = connect_args(addr, ...);        // 1
//     std::shared_ptr<ZuraNode> node = self.node();        // 2
//     rt::Task<...> op = node->connect(peer.addr, ...);
//     return method_awaitable(std::move(node), std::move(op),   // 3
//                             [](uint64_t id) { return py::int_(id); },
//                             error_named("connect"));
//   }
//
// 1. On the calling thread, with the interpreter lock held and no waiting,
//    the arguments are converted and checked; a failure raises at the call
//    and no future exists.
// 2. The operation holds a strong reference to what it runs on (the node)
//    and the converted arguments, never a Python object: the instance and
//    the arguments may be collected while it runs.
// 3. The bridge captures the running loop (none: asyncio's RuntimeError, and
//    the operation never starts) and the contextvars context, starts the
//    operation at once on the shared runtime, and returns the future.
//
// The future then ends in exactly one state:
// - result or exception, when the operation finishes: its outcome is turned
//   into Python on a blocking-pool thread (`on_value` for a value,
//   `on_error` for an error: the exception instance to raise) and set on
//   the loop's thread, unless the future was cancelled meanwhile;
// - cancelled, when Python cancels it: the operation is dropped at its
//   current wait, and an outcome that had already arrived is discarded;
// - the bridge's RuntimeError "async task panicked: ...", when the
//   operation fails with an unexpected C++ exception;
// - pending for good, when the loop closed first: the operation still runs
//   to its end, and its outcome is dropped.
//
// `on_value` and `on_error` run with the lock held and must not hold
// Python objects themselves: they are moved across runtime threads.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "bridge.h"
#include "exceptions.h"
#include "rt/task.h"

namespace zav::python {

namespace py = pybind11;

namespace detail {

// Keeps `owner` alive for as long as `op` may touch it.
template <class Owner, class R>
rt::Task<R> keeping([[maybe_unused]] std::shared_ptr<Owner> owner, rt::Task<R> op) {
  R out = co_await std::move(op);
  co_return out;
}

}  // namespace detail

// The awaitable of one node operation: `op` yields Result<T, E>; a value
// becomes `on_value(T&&)` (`on_value()` for void), an error is raised as
// the exception instance `on_error(E&&)` returns.
template <class Owner, class T, class E, class OnValue, class OnError>
[[nodiscard]] py::object method_awaitable(std::shared_ptr<Owner> owner, rt::Task<base::Result<T, E>> op,
                                          OnValue on_value, OnError on_error) {
  return awaitable(detail::keeping(std::move(owner), std::move(op)),
                   [on_value = std::move(on_value),
                    on_error = std::move(on_error)](base::Result<T, E> r) mutable -> py::object {
                     if (!r) raise_instance(on_error(std::move(r.error())));
                     if constexpr (std::is_void_v<T>) {
                       return on_value();
                     } else {
                       return on_value(std::move(*r));
                     }
                   });
}

// The usual error of a node operation: RuntimeError "<operation>: " and the
// error's text.
[[nodiscard]] inline auto error_named(const char* operation) {
  return [operation](const auto& error) -> py::object {
    return make_exception(PyExc_RuntimeError, std::string(operation) + ": " + error.to_string());
  };
}

}  // namespace zav::python
