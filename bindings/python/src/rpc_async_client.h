// `AsyncZuraRpc`, the asyncio face of the mesh RPC client and server: the
// awaitable twin of `ZuraRpc` over the same `ZavZura`. Its calls return
// futures of the caller's running loop at once and run on the shared
// runtime (rpc_async_step.h); its serve methods register at once, taking an
// `async def` handler or a plain one.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "cancel_guard.h"
#include "registry.h"
#include "rpc_client.h"

namespace zav::python {

namespace py = pybind11;

// Fixed at construction; it keeps the node and the mesh's runtime alive,
// also past the mesh's shutdown. Immutable, so any number of threads and
// loops may call through one object.
struct PyAsyncZuraRpc {
  PyZuraRpc mesh;
  // The node as the steps' guards cancel through it.
  std::shared_ptr<CallCanceller> canceller;

  explicit PyAsyncZuraRpc(PyZuraRpc m);
  PyAsyncZuraRpc(PyAsyncZuraRpc&&) noexcept = default;
  ~PyAsyncZuraRpc();
};

// Adds `AsyncZuraRpc` and its call objects, in their registration order.
void add_async_rpc_classes(Registrar& r);

// `_testing.rpc_call_busy(obj)`: whether a step of the awaitable call
// object holds or awaits its transport, which the immediate methods can
// only tell by trying.
void add_rpc_async_testing(py::module_& testing);

}  // namespace zav::python
