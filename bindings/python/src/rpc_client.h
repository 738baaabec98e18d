// `ZuraRpc`, the blocking RPC face of a `ZavZura`: the calls in the four
// modes, the serve methods, the observer and the metrics snapshot, and the
// registration of the module's RPC group.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "cancel_guard.h"
#include "registry.h"

namespace zav::zura {
class ZuraNode;
}

namespace zav::python {

namespace py = pybind11;

// Both references are fixed at construction and keep the node and its
// runtime alive for the object's life, also past the mesh's shutdown.
// Immutable, so any number of threads may call through one object.
struct PyZuraRpc {
  std::shared_ptr<zura::ZuraNode> node;
  std::shared_ptr<GuardedRuntime> runtime;

  PyZuraRpc(std::shared_ptr<zura::ZuraNode> n, std::shared_ptr<GuardedRuntime> rt)
      : node(std::move(n)), runtime(std::move(rt)) {}
  PyZuraRpc(PyZuraRpc&&) noexcept = default;
  // Lets go of both with the interpreter lock released.
  ~PyZuraRpc();
};

// The node and runtime of the `ZavZura` passed as `zura` (TypeError naming
// it for anything else; RuntimeError "ZuraNode has been shut down" once its
// node is gone). Shared with the awaitable twin's constructor.
[[nodiscard]] PyZuraRpc zura_rpc_from_mesh(py::handle zura);

// The node ids advertising `service`, read with the interpreter lock
// released. Shared with the awaitable twin.
[[nodiscard]] py::list find_service_nodes(const PyZuraRpc& self, py::handle service);

}  // namespace zav::python
